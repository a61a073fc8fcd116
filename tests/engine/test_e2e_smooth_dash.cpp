/* livemon against real Smooth Streaming and DASH presentations: ffmpeg
 * writes them from a synthetic source, nginx serves them on loopback, the
 * real livemon program monitors them; then hand-written broken manifests,
 * one channel each. */
#include "ffmpeg_live.h"
#include "livemon_run.h"
#include "nginx.h"
#include "testenv.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <signal.h>

#include <algorithm>
#include <cmath>
#include <regex>
#include <set>
#include <string>
#include <vector>

namespace {

using vrltest::ChannelStatus;
using vrltest::countOf;
using vrltest::ProfileStatus;

constexpr int ENGINE = 1;
constexpr int SECOND = 1000;

/* A small, fast source: test pattern with a key frame every second and a
 * tone, 200 kbit/s video and 64 kbit/s audio. */
std::vector<std::string> sourceArgs(bool realtime, double seconds, bool audio = true)
{
    std::vector<std::string> a = {"ffmpeg", "-hide_banner", "-loglevel", "error", "-y"};
    if (realtime)
        a.push_back("-re");
    a.insert(a.end(), {"-f", "lavfi", "-i", "testsrc=size=320x180:rate=25"});
    if (audio)
        a.insert(a.end(), {"-f", "lavfi", "-i", "sine=frequency=440:sample_rate=44100"});
    if (seconds > 0)
        a.insert(a.end(), {"-t", std::to_string(seconds)});
    a.insert(a.end(), {"-c:v", "libx264", "-preset", "ultrafast", "-g", "25", "-b:v", "200k"});
    if (audio)
        a.insert(a.end(), {"-c:a", "aac", "-b:a", "64k"});
    return a;
}

std::vector<std::string> files(const std::string &dir)
{
    std::vector<std::string> names;
    if (DIR *d = opendir(dir.c_str())) {
        while (dirent *e = readdir(d))
            if (e->d_name[0] != '.')
                names.emplace_back(e->d_name);
        closedir(d);
    }
    return names;
}

/* Start times of the fragments ffmpeg wrote for one stream of a Smooth
 * presentation: Fragments(<stream>=<t>) files below QualityLevels(<bitrate>). */
std::set<long long> fragmentTimes(const std::string &dir, int bitrate, const std::string &stream)
{
    std::set<long long> times;
    std::string prefix = "Fragments(" + stream + "=";
    for (const std::string &name : files(dir + "/QualityLevels(" + std::to_string(bitrate) + ")"))
        if (name.compare(0, prefix.size(), prefix) == 0)
            times.insert(std::stoll(name.substr(prefix.size())));
    return times;
}

/* ffmpeg leaves t out of a stream's first chunk even when its first fragment
 * starts later (the video here starts at the encoder delay), so the first
 * chunk of each stream gets its real start time. */
void addFirstChunkTimes(const std::string &dir)
{
    std::string manifest = vrltest::read_file(dir + "/Manifest");
    const std::pair<int, const char *> streams[] = {{200000, "video"}, {64000, "audio"}};
    size_t at = 0;
    for (const auto &[bitrate, stream] : streams) {
        std::set<long long> times = fragmentTimes(dir, bitrate, stream);
        ASSERT_FALSE(times.empty()) << stream;
        at = manifest.find("<c n=\"0\"", at);
        ASSERT_NE(at, std::string::npos) << manifest;
        manifest.insert(at + 3, "t=\"" + std::to_string(*times.begin()) + "\" ");
        at += 3;
    }
    vrltest::write_file(dir + "/Manifest", manifest);
}

/* Runs ffmpeg to its end. */
bool encode(const std::vector<std::string> &args, const std::string &log)
{
    pid_t pid = vrltest::spawnProgram(args, log);
    return pid > 0 && vrltest::wait_child(pid) == 0;
}

/* The byte counts of the mediaRange entries of an MPD. */
std::set<long> rangeLengths(const std::string &mpd)
{
    std::set<long> lengths;
    std::regex range("mediaRange=\"([0-9]+)-([0-9]+)\"");
    for (std::sregex_iterator i(mpd.begin(), mpd.end(), range), end; i != end; ++i)
        lengths.insert(std::stol((*i)[2]) - std::stol((*i)[1]) + 1);
    return lengths;
}

const ProfileStatus *withBitrate(const ChannelStatus &s, long bitrate)
{
    for (const ProfileStatus &p : s.profiles)
        if (p.bitrate == bitrate)
            return &p;
    return nullptr;
}

class E2eSmoothDash : public testing::Test {
protected:
    void SetUp() override
    {
        vrltest::installStandIns();
        vrltest::make_dirs(www);
    }

