/* Conformance checks against live ffmpeg channels (HLS, DASH) that the
 * scripted origin re-serves with faults. One channel per fault, all from one
 * encoder: each fault raises its own rule within the configured rounds and
 * clears after it ends; no other rule raises anywhere, and the channels
 * served without a fault stay silent. */
#include "ffmpeg_live.h"
#include "livemon_run.h"
#include "origin.h"
#include "testenv.h"

#include "clib/analysis_doc.h"

#include <gtest/gtest.h>
#include <csignal>
#include <cstdio>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <unistd.h>

namespace {

constexpr int ENGINE = 1;
constexpr int SECOND = 1000;
constexpr int RAISE = 2; /* conformanceRaise */
constexpr int CLEAR = 2; /* conformanceClear */

struct FaultChannel {
    int id;
    const char *fault;   /* relay fault while on; "" = a clean channel */
    const char *rule;    /* the rule it must raise; nullptr = none */
    bool event;          /* raised by one read */
    int lead;            /* rounds before the fault can show: the stale
                          * limit (1.5 target durations + 1 s margin at 2 s
                          * rounds), the next new segment for inflate */
    int clearAfter;      /* rounds after the fault ends before the rule can
                          * clear: an event rule already cleared while a
                          * one-off fault stayed on clears at once */
    bool fromStart = false; /* on from the first round */
};

/* The alarmed rules of each profile of a channel's document. */
std::map<int, std::set<std::string>> alarms(int channel)
{
    std::map<int, std::set<std::string>> out;
    std::string error;
    std::optional<analysis::Document> doc =
        analysis::read(vrltest::stateFile(ENGINE, "analysis_" + std::to_string(channel) + "_conformance.xml"), &error);
    if (!doc)
        return out;
    for (const analysis::Profile &p : doc->profiles)
        for (const analysis::Check &c : p.checks)
            if (c.alarm)
                out[p.id].insert(c.name);
    return out;
}

class E2eConformance : public testing::Test {
protected:
    void SetUp() override { vrltest::installStandIns(); }

    static std::string dir(int id) { return "/c" + std::to_string(id) + "/"; }

    /* A relay route: file re-served with a fault. */
    void relay(const std::string &path, const std::string &file, const std::string &fault, int amount = 0)
    {
        std::string b = R"({"relay": ")" + file + R"(", "fault": ")" + fault + "\"";
        if (amount)
            b += ", \"amount\": " + std::to_string(amount);
        origin.route(path, b + "}");
    }

    int round() { return static_cast<int>(vrltest::readStatus(ENGINE, 0).roundcount); }

    /* Runs the engine over the channels (addresses given): clean rounds,
     * every fault on for five rounds, then off; checks each channel's
     * alarms. Answers the profiles that raised, per channel. */
    std::map<int, std::set<int>> runFaults(const std::vector<FaultChannel> &table,
                                           const std::vector<std::string> &addresses,
                                           const std::function<void(const FaultChannel &, bool)> &setFault)
    {
        std::vector<vrltest::Attributes> channels;
        for (size_t i = 0; i < table.size(); i++)
            channels.push_back({{"id", std::to_string(table[i].id)},
                                {"name", std::string("c") + std::to_string(table[i].id)},
                                {"address", addresses[i]}});
        /* a wide bit rate margin: ffmpeg declares BANDWIDTH without the
         * transport stream's overhead, which at these rates is a fifth */
        vrltest::writeChannelList({{"sleep", "2"}, {"conformanceRaise", std::to_string(RAISE)},
                                   {"conformanceClear", std::to_string(CLEAR)},
                                   {"conformanceBitrateMargin", "50"}},
                                  channels, ENGINE);
        vrltest::Livemon livemon(ENGINE, 2);
        EXPECT_TRUE(livemon.start());

        std::map<int, std::map<int, std::set<std::string>>> seen; /* channel -> round -> rules */
        std::map<int, std::set<int>> alarmedProfiles;              /* channel -> profiles */
        bool running = true;
        auto watch = [&](int rounds) {
            int target = round() + rounds;
            for (int r = round() + 1; running && r <= target; r++) {
                running = livemon.waitRounds(0, r, 30 * SECOND);
                EXPECT_TRUE(running) << livemon.log();
                for (const FaultChannel &c : table)
                    for (auto &[profile, rules] : alarms(c.id)) {
                        seen[c.id][r].insert(rules.begin(), rules.end());
                        alarmedProfiles[c.id].insert(profile);
                    }
            }
        };
        auto firstRound = [&](int channel, const std::string &rule, int from, bool alarmed) {
            for (int r = from;; r++) {
                auto it = seen[channel].find(r);
                bool has = it != seen[channel].end() && it->second.count(rule);
                if (r > round())
                    return -1;
                if (has == alarmed)
                    return r;
            }
        };

        watch(4);
        const int onset = round();
        for (const FaultChannel &c : table)
            if (c.rule && !c.fromStart)
                setFault(c, true);
        watch(5);
        const int offset = round();
        for (const FaultChannel &c : table)
            if (c.rule)
                setFault(c, false);
        watch(9);

        for (const FaultChannel &c : table) {
            SCOPED_TRACE(std::string("channel ") + std::to_string(c.id) + " " + c.fault);
            std::set<std::string> all;
            for (auto &[r, rules] : seen[c.id])
                all.insert(rules.begin(), rules.end());
            if (!c.rule) {
                EXPECT_TRUE(all.empty()) << *all.begin();
                continue;
            }
            EXPECT_EQ(all, std::set<std::string>{c.rule}) << "exactly its own rule";
            /* raised within the rounds the rule needs, plus the round in flight */
            const int from = c.fromStart ? 1 : onset + 1;
            const int raised = firstRound(c.id, c.rule, from, true);
            EXPECT_GT(raised, 0) << "never raised";
            if (raised < 0)
                continue;
            EXPECT_LE(raised - from, c.lead + (c.event ? 1 : RAISE) + 1);
            std::printf("detection: %-32s %d rounds after the fault began\n", c.rule, raised - from + 1);
            if (!c.fromStart) {
                EXPECT_EQ(firstRound(c.id, c.rule, 1, true), raised) << "nothing before the fault";
            }
            const int cleared = firstRound(c.id, c.rule, offset + 1, false);
            EXPECT_GT(cleared, 0) << "never cleared";
            if (cleared < 0)
                continue;
            EXPECT_GE(cleared - offset, c.clearAfter);
            EXPECT_EQ(firstRound(c.id, c.rule, cleared, true), -1) << "stays clear";
        }
        return alarmedProfiles;
    }

