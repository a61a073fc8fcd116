/* engine_paths.h - livemon's fixed paths: the channel list, the state
 * directories and their work files, the programs it runs.
 *
 * The state directory is livemon's; the dashboard and the testbed's
 * extractor and ottstatus read it through these names too. Resolve them with
 * vrl_path()/vrl_pathf() (path/paths.h) so they take the VRL_ROOT prefix. */
#pragma once

#include "path/paths.h"

inline constexpr const char *PATH_CHANNEL_LIST = "/run/vrl/ottlist.xml";
inline constexpr const char *PATH_VAR_DIR = "/var/opt/vrl/";
inline constexpr const char *PATH_OTT_STATE_FMT = "/var/opt/vrl/ott%d"; /* engine */
inline constexpr const char *PATH_F4FCONV = "/opt/vrl/bin/f4fconv";
inline constexpr const char *PATH_TRMETER = "/opt/vrl/bin/trmeter";
inline constexpr const char *PATH_OTT_LOCK_FMT = "/var/opt/vrl/ott_%d.lock"; /* engine */
/* Work files of the state directory: engine, channel[, profile[, extension]]. */
inline constexpr const char *PATH_OTT_STATUS_FMT = "/var/opt/vrl/ott%d/ott%d.xml";
inline constexpr const char *PATH_OTT_THUMBS_INDEX_FMT = "/var/opt/vrl/ott%d/thumbs.xml";
inline constexpr const char *PATH_OTT_CH_THUMBS_FMT = "/var/opt/vrl/ott%d/ott_ch_%d_thumbs.xml";
inline constexpr const char *PATH_OTT_CH_MF_FMT = "/var/opt/vrl/ott%d/ott_ch_%d.mf";
inline constexpr const char *PATH_OTT_CH_HTTP_FMT = "/var/opt/vrl/ott%d/ott_ch_%d.http";
inline constexpr const char *PATH_OTT_CH_M3U8_FMT = "/var/opt/vrl/ott%d/ott_ch_%d.m3u8";
inline constexpr const char *PATH_OTT_CH_XML_FMT = "/var/opt/vrl/ott%d/ott_ch_%d.xml";
inline constexpr const char *PATH_OTT_CH_F4M_FMT = "/var/opt/vrl/ott%d/ott_ch_%d.f4m";
inline constexpr const char *PATH_OTT_PR_M3U8_FMT = "/var/opt/vrl/ott%d/ott_ch_%d_%d.m3u8";
inline constexpr const char *PATH_OTT_PR_HTTP_FMT = "/var/opt/vrl/ott%d/ott_ch_%d_%d.http";
inline constexpr const char *PATH_OTT_PR_F4M_FMT = "/var/opt/vrl/ott%d/ott_ch_%d_%d.f4m";
inline constexpr const char *PATH_OTT_PR_BOOTSTRAP_FMT = "/var/opt/vrl/ott%d/ott_ch_%d_%d.bootstrap";
inline constexpr const char *PATH_OTT_PR_META_FMT = "/var/opt/vrl/ott%d/ott_ch_%d_%d.meta";
inline constexpr const char *PATH_OTT_PR_CHUNK_FMT = "/var/opt/vrl/ott%d/ott_ch_%d_%d.%s";
inline constexpr const char *PATH_OTT_PR_CHUNK_HTTP_FMT = "/var/opt/vrl/ott%d/ott_ch_%d_%d_c.http";
inline constexpr const char *PATH_OTT_PR_KEY_FMT = "/var/opt/vrl/ott%d/ott_ch_%d_%d.key";
inline constexpr const char *PATH_OTT_PR_KEY_HTTP_FMT = "/var/opt/vrl/ott%d/ott_ch_%d_%d.key.http";
inline constexpr const char *PATH_OTT_PR_INIT_FMT = "/var/opt/vrl/ott%d/ott_ch_%d_%d.init"; /* engine, channel, profile */
inline constexpr const char *PATH_OTT_PR_ANALYSIS_FMT = "/var/opt/vrl/ott%d/ott_ch_%d_%d_analysis.xml";
/* Analysis results of a channel, one document per producer (engine, channel, source). */
inline constexpr const char *PATH_OTT_ANALYSIS_FMT = "/var/opt/vrl/ott%d/analysis_%d_%s.xml";