    std::string dir(const std::string &name)
    {
        std::string d = www + "/" + name;
        vrltest::make_dirs(d);
        return d;
    }

    ChannelStatus status(int channel) { return vrltest::readStatus(ENGINE, channel); }

    /* Every profile fetched its chunk without error. */
    void expectFetched(const ChannelStatus &s, int streamtype)
    {
        for (const ProfileStatus &p : s.profiles) {
            EXPECT_EQ(p.alarmid, 0) << s.name << " " << p.name << ": " << p.alarmtxt << " " << p.url;
            EXPECT_EQ(p.streamtype, streamtype) << s.name << " " << p.name;
            EXPECT_GT(p.size, 0) << s.name << " " << p.name << " " << p.url;
            EXPECT_GT(p.dlbitrate, 0) << s.name << " " << p.name;
        }
    }

    vrltest::TempRoot root;
    std::string www = root.path() + "/www";
};

TEST_F(E2eSmoothDash, OnDemandPresentationsAreWalkedWithRealChunks)
{
    std::string ss = dir("ss"), list = dir("list"), single = dir("single");
    std::vector<std::string> a = sourceArgs(false, 6);
    a.insert(a.end(), {"-f", "smoothstreaming", "-min_frag_duration", "1000000", ss});
    ASSERT_TRUE(encode(a, ss + ".log")) << vrltest::read_file(ss + ".log");
    addFirstChunkTimes(ss);
    a = sourceArgs(false, 6);
    a.insert(a.end(), {"-f", "dash", "-use_template", "0", "-use_timeline", "0", "-seg_duration", "2",
                       list + "/show.mpd"});
    ASSERT_TRUE(encode(a, list + ".log")) << vrltest::read_file(list + ".log");
    a = sourceArgs(false, 6, false);
    a.insert(a.end(), {"-f", "dash", "-use_template", "0", "-use_timeline", "0", "-single_file", "1",
                       "-seg_duration", "2", single + "/one.mpd"});
    ASSERT_TRUE(encode(a, single + ".log")) << vrltest::read_file(single + ".log");

    vrltest::Nginx nginx(www);
    vrltest::writeChannelList({{"sleep", "2"}},
                              {{{"id", "0"}, {"name", "smooth"}, {"address", nginx.url("/ss/Manifest")}},
                               {{"id", "1"}, {"name", "list"}, {"address", nginx.url("/list/show.mpd")}},
                               {{"id", "2"}, {"name", "single"}, {"address", nginx.url("/single/one.mpd")}}},
                              ENGINE);
    vrltest::Livemon livemon(ENGINE);
    ASSERT_TRUE(livemon.start());
    ASSERT_TRUE(livemon.waitRounds(2, 3, 40 * SECOND)) << livemon.log();

    ChannelStatus s = status(0);
    ASSERT_TRUE(s.read);
    EXPECT_EQ(s.type, "Smoothstream");
    EXPECT_EQ(s.alarmid, 0) << s.alarmtxt;
    ASSERT_EQ(s.profile_count, 2);
    expectFetched(s, 2);
    const ProfileStatus *video = withBitrate(s, 200000);
    const ProfileStatus *audio = withBitrate(s, 64000);
    ASSERT_TRUE(video && audio);
    EXPECT_EQ(video->mediatype, 1);
    EXPECT_EQ(video->name, "320x180 - H264");
    EXPECT_EQ(audio->mediatype, 2);
    EXPECT_NEAR(video->chunklength, 1.0, 0.01);
    EXPECT_NEAR(audio->chunklength, 1.0, 0.1);
    EXPECT_EQ(video->encryption, 4);
    /* the chunk fetched is one ffmpeg wrote */
    EXPECT_EQ(fragmentTimes(ss, 200000, "video").count(video->sequence), 1u) << video->sequence;
    EXPECT_EQ(fragmentTimes(ss, 64000, "audio").count(audio->sequence), 1u) << audio->sequence;

    s = status(1);
    EXPECT_EQ(s.type, "DASH");
    EXPECT_EQ(s.alarmid, 0) << s.alarmtxt;
    ASSERT_EQ(s.profile_count, 2);
    expectFetched(s, 2);
    video = withBitrate(s, 200000);
    ASSERT_TRUE(video);
    EXPECT_EQ(video->name, "320x180");
    EXPECT_EQ(video->mediatype, 1);
    EXPECT_NEAR(video->chunklength, 2.0, 0.001);
    EXPECT_EQ(video->encryption, 4);
    EXPECT_TRUE(std::regex_match(video->url, std::regex(".*/list/chunk-stream0-0000[1-3]\\.m4s"))) << video->url;

    s = status(2);
    EXPECT_EQ(s.alarmid, 0) << s.alarmtxt;
    ASSERT_EQ(s.profile_count, 1);
    expectFetched(s, 2);
    EXPECT_EQ(s.profiles[0].url, nginx.url("/single/one-stream0.mp4"));
    /* a byte range of the single file, not the whole file */
    std::set<long> ranges = rangeLengths(vrltest::read_file(single + "/one.mpd"));
    EXPECT_EQ(ranges.count(s.profiles[0].size), 1u) << s.profiles[0].size;
}

TEST_F(E2eSmoothDash, LivePresentationsAreFollowed)
{
    std::string ss = dir("ss"), live = dir("live");
    std::vector<std::string> a = sourceArgs(true, 0);
    a.insert(a.end(), {"-f", "smoothstreaming", "-window_size", "4", "-min_frag_duration", "1000000", ss});
    pid_t smooth = vrltest::spawnProgram(a, ss + ".log");
    a = sourceArgs(true, 0);
    a.insert(a.end(), {"-f", "dash", "-use_template", "0", "-use_timeline", "0", "-seg_duration", "1",
                       "-window_size", "4", live + "/live.mpd"});
    pid_t dash = vrltest::spawnProgram(a, live + ".log");
    ASSERT_GT(smooth, 0);
    ASSERT_GT(dash, 0);
    /* two announced chunks per stream before monitoring starts */
    ASSERT_TRUE(vrltest::wait_until(
        [&] {
            return countOf(vrltest::read_file(ss + "/Manifest"), "<c ") >= 4 &&
                   countOf(vrltest::read_file(live + "/live.mpd"), "<SegmentURL") >= 4;
        },
        20 * SECOND));

    vrltest::Nginx nginx(www);
    vrltest::writeChannelList({{"sleep", "2"}},
                              {{{"id", "0"}, {"name", "smooth"}, {"address", nginx.url("/ss/Manifest")}},
                               {{"id", "1"}, {"name", "dash"}, {"address", nginx.url("/live/live.mpd")}}},
                              ENGINE);
    vrltest::Livemon livemon(ENGINE);
    ASSERT_TRUE(livemon.start());
    ASSERT_TRUE(livemon.waitRounds(1, 1, 20 * SECOND)) << livemon.log();
    ChannelStatus first[2] = {status(0), status(1)};
    ASSERT_TRUE(livemon.waitRounds(1, 3, 20 * SECOND)) << livemon.log();
    ChannelStatus later[2] = {status(0), status(1)};
    vrltest::stopProgram(smooth, SIGKILL);
    vrltest::stopProgram(dash, SIGKILL);

    for (const ChannelStatus &s : later) {
        EXPECT_EQ(s.alarmid, 0) << s.name << ": " << s.alarmtxt;
        ASSERT_EQ(s.profile_count, 2) << s.name;
        expectFetched(s, 1);
    }
    const ProfileStatus *before = withBitrate(first[0], 200000);
    const ProfileStatus *after = withBitrate(later[0], 200000);
    ASSERT_TRUE(before && after);
    EXPECT_GT(after->sequence, before->sequence);
    EXPECT_EQ(fragmentTimes(ss, 200000, "video").count(after->sequence), 1u) << after->sequence;
    before = withBitrate(first[1], 200000);
    after = withBitrate(later[1], 200000);
    ASSERT_TRUE(before && after);
    EXPECT_NE(after->url, before->url);
    EXPECT_NEAR(after->chunklength, 1.0, 0.001);
}

/* The path below the web root that a URL served by nginx names. */
std::string servedPath(const std::string &www, const std::string &url)
{
    size_t host = url.find("://");
    size_t path = url.find('/', host == std::string::npos ? 0 : host + 3);
    return www + (path == std::string::npos ? "" : url.substr(path));
}

/* Every profile fetched the segment its sequence names, whole, without
 * error: "chunk-stream<n>-<sequence, 5 digits>.m4s" as ffmpeg names them. */
void expectServedSegments(const std::string &www, const ChannelStatus &s, int streamtype)
{
    for (const ProfileStatus &p : s.profiles) {
        SCOPED_TRACE(s.name + " " + p.name + " " + p.url);
        EXPECT_EQ(p.alarmid, 0) << p.alarmtxt;
        EXPECT_EQ(p.streamtype, streamtype);
        std::smatch m;
        ASSERT_TRUE(std::regex_search(p.url, m, std::regex("chunk-stream[0-9]+-([0-9]{5})\\.m4s$")));
        EXPECT_EQ(std::stoll(m[1]), p.sequence);
        EXPECT_EQ(p.size, static_cast<long>(vrltest::read_file(servedPath(www, p.url)).size()));
        EXPECT_GT(p.size, 0);
    }
}

TEST_F(E2eSmoothDash, LiveTemplatePresentationsAreFollowed)
{
    /* ffmpeg's default DASH output (templates with a timeline) and
     * templates numbered by the clock (-use_timeline 0) */
    std::string timeline = dir("timeline"), numbered = dir("numbered");
    std::vector<std::string> a = sourceArgs(true, 0);
    a.insert(a.end(), {"-f", "dash", "-seg_duration", "1", "-window_size", "4", timeline + "/live.mpd"});
    pid_t withTimeline = vrltest::spawnProgram(a, timeline + ".log");
    a = sourceArgs(true, 0);
    a.insert(a.end(), {"-f", "dash", "-use_timeline", "0", "-seg_duration", "1", "-window_size", "4",
                       numbered + "/live.mpd"});
    pid_t byNumber = vrltest::spawnProgram(a, numbered + ".log");
    ASSERT_GT(withTimeline, 0);
    ASSERT_GT(byNumber, 0);
    ASSERT_TRUE(vrltest::wait_until(
        [&] {
            return countOf(vrltest::read_file(timeline + "/live.mpd"), "<S ") >= 2 &&
                   vrltest::file_exists(numbered + "/chunk-stream0-00003.m4s");
        },
        20 * SECOND));

    vrltest::Nginx nginx(www);
    vrltest::writeChannelList({{"sleep", "2"}},
                              {{{"id", "0"}, {"name", "timeline"}, {"address", nginx.url("/timeline/live.mpd")},
                                {"thumb", "true"}},
                               {{"id", "1"}, {"name", "numbered"}, {"address", nginx.url("/numbered/live.mpd")}}},
                              ENGINE);
    vrltest::Extractor extractor(ENGINE, root.path() + "/extractor.log");
    ASSERT_TRUE(extractor.start());
    vrltest::Livemon livemon(ENGINE);
    ASSERT_TRUE(livemon.start());
    std::vector<ChannelStatus> rounds[2];
    for (int r = 1; r <= 3; r++) {
        ASSERT_TRUE(livemon.waitRounds(1, r, 20 * SECOND)) << livemon.log();
        for (int c = 0; c < 2; c++) {
            ChannelStatus s = status(c);
            SCOPED_TRACE(r);
            EXPECT_EQ(s.alarmid, 0) << s.name << ": " << s.alarmtxt;
            ASSERT_EQ(s.profile_count, 2) << s.name;
            expectServedSegments(www, s, 1);
            rounds[c].push_back(s);
        }
    }
    /* the thumb channel keeps each profile's initialisation segment */
    EXPECT_EQ(vrltest::read_file(vrltest::stateFile(ENGINE, "ott_ch_0_1.init")),
              vrltest::read_file(timeline + "/init-stream0.m4s"));
    EXPECT_EQ(vrltest::read_file(vrltest::stateFile(ENGINE, "ott_ch_0_0.init")),
              vrltest::read_file(timeline + "/init-stream1.m4s"));
    EXPECT_FALSE(vrltest::file_exists(vrltest::stateFile(ENGINE, "ott_ch_1_0.init")));
    vrltest::stopProgram(withTimeline, SIGKILL);
    vrltest::stopProgram(byNumber, SIGKILL);

    for (int c = 0; c < 2; c++) {
        const ProfileStatus *before = withBitrate(rounds[c].front(), 200000);
        const ProfileStatus *after = withBitrate(rounds[c].back(), 200000);
        ASSERT_TRUE(before && after);
        EXPECT_GT(after->sequence, before->sequence) << c;
        EXPECT_NEAR(after->chunklength, 1.0, 0.05) << c;
    }
}

TEST_F(E2eSmoothDash, MultiPeriodTemplatePresentationIsWalked)
{
    /* Two presentations ffmpeg wrote (templates, timeline) joined as the
     * two Periods of one static MPD, each below its own BaseURL. */
    std::string body;
    double seconds[2] = {3, 2};
    for (int i = 0; i < 2; i++) {
        std::string d = dir("p" + std::to_string(i + 1));
        std::vector<std::string> a = sourceArgs(false, seconds[i], false);
        a.insert(a.end(), {"-f", "dash", "-seg_duration", "1", d + "/show.mpd"});
        ASSERT_TRUE(encode(a, d + ".log")) << vrltest::read_file(d + ".log");
        std::string one = vrltest::read_file(d + "/show.mpd");
        size_t from = one.find("<AdaptationSet"), to = one.rfind("</Period>");
        ASSERT_TRUE(from != std::string::npos && to != std::string::npos) << one;
        body += "<Period id=\"part" + std::to_string(i + 1) + "\"" + (i ? " start=\"PT3S\"" : "") +
                " duration=\"PT" + std::to_string(static_cast<int>(seconds[i])) + "S\"><BaseURL>p" +
                std::to_string(i + 1) + "/</BaseURL>" + one.substr(from, to - from) + "</Period>";
    }
    vrltest::write_file(www + "/show.mpd", "<?xml version=\"1.0\"?><MPD xmlns=\"urn:mpeg:dash:schema:mpd:2011\" "
                                           "profiles=\"urn:mpeg:dash:profile:isoff-live:2011\" type=\"static\" "
                                           "mediaPresentationDuration=\"PT5S\" minBufferTime=\"PT2S\">" +
                                               body + "</MPD>");
    vrltest::Nginx nginx(www);
    vrltest::writeChannelList({{"sleep", "2"}}, {{{"id", "0"}, {"name", "periods"}, {"address", nginx.url("/show.mpd")}}},
                              ENGINE);
    vrltest::Livemon livemon(ENGINE);
    ASSERT_TRUE(livemon.start());
    /* two profiles (one per Period, same bitrate); each walks its Period */
    std::set<std::string> urls[2];
    for (int r = 1; r <= 3; r++) {
        ASSERT_TRUE(livemon.waitRounds(0, r, 20 * SECOND)) << livemon.log();
        ChannelStatus s = status(0);
        SCOPED_TRACE(r);
        EXPECT_EQ(s.alarmid, 0) << s.alarmtxt;
        ASSERT_EQ(s.profile_count, 2);
        expectServedSegments(www, s, 2);
        for (int p = 0; p < 2; p++) {
            EXPECT_NE(s.profiles[p].url.find("/p" + std::to_string(p + 1) + "/"), std::string::npos);
            EXPECT_EQ(s.profiles[p].sequence, (r - 1) % (p ? 2 : 3) + 1) << s.profiles[p].url;
            urls[p].insert(s.profiles[p].url);
        }
    }
    EXPECT_EQ(urls[0].size(), 3u);
    EXPECT_EQ(urls[1].size(), 2u);
}

/* Broken manifests, one channel each: the alarm on the channel and, for
 * MPDs, the check's message in the engine's report. */
TEST_F(E2eSmoothDash, BrokenManifestsAreReported)
{
    struct Case {
        const char *file;
        const char *alarmtxt;
        const char *message; /* in the log, or nullptr */
    };
    const Case cases[] = {
        {"smooth/no_quality_level.xml", "Malformed manifest", nullptr},
        {"smooth/chunk_without_times.xml", "Missing duration in manifest", nullptr},
        {"smooth/no_chunks.xml", "Missing chunks in manifest", nullptr},
        {"smooth/no_duration_no_time.xml", "Missing duration and/or time in manifest", nullptr},
        {"dash/no_profiles.mpd", "Malformed manifest", "Missing mandatory attribute: profiles"},
        {"dash/no_min_buffer_time.mpd", "Malformed manifest", "Missing mandatory attribute: minBufferTime"},
        {"dash/dynamic_no_start.mpd", "Malformed manifest",
         "Missing conditionally mandatory attribute: availabilityStartTime"},
        {"dash/static_no_duration.mpd", "Malformed manifest",
         "Missing conditionally mandatory attribute: mediaPresentationDuration"},
        {"dash/dynamic_no_update_period.mpd", "Malformed manifest",
         "Missing conditionally mandatory attribute: minimumUpdatePeriod"},
        {"dash/no_period.mpd", "Malformed manifest", "Missing mandatory element: Period"},
        {"dash/rep_no_id.mpd", "Malformed manifest", "Missing mandatory attribute: id"},
        {"dash/rep_no_bandwidth.mpd", "Malformed manifest", "Missing mandatory attribute: bandwidth"},
        {"dash/no_mime_type.mpd", "Malformed manifest", "Missing mandatory attribute: mimeType"},
        {"dash/no_codecs.mpd", "Malformed manifest", "Missing mandatory attribute: codecs"},
        {"dash/sub_level.mpd", "Malformed manifest", "Missing conditionally mandatory attribute: level"},
        {"dash/subset_no_contains.mpd", "Malformed manifest", "Missing mandatory attribute: contains"},
        {"dash/subset_empty.mpd", "Malformed manifest", "Empty subset not allowed"},
        {"dash/index_range_exact.mpd", "Malformed manifest", "Attribute not supposed to be here: indexRangeExact"},
        {"dash/empty_initialization.mpd", "Malformed manifest", "Empty element: Initialization"},
        {"dash/empty_representation_index.mpd", "Malformed manifest", "Empty element: RepresentationIndex"},
        {"dash/empty_bitstream_switching.mpd", "Malformed manifest", "Empty element: BitstreamSwitching"},
        {"dash/timeline_no_d.mpd", "Malformed manifest", "Missing mandatory attribute: d"},
        {"dash/segment_url_no_media.mpd", "Malformed manifest", "Missing mandatory attribute: mediaRange"},
        {"dash/segment_url_no_index.mpd", "Malformed manifest", "Missing mandatory attribute: indexRange"},
    };
    std::string fixtures = vrltest::source_dir() + "/tests/engine/fixtures/";
    std::vector<vrltest::Attributes> channels;
    int id = 0;
    for (const Case &c : cases) {
        std::string name = c.file;
        std::replace(name.begin(), name.end(), '/', '_');
        vrltest::write_file(www + "/" + name, vrltest::read_file(fixtures + c.file));
        channels.push_back({{"id", std::to_string(id++)}, {"name", name}, {"address", "@" + name}});
    }
    vrltest::Nginx nginx(www);
    for (auto &attrs : channels)
        attrs[2].second = nginx.url("/" + attrs[2].second.substr(1));
    vrltest::writeChannelList({{"sleep", "2"}}, channels, ENGINE);
    vrltest::Livemon livemon(ENGINE);
    ASSERT_TRUE(livemon.start());
    ASSERT_TRUE(livemon.waitRounds(id - 1, 1, 30 * SECOND)) << livemon.log();
    std::string log = livemon.log();
    for (int i = 0; i < id; i++) {
        const Case &c = cases[i];
        ChannelStatus s = status(i);
        EXPECT_EQ(s.alarmid, 2670) << c.file;
        EXPECT_EQ(s.alarmtxt, c.alarmtxt) << c.file;
        if (c.message) {
            EXPECT_NE(log.find(c.message), std::string::npos) << c.file;
        }
    }
}

} // namespace