    vrltest::TempRoot root;
    vrltest::ScriptedOrigin origin;
};

class E2eConformanceHls : public E2eConformance {
protected:
    std::string variant() const { return encoder.dir() + "/" + vrltest::hlsVariantPlaylist(0); }

    vrltest::FfmpegHls encoder{root.path() + "/www", [] {
                                   vrltest::HlsOptions o;
                                   o.video_kbps = {100};
                                   o.segment_secs = 1;
                                   o.list_size = 6;
                                   return o;
                               }()};
};

TEST_F(E2eConformanceHls, EachFaultRaisesItsOwnRuleAndClearsAfter)
{
    const std::vector<FaultChannel> table = {
        {0, "", nullptr, false, 0, 0},
        {1, "jump", "hls-sequence-jump", true, 0, 1},
        {2, "reset", "hls-sequence-backwards", true, 0, 1},
        {3, "rewrite", "hls-segment-rewritten", true, 0, CLEAR},
        {4, "freeze", "hls-playlist-stale", false, 2, CLEAR},
        /* an inflated segment first has to leave the six-segment window */
        {5, "inflate", "hls-extinf-over-target", false, 1, CLEAR},
        {6, "lag", "hls-rendition-drift", false, 0, CLEAR, true},
        {7, "target", "hls-target-changed", true, 0, CLEAR},
        /* the master is read first in a round: the round in flight when the
         * fault ends may already count as clean */
        {8, "bandwidth", "hls-bitrate-over-bandwidth", false, 0, CLEAR - 1},
    };
    ASSERT_TRUE(encoder.start());
    ASSERT_TRUE(encoder.waitSegments(4, 30 * SECOND)) << vrltest::read_file(encoder.logPath());

    /* Channel 0 gets ffmpeg's playlist as it is; channel 6 a master of two
     * renditions, the second behind from the start; channel 8 ffmpeg's
     * master relayed; the others their relayed playlist at the address. */
    std::vector<std::string> addresses;
    for (const FaultChannel &c : table) {
        origin.route(dir(c.id) + "*", R"({"files": ")" + encoder.dir() + "\"}");
        if (c.id == 0) {
            addresses.push_back(origin.url(dir(0) + vrltest::hlsVariantPlaylist(0)));
        } else if (c.id == 6) {
            origin.route(dir(6) + "master.m3u8",
                         R"({"body": "#EXTM3U\n#EXT-X-STREAM-INF:BANDWIDTH=2000000\na.m3u8\n)"
                         R"(#EXT-X-STREAM-INF:BANDWIDTH=3000000\nb.m3u8\n"})");
            relay(dir(6) + "a.m3u8", variant(), "none");
            relay(dir(6) + "b.m3u8", variant(), "lag", 3);
            addresses.push_back(origin.url(dir(6) + "master.m3u8"));
        } else if (c.id == 8) {
            relay(dir(8) + "master.m3u8", encoder.dir() + "/" + vrltest::HLS_MASTER, "none");
            addresses.push_back(origin.url(dir(8) + "master.m3u8"));
        } else {
            relay(dir(c.id) + "index.m3u8", variant(), "none");
            addresses.push_back(origin.url(dir(c.id) + "index.m3u8"));
        }
    }
    std::map<int, std::set<int>> profiles = runFaults(table, addresses, [&](const FaultChannel &c, bool on) {
        if (c.id == 6)
            relay(dir(6) + "b.m3u8", variant(), on ? "lag" : "none", 3);
        else if (c.id == 8)
            relay(dir(8) + "master.m3u8", encoder.dir() + "/" + vrltest::HLS_MASTER, on ? c.fault : "none");
        else
            relay(dir(c.id) + "index.m3u8", variant(), on ? c.fault : "none");
    });
    /* the rendition behind is the one named */
    EXPECT_EQ(profiles[6], std::set<int>{1});
}

