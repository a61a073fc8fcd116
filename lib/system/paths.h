/* paths.h - the appliance's fixed paths, all in one place.
 *
 * Every fixed path the programs use is named here and resolved through
 * vrl_path(), which puts the value of the environment variable VRL_ROOT in
 * front when it is set. In production VRL_ROOT is unset and the paths are
 * exactly the device's; tests and the demo point it at a private directory
 * so they never touch the real ones and can run side by side. */
#pragma once

#include <string>
#include <string_view>

/* Diagnostics. */
inline constexpr const char *PATH_ASSERTS = "/tmp/ASSERTS";
inline constexpr const char *PATH_FLOCK_LOG_FMT = "/tmp/flock_%d.log"; /* pid */

/* livemon. */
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
inline constexpr const char *PATH_OTT_PR_ANALYSIS_FMT = "/var/opt/vrl/ott%d/ott_ch_%d_%d_analysis.xml";

/* Stand-ins for device programs (testbed/). */
inline constexpr const char *PATH_TRMETER_LOG = "/var/opt/vrl/trmeter.log";

/* ternhttpd. */
inline constexpr const char *PATH_WSTIMING = "/var/opt/vrl/wstiming.txt";
inline constexpr const char *PATH_IMGARC = "/opt/vrl/bin/imgarc";
inline constexpr const char *PATH_SOFTWARE_IMAGE = "/root/software_image.tea";
inline constexpr const char *PATH_SW_SAVEFILE = "/opt/vrl/configs/swsavefile.tmp";
inline constexpr const char *PATH_SAVE_PROGRESS = "/opt/vrl/bin/cb/save_progress.txt";
/* mkstemp() template of the image an imgarc archive is extracted to. */
inline constexpr const char *PATH_IMGARC_EXTRACT_TEMPLATE = "/tmp/file2_XXXXXX";

/* Key files (secrets are settings, never source values). */
inline constexpr const char *PATH_KEY_DIR = "/opt/vrl/etc/keys";
inline constexpr const char *PATH_FLARC_KEYS = "/opt/vrl/etc/keys/flarc.keys";
inline constexpr const char *PATH_TERNHTTPD_KEYS = "/opt/vrl/etc/keys/ternhttpd.keys";

/* flarc: where -b extracts members when TMPDIR is unset or empty. */
inline constexpr const char *PATH_FLARC_WORK_DIR = "/tmp";

/* The VRL_ROOT prefix, empty when unset. */
std::string vrl_root();

/* fixed path -> VRL_ROOT + fixed path. */
std::string vrl_path(std::string_view fixed);

/* printf-style: vrl_pathf(PATH_OTT_STATE_FMT, engine). */
std::string vrl_pathf(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
