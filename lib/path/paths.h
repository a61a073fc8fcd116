/* paths.h - the VRL_ROOT prefix of every fixed path, and the runtime
 * library's own fixed paths.
 *
 * Every fixed path of the appliance is resolved through vrl_path(), which
 * puts the value of the environment variable VRL_ROOT in front when it is
 * set. In production VRL_ROOT is unset and the paths are exactly the
 * device's; tests and the demo point it at a private directory so they never
 * touch the real ones and can run side by side.
 *
 * This is the lowest layer of the library: it includes nothing of it, so the
 * diagnostics can find their assertion file through it. Each program names
 * its own fixed paths in a header of its folder (engine/engine_paths.h,
 * webs/webs_paths.h, flarc/flarc_paths.h, testbed/testbed_paths.h). */
#pragma once

#include <string>
#include <string_view>

/* Diagnostics. */
inline constexpr const char *PATH_ASSERTS = "/tmp/ASSERTS";
inline constexpr const char *PATH_FLOCK_LOG_FMT = "/tmp/flock_%d.log"; /* pid */

/* The VRL_ROOT prefix, empty when unset. */
std::string vrl_root();

/* fixed path -> VRL_ROOT + fixed path. */
std::string vrl_path(std::string_view fixed);

/* printf-style: vrl_pathf(PATH_FLOCK_LOG_FMT, pid). */
std::string vrl_pathf(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