/* ffmpeg's live DASH output: video and audio Representations, a
 * SegmentTimeline, 1 s segments; old segments stay a while on disk. */
class E2eConformanceDash : public E2eConformance {
protected:
    void TearDown() override { vrltest::stopProgram(encoder, SIGKILL); }

    bool startEncoder()
    {
        vrltest::make_dirs(out);
        encoder = vrltest::spawnProgram(
            {"ffmpeg", "-hide_banner", "-nostdin", "-loglevel", "warning", "-re", "-f", "lavfi", "-i",
             "testsrc2=size=160x90:rate=25", "-re", "-f", "lavfi", "-i", "sine=frequency=440:sample_rate=48000", "-map",
             "0:v", "-map", "1:a", "-c:v", "libx264", "-preset", "ultrafast", "-tune", "zerolatency", "-pix_fmt",
             "yuv420p", "-g", "25", "-keyint_min", "25", "-sc_threshold", "0", "-b:v", "100k", "-c:a", "aac", "-b:a",
             "48k", "-ac", "1", "-f", "dash", "-seg_duration", "1", "-window_size", "6", "-extra_window_size", "20",
             out + "/manifest.mpd"},
            out + "/ffmpeg.log");
        return encoder > 0;
    }
    /* Waits until the MPD lists a few segments. */
    bool waitSegments()
    {
        for (int i = 0; i < 300; i++) {
            if (vrltest::file_exists(out + "/chunk-stream0-00004.m4s") && vrltest::file_exists(out + "/manifest.mpd"))
                return true;
            usleep(100 * 1000);
        }
        return false;
    }

    std::string out = root.path() + "/dash";
    pid_t encoder = -1;
};

TEST_F(E2eConformanceDash, EachFaultRaisesItsOwnRuleAndClearsAfter)
{
    const std::vector<FaultChannel> table = {
        {0, "", nullptr, false, 0, 0},
        {1, "ast", "dash-availability-start-changed", true, 0, 1},
        {2, "publish", "dash-publish-time-backwards", true, 0, 1},
        /* the segment moved back after the fault is one more break */
        {3, "gap", "dash-timeline-gap", true, 0, CLEAR + 1},
        /* the limit: minimumUpdatePeriod, a segment and 1 s margin (3 s) */
        {4, "freeze", "dash-mpd-stale", false, 2, CLEAR},
        {5, "missing", "dash-segment-missing", false, 0, CLEAR},
        {6, "", nullptr, false, 0, 0},
    };
    ASSERT_TRUE(startEncoder());
    ASSERT_TRUE(waitSegments()) << vrltest::read_file(out + "/ffmpeg.log");

    /* Channel 0 gets ffmpeg's MPD as it is, channel 6 relayed without a
     * fault; the others relayed, their segments from ffmpeg's files
     * (channel 5: the video segments answer 404 while the fault is on). */
    const std::string mpd = out + "/manifest.mpd";
    std::vector<std::string> addresses;
    for (const FaultChannel &c : table) {
        origin.route(dir(c.id) + "*", R"({"files": ")" + out + "\"}");
        if (c.id == 0) {
            addresses.push_back(origin.url(dir(0) + "manifest.mpd"));
        } else {
            relay(dir(c.id) + "live.mpd", mpd, "none");
            addresses.push_back(origin.url(dir(c.id) + "live.mpd"));
        }
    }
    std::map<int, std::set<int>> profiles = runFaults(table, addresses, [&](const FaultChannel &c, bool on) {
        if (c.id == 5)
            origin.route(dir(5) + "*", R"({"files": ")" + out + R"(", "missing": )" +
                                           (on ? R"("chunk-stream0-")" : R"("")") + "}");
        else
            relay(dir(c.id) + "live.mpd", mpd, on ? c.fault : "none");
    });
    /* the MPD's rules hold for every Representation; a segment's for its own */
    EXPECT_EQ(profiles[1], (std::set<int>{0, 1}));
    EXPECT_EQ(profiles[5].size(), 1u) << "only the Representation whose segments answer 404";
}

} // namespace
