/* livemon against real HLS streams: ffmpeg writes a live channel from a
 * synthetic source, nginx serves it on loopback, the real livemon program
 * monitors it together with the trmeter and extractor stand-ins. */
#include "ffmpeg_live.h"
#include "livemon_run.h"
#include "nginx.h"
#include "testenv.h"

#include "testbed/testbed_paths.h"

#include <gtest/gtest.h>
#include <map>
#include <regex>
#include <set>
#include <sstream>

namespace {

using vrltest::ChannelStatus;
using vrltest::countOf;
using vrltest::ProfileStatus;

constexpr int ENGINE = 1;
constexpr int SECOND = 1000;

/* trmeter log lines about one stored chunk: "ok" and "bad" counts. */
std::pair<int, int> trmeterVerdicts(const std::string &chunk_name)
{
    std::istringstream log(vrltest::read_file(vrl_path(testbed::PATH_TRMETER_LOG)));
    int ok = 0, bad = 0;
    for (std::string line; std::getline(log, line);) {
        if (line.find("/" + chunk_name + " ") == std::string::npos)
            continue;
        if (line.size() >= 3 && line.compare(line.size() - 3, 3, " ok") == 0)
            ok++;
        else
            bad++;
    }
    return {ok, bad};
}

class E2eHls : public testing::Test {
protected:
    void SetUp() override
    {
        vrltest::installStandIns();
        vrltest::make_dirs(www);
    }

    /* Starts ffmpeg into www/<name> and waits for `segments` segments. */
    vrltest::FfmpegHls &encoder(const std::string &name, vrltest::HlsOptions opts, int segments)
    {
        encoders.push_back(std::make_unique<vrltest::FfmpegHls>(www + "/" + name, opts));
        vrltest::FfmpegHls &f = *encoders.back();
        EXPECT_TRUE(f.start());
        if (opts.vod)
            EXPECT_TRUE(f.waitExit(60 * SECOND)) << vrltest::read_file(f.logPath());
        else
            EXPECT_TRUE(f.waitSegments(segments, 30 * SECOND)) << vrltest::read_file(f.logPath());
        return f;
    }

    ChannelStatus status(int channel) { return vrltest::readStatus(ENGINE, channel); }

