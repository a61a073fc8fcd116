/* extractor_paths.h - the thumbnail extractor's own fixed paths. The state
 * directory's work files it reads and writes are the engine's
 * (engine/engine_paths.h). Resolve with vrl_path() for the VRL_ROOT prefix. */
#pragma once

#include "path/paths.h"

namespace extractor {

/* Thresholds and channel exceptions of the content checks, "key = value"
 * lines; environment variables VRL_EXTRACTOR_<KEY> take precedence. */
inline constexpr const char *PATH_EXTRACTOR_SETTINGS = "/etc/opt/vrl/extractor.conf";

} // namespace extractor
