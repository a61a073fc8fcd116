/* trmeter_paths.h - trmeter's fixed paths. Resolve them with vrl_path() /
 * vrl_pathf() (path/paths.h) so they take the VRL_ROOT prefix; the engine's
 * work files (the chunk, the status and analysis documents) are named in
 * engine/engine_paths.h. */
#pragma once

#include "path/paths.h"

namespace trmeter {

/* One line per chunk judged, "<chunk> packets=<n> ok" or "... bad: <reason>"
 * (ottstatus and the engine's tests read it). */
inline constexpr const char *PATH_TRMETER_LOG = "/var/opt/vrl/trmeter.log";
/* Where the last chunk of a profile ended (engine, channel, profile): the
 * next chunk continues from it. In the engine's state directory, so it goes
 * when the engine starts afresh. */
inline constexpr const char *PATH_TRMETER_STATE_FMT = "/var/opt/vrl/ott%d/ott_ch_%d_%d_transport.state";

} // namespace trmeter
