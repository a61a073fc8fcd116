/* livemon against real HDS presentations: ffmpeg writes a recorded and a
 * live (windowed) presentation from synthetic sources, nginx serves them on
 * loopback, and the real livemon program monitors them with the extractor
 * stand-in taking its jobs and the built f4fconv converting its fragments. */
#include "ffmpeg_media.h"
#include "livemon_run.h"
#include "nginx.h"
#include "server.h"
#include "testenv.h"

#include <gtest/gtest.h>

#include <regex>
#include <sstream>
#include <set>
#include <string>

namespace {

using vrltest::ChannelStatus;
using vrltest::ProfileStatus;

constexpr int ENGINE = 1;
constexpr int SECOND = 1000;

/* "stream0Seg1-Frag3" from a fragment URL, or "" when it names none. */
std::string fragmentName(const std::string &url)
{
    std::smatch m;
    if (!std::regex_search(url, m, std::regex("/([^/]*Seg[0-9]+-Frag[0-9]+)$")))
        return "";
    return m[1].str();
}

/* The codec types ffprobe finds in a file, e.g. {"audio", "video"}; empty
 * when it cannot read it. */
std::set<std::string> probedStreams(const std::string &path)
{
    vrltest::RunResult r =
        vrltest::run_capture({"ffprobe", "-v", "error", "-show_entries", "stream=codec_type", "-of", "csv=p=0", path});
    std::set<std::string> types;
    if (r.status != 0)
        return types;
    std::istringstream lines(r.out);
    for (std::string line; std::getline(lines, line);)
        if (!line.empty())
            types.insert(line);
    return types;
}

std::string ffmpegPath()
{
    vrltest::RunResult r = vrltest::run_capture({"sh", "-c", "command -v ffmpeg"});
    std::string path = r.out.substr(0, r.out.find('\n'));
    return path;
}

} // namespace

class E2eHds : public testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(vrltest::have_program("ffmpeg") && vrltest::have_program("ffprobe"))
            << "ffmpeg not found (scripts/install-deps.sh installs it)";
        vrltest::installStandIns();
        vrltest::make_dirs(www);
    }

    /* The status document between two rounds (at least `round` done), its
     * profile's fragment checked against the origin. */
    ProfileStatus settledProfile(const std::string &dir, int round, long *roundcount)
    {
        ChannelStatus s;
        EXPECT_TRUE(vrltest::wait_until(
            [&] {
                s = vrltest::readStatus(ENGINE, 0);
                return s.read && !s.active && s.roundcount >= round;
            },
            20 * SECOND))
            << livemon->log();
        *roundcount = s.roundcount;
        EXPECT_EQ(s.type, "HDS");
        EXPECT_EQ(s.alarmid, 0) << s.alarmtxt;
        EXPECT_EQ(s.profile_count, 1) << livemon->log();
        if (s.profiles.size() != 1)
            return ProfileStatus{};
        const ProfileStatus &p = s.profiles[0];
        EXPECT_EQ(p.alarmid, 0) << p.alarmtxt;
        std::string name = fragmentName(p.url);
        EXPECT_NE(name, "") << p.url;
        EXPECT_EQ(p.url.rfind(nginx->url("/" + dir + "/"), 0), 0u) << p.url;
        EXPECT_TRUE(vrltest::file_exists(www + "/" + dir + "/" + name)) << p.url << " is not on the origin";
        EXPECT_GT(p.size, 10000);
        EXPECT_EQ(p.mediatype, 5);
        EXPECT_NEAR(p.chunklength, 2.0, 0.5);
        return p;
    }

    void expectFlvHandedOver()
    {
        std::string flv = vrltest::stateFile(ENGINE, "ott_ch_0_0.flv");
        ASSERT_TRUE(vrltest::wait_until([&] { return vrltest::file_exists(flv); }, 10 * SECOND)) << livemon->log();
        std::set<std::string> streams = probedStreams(flv);
        EXPECT_EQ(streams.count("video"), 1u) << flv;
        EXPECT_EQ(streams.count("audio"), 1u) << flv;
        EXPECT_NE(extractor->log().find("ott_ch_0_0_analysis.xml"), std::string::npos) << extractor->log();
    }

    void startEngine(const std::string &manifestPath)
    {
        nginx = std::make_unique<vrltest::Nginx>(www);
        vrltest::writeChannelList({{"sleep", "2"}},
                                  {{{"id", "0"}, {"name", "HDS"}, {"address", nginx->url(manifestPath)},
                                    {"thumb", "true"}}},
                                  ENGINE);
        extractor = std::make_unique<vrltest::Extractor>(ENGINE, root.path() + "/extractor.log");
        ASSERT_TRUE(extractor->start());
        livemon = std::make_unique<vrltest::Livemon>(ENGINE);
        ASSERT_TRUE(livemon->start());
    }

    void TearDown() override
    {
        livemon.reset();
        extractor.reset();
        nginx.reset();
    }

    vrltest::TempRoot root;
    std::string www = root.path() + "/www";
    std::unique_ptr<vrltest::Nginx> nginx;
    std::unique_ptr<vrltest::Extractor> extractor;
    std::unique_ptr<vrltest::Livemon> livemon;
};

