/* webs_paths.h - ternhttpd's fixed paths. Resolve them with vrl_path()
 * (path/paths.h) so they take the VRL_ROOT prefix. */
#pragma once

#include "path/paths.h"

namespace webs {

inline constexpr const char *PATH_WSTIMING = "/var/opt/vrl/wstiming.txt";
inline constexpr const char *PATH_IMGARC = "/opt/vrl/bin/imgarc";
inline constexpr const char *PATH_SOFTWARE_IMAGE = "/root/software_image.tea";
inline constexpr const char *PATH_SW_SAVEFILE = "/opt/vrl/configs/swsavefile.tmp";
inline constexpr const char *PATH_SAVE_PROGRESS = "/opt/vrl/bin/cb/save_progress.txt";
/* mkstemp() template of the image an imgarc archive is extracted to. */
inline constexpr const char *PATH_IMGARC_EXTRACT_TEMPLATE = "/tmp/file2_XXXXXX";
/* Key file of the image keys (secrets are settings, never source values). */
inline constexpr const char *PATH_TERNHTTPD_KEYS = "/opt/vrl/etc/keys/ternhttpd.keys";

} // namespace webs
