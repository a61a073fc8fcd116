/* livemon against a real RTMP stream: ffmpeg publishes a live feed to
 * nginx's RTMP module, livemon captures about ten seconds of it a round. */
#include "ffmpeg_live.h"
#include "livemon_run.h"
#include "nginx.h"
#include "testenv.h"

#include <chrono>
#include <gtest/gtest.h>
#include <thread>

namespace {

constexpr int ENGINE = 1;
constexpr int SECOND = 1000;

TEST(E2eRtmp, LiveFeedIsCapturedAndAMissingStreamIsReported)
{
    vrltest::TempRoot root;
    vrltest::installStandIns();
    vrltest::make_dirs(root.path() + "/www");
    vrltest::NginxOptions no;
    no.rtmp = true;
    no.rtmp_extra = "idle_streams off;"; /* players of an unknown stream are turned away */
    vrltest::Nginx nginx(root.path() + "/www", no);
    vrltest::FfmpegRtmpFeed feed(nginx.rtmp_url("/live/feed"), 400, root.path() + "/feed.log");
    ASSERT_TRUE(feed.start());
    /* let the publisher connect before the engine asks for the stream */
    std::this_thread::sleep_for(std::chrono::seconds(2));
    ASSERT_TRUE(feed.running()) << vrltest::read_file(root.path() + "/feed.log");

    vrltest::writeChannelList({{"sleep", "2"}},
                              {{{"id", "0"}, {"name", "Feed"}, {"address", nginx.rtmp_url("/live/feed")},
                                {"rtmpLive", "true"}, {"thumb", "true"}},
                               {{"id", "1"}, {"name", "Nobody"}, {"address", nginx.rtmp_url("/live/nosuch")},
                                {"rtmpLive", "true"}},
                               /* not live, and with nothing to hand over no work file */
                               {{"id", "2"}, {"name", "Plain"}, {"address", nginx.rtmp_url("/live/feed")},
                                {"rtmp", "true"}}},
                              ENGINE);
    vrltest::Extractor extractor(ENGINE, root.path() + "/extractor.log");
    ASSERT_TRUE(extractor.start());
    vrltest::Livemon livemon(ENGINE);
    ASSERT_TRUE(livemon.start());
    ASSERT_TRUE(livemon.waitRounds(2, 1, 90 * SECOND)) << livemon.log();

    vrltest::ChannelStatus s = vrltest::readStatus(ENGINE, 0);
    /* read before the next round's capture clears its profile */
    vrltest::ChannelStatus plain = vrltest::readStatus(ENGINE, 2);
    EXPECT_EQ(s.type, "RTMP");
    EXPECT_EQ(s.alarmid, 0) << s.alarmtxt;
    ASSERT_EQ(s.profile_count, 1);
    ASSERT_EQ(s.profiles.size(), 1u);
    const vrltest::ProfileStatus &p = s.profiles[0];
    EXPECT_EQ(p.name, "RTMP Stream");
    EXPECT_EQ(p.alarmid, 0) << p.alarmtxt;
    EXPECT_EQ(p.streamtype, 1);
    EXPECT_EQ(p.mediatype, 5);
    EXPECT_EQ(p.encryption, 4);
    EXPECT_NEAR(p.fetchtime, 10.0, 1.5);
    /* A live feed arrives at its own pace: the download rate is the
     * stream's rate (give or take the burst nginx sends at the start). */
    EXPECT_GT(p.dlbitrate, feed.nominalBitrate() * 6 / 10);
    EXPECT_LT(p.dlbitrate, feed.nominalBitrate() * 2);
    EXPECT_GT(p.size, 200000);

    /* The capture was handed over as FLV and the extractor made a picture of it. */
    ASSERT_TRUE(vrltest::wait_until([&] { return extractor.log().find(" ok") != std::string::npos; },
                                    10 * SECOND))
        << extractor.log();
    EXPECT_NE(extractor.log().find("ott_ch_0_0.thumb.flv"), std::string::npos);

    vrltest::ChannelStatus missing = vrltest::readStatus(ENGINE, 1);
    EXPECT_EQ(missing.alarmid, 0) << "the channel itself stays clear";
    ASSERT_EQ(missing.profiles.size(), 1u);
    EXPECT_EQ(missing.profiles[0].alarmid, 2654);
    EXPECT_EQ(missing.profiles[0].alarmtxt, "Unable to find RTMP stream on server");
    EXPECT_EQ(missing.profiles[0].size, 0);
    EXPECT_EQ(missing.profiles[0].dlbitrate, 0);

    EXPECT_EQ(plain.type, "RTMP");
    ASSERT_EQ(plain.profiles.size(), 1u);
    EXPECT_EQ(plain.profiles[0].alarmid, 0) << plain.profiles[0].alarmtxt;
    EXPECT_EQ(plain.profiles[0].streamtype, 2);
    EXPECT_GT(plain.profiles[0].size, 200000);
    EXPECT_GT(plain.profiles[0].dlbitrate, 0);
    EXPECT_FALSE(vrltest::file_exists(vrltest::stateFile(ENGINE, "ott_ch_2_0.flv")));
    EXPECT_FALSE(vrltest::file_exists(vrltest::stateFile(ENGINE, "ott_ch_2_0.thumb.flv")));
    EXPECT_FALSE(vrltest::file_exists(vrltest::stateFile(ENGINE, "ott_ch_2_0_analysis.xml")));
}

} // namespace
