/* testbed_paths.h - fixed paths of the stand-ins for device programs.
 * Resolve them with vrl_path() (path/paths.h) so they take the VRL_ROOT
 * prefix. */
#pragma once

#include "path/paths.h"

namespace testbed {

/* The trmeter stand-in's verdicts, one line per chunk it checked. */
inline constexpr const char *PATH_TRMETER_LOG = "/var/opt/vrl/trmeter.log";

} // namespace testbed
