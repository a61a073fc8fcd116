/* Conformance checks against a live ffmpeg channel that the scripted origin
 * re-serves with faults. One channel per fault, all from one encoder: each
 * fault raises its own rule within the configured rounds and clears after
 * it ends; no other rule raises anywhere, and the channel served straight
 * from ffmpeg (a media playlist at the channel address) stays silent. */
#include "ffmpeg_live.h"
#include "livemon_run.h"
#include "origin.h"
#include "testenv.h"

#include "clib/analysis_doc.h"

#include <gtest/gtest.h>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace {

constexpr int ENGINE = 1;
constexpr int SECOND = 1000;
constexpr int RAISE = 2; /* conformanceRaise */
constexpr int CLEAR = 2; /* conformanceClear */

struct FaultChannel {
    int id;
    const char *fault;   /* relay fault while on; "" = the clean channel */
    const char *rule;    /* the rule it must raise; nullptr = none */
    bool event;          /* raised by one read */
    int lead;            /* rounds before the fault can show: the stale
                          * limit (1.5 target durations + 1 s margin at 2 s
                          * rounds), the next new segment for inflate */
};

const FaultChannel CHANNELS[] = {
    {0, "", nullptr, false, 0},
    {1, "jump", "hls-sequence-jump", true, 0},
    {2, "reset", "hls-sequence-backwards", true, 0},
    {3, "rewrite", "hls-segment-rewritten", true, 0},
    {4, "freeze", "hls-playlist-stale", false, 2},
    {5, "inflate", "hls-extinf-over-target", false, 1},
    {6, "lag", "hls-rendition-drift", false, 0},
    {7, "target", "hls-target-changed", true, 0},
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

    std::string dir(int id) const { return "/c" + std::to_string(id) + "/"; }

    /* The relayed media playlist of a channel (or rendition) with a fault. */
    void relay(const std::string &path, const std::string &fault, int amount = 0)
    {
        std::string b = R"({"relay": ")" + encoder.dir() + "/" + vrltest::hlsVariantPlaylist(0) + R"(", "fault": ")" +
                        fault + "\"";
        if (amount)
            b += ", \"amount\": " + std::to_string(amount);
        origin.route(path, b + "}");
    }

    /* Channel 0 gets ffmpeg's playlist as it is; channel 6 a master of two
     * renditions; the others their relayed playlist at the address. */
    std::string address(int id)
    {
        origin.route(dir(id) + "*", R"({"files": ")" + encoder.dir() + "\"}");
        if (id == 0)
            return origin.url(dir(id) + vrltest::hlsVariantPlaylist(0));
        if (id == 6) {
            origin.route(dir(id) + "master.m3u8",
                         R"({"body": "#EXTM3U\n#EXT-X-STREAM-INF:BANDWIDTH=2000000\na.m3u8\n)"
                         R"(#EXT-X-STREAM-INF:BANDWIDTH=3000000\nb.m3u8\n"})");
            relay(dir(id) + "a.m3u8", "none");
            relay(dir(id) + "b.m3u8", "lag", 3); /* behind from the start */
            return origin.url(dir(id) + "master.m3u8");
        }
        relay(dir(id) + "index.m3u8", "none");
        return origin.url(dir(id) + "index.m3u8");
    }

    void setFault(const FaultChannel &c, bool on)
    {
        if (c.id == 6)
            relay(dir(6) + "b.m3u8", on ? "lag" : "none", 3);
        else if (c.id != 0)
            relay(dir(c.id) + "index.m3u8", on ? c.fault : "none");
    }

    int round() { return static_cast<int>(vrltest::readStatus(ENGINE, 0).roundcount); }

    vrltest::TempRoot root;
    vrltest::FfmpegHls encoder{root.path() + "/www", [] {
                                   vrltest::HlsOptions o;
                                   o.video_kbps = {100};
                                   o.segment_secs = 1;
                                   o.list_size = 6;
                                   return o;
                               }()};
    vrltest::ScriptedOrigin origin;
};

TEST_F(E2eConformance, EachFaultRaisesItsOwnRuleAndClearsAfter)
{
    ASSERT_TRUE(encoder.start());
    ASSERT_TRUE(encoder.waitSegments(4, 30 * SECOND)) << vrltest::read_file(encoder.logPath());
    std::vector<vrltest::Attributes> channels;
    for (const FaultChannel &c : CHANNELS)
        channels.push_back({{"id", std::to_string(c.id)}, {"name", std::string("c") + std::to_string(c.id)},
                            {"address", address(c.id)}});
    vrltest::writeChannelList({{"sleep", "2"}, {"conformanceRaise", std::to_string(RAISE)},
                               {"conformanceClear", std::to_string(CLEAR)}},
                              channels, ENGINE);
    vrltest::Livemon livemon(ENGINE, 2);
    ASSERT_TRUE(livemon.start());

    /* Every alarm seen, per channel and round, for the checks below. */
    std::map<int, std::map<int, std::set<std::string>>> seen; /* channel -> round -> rules */
    std::map<int, std::set<int>> alarmedProfiles;              /* channel -> profiles */
    auto watch = [&](int rounds) {
        int target = round() + rounds;
        for (int r = round() + 1; r <= target; r++) {
            ASSERT_TRUE(livemon.waitRounds(0, r, 30 * SECOND)) << livemon.log();
            for (const FaultChannel &c : CHANNELS)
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

    /* Clean rounds; the lagging rendition is the one fault on from the start. */
    watch(4);
    const int onset = round();
    for (const FaultChannel &c : CHANNELS)
        if (c.id != 6 && c.id != 0)
            setFault(c, true);
    watch(5);
    const int offset = round();
    for (const FaultChannel &c : CHANNELS)
        setFault(c, false);
    watch(9);

    for (const FaultChannel &c : CHANNELS) {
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
        const int from = c.id == 6 ? 1 : onset + 1;
        const int raised = firstRound(c.id, c.rule, from, true);
        ASSERT_GT(raised, 0) << "never raised";
        EXPECT_LE(raised - from, c.lead + (c.event ? 1 : RAISE) + 1);
        if (c.id != 6) {
            EXPECT_EQ(firstRound(c.id, c.rule, 1, true), raised) << "nothing before the fault";
        }
        /* cleared after the fault ended (an inflated segment first has to
         * leave the six-segment window) */
        const int cleared = firstRound(c.id, c.rule, offset + 1, false);
        ASSERT_GT(cleared, 0) << "never cleared";
        EXPECT_GE(cleared - offset, c.event && c.id != 3 && c.id != 7 ? 1 : CLEAR);
        EXPECT_EQ(firstRound(c.id, c.rule, cleared, true), -1) << "stays clear";
    }
    /* the rendition behind is the one named */
    EXPECT_EQ(alarmedProfiles[6], std::set<int>{1});
}

} // namespace
