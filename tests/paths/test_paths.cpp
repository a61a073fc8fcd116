/* The appliance's fixed paths: each program's set exactly as on the device,
 * and the VRL_ROOT prefix in front of every one of them. */
#include "engine/engine_paths.h"
#include "extractor/extractor_paths.h"
#include "flarc/flarc_paths.h"
#include "path/paths.h"
#include "testbed/testbed_paths.h"
#include "trmeter/trmeter_paths.h"
#include "webs/webs_paths.h"

#include <cstdlib>
#include <functional>
#include <gtest/gtest.h>
#include <string>

namespace {

/* Restores VRL_ROOT as the test environment had it. */
class RootGuard {
public:
    RootGuard()
    {
        const char *v = std::getenv("VRL_ROOT");
        had_ = v != nullptr;
        if (had_)
            saved_ = v;
    }
    ~RootGuard()
    {
        if (had_)
            setenv("VRL_ROOT", saved_.c_str(), 1);
        else
            unsetenv("VRL_ROOT");
    }

private:
    bool had_ = false;
    std::string saved_;
};

TEST(Paths, PrefixedByVrlRootOnlyWhenSet)
{
    RootGuard guard;
    unsetenv("VRL_ROOT");
    EXPECT_EQ(vrl_path(PATH_CHANNEL_LIST), "/run/vrl/ottlist.xml");
    setenv("VRL_ROOT", "/tmp/r", 1);
    EXPECT_EQ(vrl_pathf(PATH_OTT_STATE_FMT, 3), "/tmp/r/var/opt/vrl/ott3");
    unsetenv("VRL_ROOT");
}

TEST(Paths, EveryProgramsSetOnTheDeviceAndUnderVrlRoot)
{
    struct Case {
        const char *owner;
        std::function<std::string()> resolve;
        const char *device; /* the path with VRL_ROOT unset */
    } cases[] = {
        {"lib", [] { return vrl_path(PATH_ASSERTS); }, "/tmp/ASSERTS"},
        {"lib", [] { return vrl_pathf(PATH_FLOCK_LOG_FMT, 42); }, "/tmp/flock_42.log"},

        {"livemon", [] { return vrl_path(PATH_CHANNEL_LIST); }, "/run/vrl/ottlist.xml"},
        {"livemon", [] { return vrl_path(PATH_VAR_DIR); }, "/var/opt/vrl/"},
        {"livemon", [] { return vrl_pathf(PATH_OTT_STATE_FMT, 3); }, "/var/opt/vrl/ott3"},
        {"livemon", [] { return vrl_path(PATH_F4FCONV); }, "/opt/vrl/bin/f4fconv"},
        {"livemon", [] { return vrl_path(PATH_TRMETER); }, "/opt/vrl/bin/trmeter"},
        {"livemon", [] { return vrl_pathf(PATH_OTT_LOCK_FMT, 3); }, "/var/opt/vrl/ott_3.lock"},
        {"livemon", [] { return vrl_pathf(PATH_OTT_STATUS_FMT, 3, 7); }, "/var/opt/vrl/ott3/ott7.xml"},
        {"livemon", [] { return vrl_pathf(PATH_OTT_THUMBS_INDEX_FMT, 3); }, "/var/opt/vrl/ott3/thumbs.xml"},
        {"livemon", [] { return vrl_pathf(PATH_OTT_CH_THUMBS_FMT, 3, 7); }, "/var/opt/vrl/ott3/ott_ch_7_thumbs.xml"},
        {"livemon", [] { return vrl_pathf(PATH_OTT_CH_MF_FMT, 3, 7); }, "/var/opt/vrl/ott3/ott_ch_7.mf"},
        {"livemon", [] { return vrl_pathf(PATH_OTT_CH_HTTP_FMT, 3, 7); }, "/var/opt/vrl/ott3/ott_ch_7.http"},
        {"livemon", [] { return vrl_pathf(PATH_OTT_CH_M3U8_FMT, 3, 7); }, "/var/opt/vrl/ott3/ott_ch_7.m3u8"},
        {"livemon", [] { return vrl_pathf(PATH_OTT_CH_XML_FMT, 3, 7); }, "/var/opt/vrl/ott3/ott_ch_7.xml"},
        {"livemon", [] { return vrl_pathf(PATH_OTT_CH_F4M_FMT, 3, 7); }, "/var/opt/vrl/ott3/ott_ch_7.f4m"},
        {"livemon", [] { return vrl_pathf(PATH_OTT_PR_M3U8_FMT, 3, 7, 2); }, "/var/opt/vrl/ott3/ott_ch_7_2.m3u8"},
        {"livemon", [] { return vrl_pathf(PATH_OTT_PR_HTTP_FMT, 3, 7, 2); }, "/var/opt/vrl/ott3/ott_ch_7_2.http"},
        {"livemon", [] { return vrl_pathf(PATH_OTT_PR_F4M_FMT, 3, 7, 2); }, "/var/opt/vrl/ott3/ott_ch_7_2.f4m"},
        {"livemon", [] { return vrl_pathf(PATH_OTT_PR_BOOTSTRAP_FMT, 3, 7, 2); },
         "/var/opt/vrl/ott3/ott_ch_7_2.bootstrap"},
        {"livemon", [] { return vrl_pathf(PATH_OTT_PR_META_FMT, 3, 7, 2); }, "/var/opt/vrl/ott3/ott_ch_7_2.meta"},
        {"livemon", [] { return vrl_pathf(PATH_OTT_PR_CHUNK_FMT, 3, 7, 2, "ts"); }, "/var/opt/vrl/ott3/ott_ch_7_2.ts"},
        {"livemon", [] { return vrl_pathf(PATH_OTT_PR_CHUNK_HTTP_FMT, 3, 7, 2); },
         "/var/opt/vrl/ott3/ott_ch_7_2_c.http"},
        {"livemon", [] { return vrl_pathf(PATH_OTT_PR_KEY_FMT, 3, 7, 2); }, "/var/opt/vrl/ott3/ott_ch_7_2.key"},
        {"livemon", [] { return vrl_pathf(PATH_OTT_PR_KEY_HTTP_FMT, 3, 7, 2); },
         "/var/opt/vrl/ott3/ott_ch_7_2.key.http"},
        {"livemon", [] { return vrl_pathf(PATH_OTT_PR_ANALYSIS_FMT, 3, 7, 2); },
         "/var/opt/vrl/ott3/ott_ch_7_2_analysis.xml"},
        {"livemon", [] { return vrl_pathf(PATH_OTT_ANALYSIS_FMT, 3, 7, "transport"); },
         "/var/opt/vrl/ott3/analysis_7_transport.xml"},

        {"ternhttpd", [] { return vrl_path(webs::PATH_WSTIMING); }, "/var/opt/vrl/wstiming.txt"},
        {"ternhttpd", [] { return vrl_path(webs::PATH_IMGARC); }, "/opt/vrl/bin/imgarc"},
        {"ternhttpd", [] { return vrl_path(webs::PATH_SOFTWARE_IMAGE); }, "/root/software_image.tea"},
        {"ternhttpd", [] { return vrl_path(webs::PATH_SW_SAVEFILE); }, "/opt/vrl/configs/swsavefile.tmp"},
        {"ternhttpd", [] { return vrl_path(webs::PATH_SAVE_PROGRESS); }, "/opt/vrl/bin/cb/save_progress.txt"},
        {"ternhttpd", [] { return vrl_path(webs::PATH_IMGARC_EXTRACT_TEMPLATE); }, "/tmp/file2_XXXXXX"},
        {"ternhttpd", [] { return vrl_path(webs::PATH_TERNHTTPD_KEYS); }, "/opt/vrl/etc/keys/ternhttpd.keys"},

        {"flarc", [] { return vrl_path(flarc::PATH_KEY_DIR); }, "/opt/vrl/etc/keys"},
        {"flarc", [] { return vrl_path(flarc::PATH_FLARC_KEYS); }, "/opt/vrl/etc/keys/flarc.keys"},
        {"flarc", [] { return vrl_path(flarc::PATH_FLARC_WORK_DIR); }, "/tmp"},

        {"testbed", [] { return vrl_path(testbed::PATH_TRMETER_LOG); }, "/var/opt/vrl/trmeter.log"},

        {"trmeter", [] { return vrl_path(trmeter::PATH_TRMETER_LOG); }, "/var/opt/vrl/trmeter.log"},
        {"trmeter", [] { return vrl_pathf(trmeter::PATH_TRMETER_STATE_FMT, 3, 7, 2); },
         "/var/opt/vrl/ott3/ott_ch_7_2_transport.state"},
        {"extractor", [] { return vrl_path(extractor::PATH_EXTRACTOR_SETTINGS); }, "/etc/opt/vrl/extractor.conf"},
        {"livemon", [] { return vrl_pathf(PATH_OTT_PR_INIT_FMT, 3, 7, 2); }, "/var/opt/vrl/ott3/ott_ch_7_2.init"},
    };
    RootGuard guard;
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.owner) + " " + c.device);
        unsetenv("VRL_ROOT");
        EXPECT_EQ(c.resolve(), c.device);
        setenv("VRL_ROOT", "/tmp/private root", 1);
        EXPECT_EQ(c.resolve(), std::string("/tmp/private root") + c.device);
        /* An empty VRL_ROOT is no prefix at all. */
        setenv("VRL_ROOT", "", 1);
        EXPECT_EQ(c.resolve(), c.device);
    }
}

} // namespace