    vrltest::TempRoot root;
    std::string www = root.path() + "/www";
    std::vector<std::unique_ptr<vrltest::FfmpegHls>> encoders;
};

TEST_F(E2eHls, LiveChannelIsMeasuredHandedOffAndItsStallIsSeen)
{
    vrltest::FfmpegHls &live = encoder("live", {}, 3);
    vrltest::Nginx nginx(www);
    vrltest::writeChannelList({{"sleep", "2"}},
                              {{{"id", "0"}, {"name", "Live test"},
                                {"address", nginx.url("/live/master.m3u8")},
                                {"thumb", "true"}, {"etr", "true"}}},
                              ENGINE);
    vrltest::Extractor extractor(ENGINE, root.path() + "/extractor.log");
    ASSERT_TRUE(extractor.start());
    vrltest::Livemon livemon(ENGINE);
    ASSERT_TRUE(livemon.start());
    ASSERT_TRUE(livemon.waitRounds(0, 3, 40 * SECOND)) << livemon.log();

    ChannelStatus s = status(0);
    EXPECT_EQ(s.type, "HLS");
    EXPECT_EQ(s.alarmid, 0) << s.alarmtxt;
    ASSERT_EQ(s.profile_count, 3) << livemon.log();
    ASSERT_EQ(s.profiles.size(), 3u);
    std::vector<long long> first_sequence;
    for (size_t i = 0; i < s.profiles.size(); i++) {
        const ProfileStatus &p = s.profiles[i];
        SCOPED_TRACE("profile " + std::to_string(i) + " " + p.name);
        if (i > 0) {
            EXPECT_GT(p.bitrate, s.profiles[i - 1].bitrate) << "sorted by bitrate";
        }
        EXPECT_EQ(p.alarmid, 0) << p.alarmtxt;
        EXPECT_EQ(p.streamtype, 1);
        EXPECT_EQ(p.mediatype, 5);
        EXPECT_EQ(p.encryption, 1);
        EXPECT_NEAR(p.targetlength, 2.0, 0.01);
        EXPECT_NEAR(p.chunklength, 2.0, 0.3);
        /* 150..600 kbit/s of video plus 48 kbit/s of audio over 2 s */
        EXPECT_GT(p.size, 20000);
        EXPECT_LT(p.size, 400000);
        EXPECT_GT(p.actual_bitrate, p.bitrate / 3);
        EXPECT_LT(p.actual_bitrate, p.bitrate * 2);
        EXPECT_GT(p.dlbitrate, p.actual_bitrate) << "loopback is faster than the stream";
        EXPECT_LT(p.headroom, 50);
        EXPECT_GT(p.fetchtime, 0.0);
        EXPECT_GT(p.sequence, 0);
        EXPECT_LE(p.sequence_age, 4);
        EXPECT_GT(p.manifestSize, 0);
        first_sequence.push_back(p.sequence);
    }
    EXPECT_EQ(s.profiles[0].sequence, s.profiles[2].sequence) << "all profiles fetch the same chunk";

    ASSERT_TRUE(livemon.waitRounds(0, 6, 30 * SECOND)) << livemon.log();
    s = status(0);
    for (size_t i = 0; i < s.profiles.size(); i++)
        EXPECT_GT(s.profiles[i].sequence, first_sequence[i]) << "sequence advances, profile " << i;

    /* The highest video profile is the thumbnail profile: its chunks were
     * analysed by trmeter and handed to the extractor, decrypted or not. */
    auto [ok, bad] = trmeterVerdicts("ott_ch_0_2.ts");
    EXPECT_GE(ok, 2);
    EXPECT_EQ(bad, 0);
    EXPECT_EQ(trmeterVerdicts("ott_ch_0_0.ts").first, 0) << "profiles not analysed are not stored";
    std::string jobs = extractor.log();
    EXPECT_GE(countOf(jobs, "ott_ch_0_2_analysis.xml: seq "), 2) << jobs;
    EXPECT_EQ(countOf(jobs, "failed"), 0) << jobs;
    EXPECT_TRUE(vrltest::file_exists(vrltest::stateFile(ENGINE, "ott_ch_0_2.thumb.jpg")));
    std::string thumbs = vrltest::read_file(vrltest::stateFile(ENGINE, "ott_ch_0_thumbs.xml"));
    EXPECT_NE(thumbs.find("selected=\"true\""), std::string::npos) << thumbs;
    EXPECT_NE(thumbs.find("ott_ch_0_2_analysis.xml"), std::string::npos) << thumbs;

    /* The encoder dies without closing its playlists: the live playlist
     * stops advancing and its sequence age grows. */
    live.kill();
    ASSERT_TRUE(livemon.waitRounds(0, 7, 20 * SECOND));
    long long stalled = status(0).profiles[2].sequence;
    ASSERT_TRUE(livemon.waitRounds(0, 10, 30 * SECOND));
    s = status(0);
    EXPECT_EQ(s.profiles[2].sequence, stalled);
    EXPECT_GE(s.profiles[2].sequence_age, 4);
    EXPECT_EQ(s.profiles[2].streamtype, 1);
    EXPECT_TRUE(livemon.running());
}

TEST_F(E2eHls, EncryptedChunksAreDecryptedInPlaceAndWrongKeysAreReported)
{
    vrltest::HlsOptions opts;
    opts.video_kbps = {200, 400};
    opts.key = "0123456789abcdef";
    opts.iv = "0x000102030405060708090a0b0c0d0e0f";
    encoder("live", opts, 3);
    /* The same playlists and segments under /bad/ and /short/, each with a
     * key of its own: a wrong one and one that is too short. */
    vrltest::write_file(root.path() + "/wrong.key", "fedcba9876543210");
    vrltest::write_file(root.path() + "/short.key", "01234567");
    vrltest::NginxOptions no;
    no.http_extra = "location = /bad/enc.key { alias " + root.path() + "/wrong.key; }\n"
                    "location = /short/enc.key { alias " + root.path() + "/short.key; }\n"
                    "location /bad/ { alias " + www + "/live/; }\n"
                    "location /short/ { alias " + www + "/live/; }\n";
    vrltest::Nginx nginx(www, no);
    vrltest::writeChannelList({{"sleep", "2"}},
                              {{{"id", "0"}, {"name", "Right key"}, {"address", nginx.url("/live/master.m3u8")},
                                {"etr", "true"}},
                               {{"id", "1"}, {"name", "Wrong key"}, {"address", nginx.url("/bad/master.m3u8")},
                                {"etr", "true"}},
                               {{"id", "2"}, {"name", "Short key"}, {"address", nginx.url("/short/master.m3u8")},
                                {"etr", "true"}}},
                              ENGINE);
    vrltest::Livemon livemon(ENGINE);
    ASSERT_TRUE(livemon.start());
    ASSERT_TRUE(livemon.waitRounds(2, 3, 40 * SECOND)) << livemon.log();

    for (int ch = 0; ch < 3; ch++) {
        ChannelStatus s = status(ch);
        SCOPED_TRACE(s.name);
        ASSERT_EQ(s.profile_count, 2);
        EXPECT_EQ(s.encryption, 2);
        for (const ProfileStatus &p : s.profiles) {
            EXPECT_EQ(p.encryption, 2);
            EXPECT_EQ(p.alarmid, 0) << p.alarmtxt;
            EXPECT_GT(p.size, 0);
        }
    }
    /* Stored in place, decrypted: ffprobe reads it, trmeter found it clean. */
    std::string stored = vrltest::stateFile(ENGINE, "ott_ch_0_1.ts");
    EXPECT_TRUE(vrltest::ffprobeReadsTs(stored));
    EXPECT_GE(trmeterVerdicts("ott_ch_0_1.ts").first, 2);
    EXPECT_EQ(trmeterVerdicts("ott_ch_0_1.ts").second, 0);
    /* Wrong and short keys leave the chunk encrypted and say so. */
    EXPECT_EQ(trmeterVerdicts("ott_ch_1_1.ts").first, 0);
    EXPECT_GE(trmeterVerdicts("ott_ch_1_1.ts").second, 2);
    EXPECT_EQ(trmeterVerdicts("ott_ch_2_1.ts").first, 0);
    EXPECT_FALSE(vrltest::ffprobeReadsTs(vrltest::stateFile(ENGINE, "ott_ch_2_1.ts")));
    std::string log = livemon.log();
    EXPECT_GE(countOf(log, "Failed to descramble chunk"), 4) << log;
    EXPECT_GE(countOf(log, "Unable to read decryption key"), 2);
    EXPECT_TRUE(livemon.running());
}

TEST_F(E2eHls, VodIsWalkedOneSegmentPerRoundAndByteRangesAreFetched)
{
    vrltest::HlsOptions vod;
    vod.video_kbps = {300};
    vod.vod = true;
    vod.duration_secs = 6; /* three 2 s segments */
    encoder("vod", vod, 0);
    vod.single_file = true;
    encoder("ranges", vod, 0);
    std::string ranged = vrltest::read_file(www + "/ranges/" + vrltest::hlsVariantPlaylist(0));
    std::smatch last;
    std::string::const_iterator from = ranged.begin();
    std::smatch m;
    long last_length = 0;
    while (std::regex_search(from, ranged.cend(), m, std::regex("#EXT-X-BYTERANGE:(\\d+)@(\\d+)"))) {
        last_length = std::stol(m[1]);
        from = m.suffix().first;
    }
    ASSERT_GT(last_length, 0) << ranged;
    ASSERT_EQ(vrltest::countSegments(www + "/vod/" + vrltest::hlsVariantPlaylist(0)), 3);

    vrltest::Nginx nginx(www);
    vrltest::writeChannelList({{"sleep", "2"}},
                              {{{"id", "0"}, {"name", "VOD"}, {"address", nginx.url("/vod/master.m3u8")}},
                               {{"id", "1"}, {"name", "Ranges"}, {"address", nginx.url("/ranges/master.m3u8")},
                                {"etr", "true"}}},
                              ENGINE);
    vrltest::Livemon livemon(ENGINE);
    ASSERT_TRUE(livemon.start());
    std::vector<long long> walked;
    for (int round = 1; round <= 5; round++) {
        ASSERT_TRUE(livemon.waitRounds(1, round, 20 * SECOND)) << livemon.log();
        ChannelStatus s = status(0);
        ASSERT_EQ(s.profiles.size(), 1u);
        EXPECT_EQ(s.profiles[0].streamtype, 2);
        EXPECT_EQ(s.profiles[0].sequence_age, 0);
        walked.push_back(s.profiles[0].sequence);
        ChannelStatus r = status(1);
        ASSERT_EQ(r.profiles.size(), 1u);
        EXPECT_EQ(r.profiles[0].alarmid, 0) << r.profiles[0].alarmtxt;
        EXPECT_EQ(r.profiles[0].size, last_length) << "the range of the last segment is fetched";
    }
    /* The first parse takes the last segment, then one per round from the
     * first, and the last again when the list is done. */
    EXPECT_EQ(walked, (std::vector<long long>{2, 0, 1, 2, 2}));
    auto [ok, bad] = trmeterVerdicts("ott_ch_1_0.ts");
    EXPECT_GE(ok, 4) << "a byte range of a single file is a whole transport stream";
    EXPECT_EQ(bad, 0);
}

TEST_F(E2eHls, RealtimeModeFetchesEveryNewChunkOfTheAnalysedProfiles)
{
    vrltest::HlsOptions opts;
    opts.video_kbps = {150, 300};
    encoder("live", opts, 3);
    vrltest::Nginx nginx(www);
    vrltest::writeChannelList({{"sleep", "15"}, {"mode", "1"}},
                              {{{"id", "0"}, {"name", "Realtime"}, {"address", nginx.url("/live/master.m3u8")},
                                {"alignment", "true"}}},
                              ENGINE);
    vrltest::Extractor extractor(ENGINE, root.path() + "/extractor.log");
    ASSERT_TRUE(extractor.start());
    vrltest::Livemon livemon(ENGINE);
    ASSERT_TRUE(livemon.start());
    /* Rounds follow the 2 s chunks, not the 15 s of the list. */
    ASSERT_TRUE(livemon.waitRounds(0, 7, 40 * SECOND)) << livemon.log();
    ChannelStatus s = status(0);
    EXPECT_LE(s.roundTime, 3);
    EXPECT_EQ(s.alarmid, 0) << s.alarmtxt;

    /* Every profile handed over a run of consecutive chunks, none skipped. */
    std::map<int, std::set<long long>> seen;
    std::istringstream log(extractor.log());
    std::regex job("ott_ch_0_(\\d)_analysis.xml: seq (\\d+) .* ok");
    for (std::string line; std::getline(log, line);) {
        std::smatch m;
        if (std::regex_search(line, m, job))
            seen[std::stoi(m[1])].insert(std::stoll(m[2]));
    }
    ASSERT_EQ(seen.size(), 2u) << extractor.log();
    for (const auto &[profile, sequences] : seen) {
        SCOPED_TRACE("profile " + std::to_string(profile));
        EXPECT_GE(sequences.size(), 4u);
        EXPECT_EQ(static_cast<long long>(sequences.size()), *sequences.rbegin() - *sequences.begin() + 1)
            << "no chunk skipped";
    }
    EXPECT_NE(livemon.log().find("for all profiles"), std::string::npos);
}

} // namespace
