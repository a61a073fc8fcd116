/* dashboard_paths.h - the dashboard's own fixed paths: the history the
 * recorder keeps beside the engines' state directories, and the recorder's
 * state line the status program shows. Resolve them with vrl_path(). */
#pragma once

#include "path/paths.h"

inline constexpr const char *PATH_HISTORY_DB = "/var/opt/vrl/history.db";
inline constexpr const char *PATH_HISTORY_STATE = "/var/opt/vrl/history.state";