TEST_F(E2eHds, RecordedPresentationIsWalkedFragmentByFragment)
{
    vrltest::HdsOptions opts;
    opts.seconds = 6;
    opts.size = "160x120";
    opts.video_bitrate = "200k";
    vrltest::HdsPresentation hds;
    std::string error;
    ASSERT_TRUE(vrltest::make_hds(www + "/vod", opts, &hds, &error)) << error;
    ASSERT_GE(hds.fragments.size(), 3u);

    startEngine("/vod/index.f4m");
    /* One fragment further each round, from the first, round after round. */
    const long fragments = static_cast<long>(hds.fragments.size());
    for (int round = 1; round <= 3; round++) {
        long roundcount = 0;
        ProfileStatus p = settledProfile("vod", round, &roundcount);
        EXPECT_EQ(p.streamtype, 2);
        EXPECT_EQ(fragmentName(p.url), "stream0Seg1-Frag" + std::to_string((roundcount - 1) % fragments + 1))
            << "round " << roundcount;
        round = static_cast<int>(roundcount);
    }
    expectFlvHandedOver();
    EXPECT_TRUE(livemon->running());
}

TEST_F(E2eHds, LiveWindowFollowsTheNewestFragment)
{
    std::string dir = www + "/live";
    vrltest::make_dirs(dir);
    vrltest::ServerProcess ffmpeg;
    ASSERT_TRUE(ffmpeg.start({ffmpegPath(), "-nostdin", "-hide_banner", "-loglevel", "error", "-re",
                              "-f", "lavfi", "-i", "testsrc2=size=160x120:rate=25",
                              "-f", "lavfi", "-i", "sine=frequency=1000:sample_rate=48000",
                              "-t", "60", "-c:v", "libx264", "-preset", "ultrafast", "-b:v", "200k", "-g", "50",
                              "-c:a", "aac", "-b:a", "64k", "-f", "hds", "-window_size", "4", "-extra_window_size", "2",
                              "-min_frag_duration", "2000000", dir},
                             vrltest::ServerProcess::Output::Discard));
    ASSERT_TRUE(vrltest::wait_until(
        [&] { return vrltest::file_exists(dir + "/stream0Seg1-Frag2") && vrltest::file_exists(dir + "/index.f4m"); },
        20 * SECOND));

    startEngine("/live/index.f4m");
    std::set<std::string> taken;
    for (int round = 1; round <= 3; round++) {
        long roundcount = 0;
        ProfileStatus p = settledProfile("live", round, &roundcount);
        EXPECT_EQ(p.streamtype, 1);
        EXPECT_GT(p.sequence, 0);
        taken.insert(fragmentName(p.url));
        round = static_cast<int>(roundcount);
    }
    EXPECT_GE(taken.size(), 2u) << "the live choice moves on with the presentation";
    expectFlvHandedOver();
    ffmpeg.stop();
}
