/* flarc_paths.h - flarc's fixed paths. Resolve them with vrl_path()
 * (path/paths.h) so they take the VRL_ROOT prefix. */
#pragma once

#include "path/paths.h"

namespace flarc {

/* Key files (secrets are settings, never source values). */
inline constexpr const char *PATH_KEY_DIR = "/opt/vrl/etc/keys";
inline constexpr const char *PATH_FLARC_KEYS = "/opt/vrl/etc/keys/flarc.keys";

/* Where -b extracts members when TMPDIR is unset or empty. */
inline constexpr const char *PATH_FLARC_WORK_DIR = "/tmp";

} // namespace flarc
