/* Round time and realtime decisions made after the channels ran. */
#include "capture.h"
#include "engine.h"
#include "engine_fixture.h"

#include <limits>
#include <optional>

using namespace livemon;

namespace {

// A channel that a case adds to the engine before the round is settled. Just the VOD case names
// the third field; the others take the live default.
struct ChannelSetup {
    int id;
    std::optional<float> chunklength; /* profile 0, absent: no profiles */
    StreamType streamtype = StreamType::Live;
};

} // namespace

TEST_F(EngineTest, SettleRoundTime)
{
    // One call of settleRoundTime: the engine state put in, the channels it looks at, and the
    // state and text it must leave. For example, 25 s chunks in mode 1 give a round time of 19 and
    // a message, while 6.9 gives 6 and no message.
    struct Case {
        const char *what;
        int configured, activeBefore, sleepBefore;
        // With several live channels, the first one that has a profile sets the time: channel 0
        // without profiles, channel 3 with 8.0 and channel 5 with 4.0 give 8.
        std::vector<ChannelSetup> chans;
        int sleepAfter, activeAfter;
        const char *message; /* on standard error; "" = nothing */
    } cases[] = {
        {"long chunks are clamped", 1, 0, 15, {{0, 25.0f}}, 19, 1, "Clamping round time down to 19! 25 is too much!\n"},
        {"short chunks give the minimum", 1, 1, 15, {{0, 1.5f}}, 2, 1,
         "Roundtime of 1 does not make sense. Setting it to 2.\n"},
        {"integer part of the chunk", 1, 1, 15, {{0, 6.9f}}, 6, 1, ""},
        {"first channel with a profile", 1, 1, 15, {{0, std::nullopt}, {3, 8.0f}, {5, 4.0f}}, 8, 1, ""},
        {"VOD anywhere falls back", 1, 1, 15, {{2, 4.0f}, {5, 10.0f, StreamType::Vod}}, 15, 0, ""},
        {"no channels keep realtime off", 1, 0, 15, {}, 15, 0, ""},
        {"no channels keep realtime on", 1, 1, 6, {}, 6, 1, ""},
        {"normal mode ignores chunks", 0, 0, 15, {{0, 25.0f}}, 15, 0, ""},
        {"no list parsed yet", 0, 0, 0, {}, 2, 0, "Roundtime of 0 does not make sense. Setting it to 2.\n"},
        {"realtime without profiles keeps the time", 1, 0, 9, {{1, std::nullopt}}, 9, 1, ""},
        /* Durations from a playlist that no int holds are clamped before any conversion. */
        {"huge chunks are clamped", 1, 1, 15, {{0, 1e12f}}, 19, 1,
         "Clamping round time down to 19! 2147483647 is too much!\n"},
        {"infinite chunks are clamped", 1, 1, 15, {{0, std::numeric_limits<float>::infinity()}}, 19, 1,
         "Clamping round time down to 19! 2147483647 is too much!\n"},
        {"NaN chunks are clamped", 1, 1, 15, {{0, std::numeric_limits<float>::quiet_NaN()}}, 19, 1,
         "Clamping round time down to 19! 2147483647 is too much!\n"},
        {"just above the clamp", 1, 1, 15, {{0, 19.99f}}, 19, 1, ""},
        {"hugely negative chunks give the minimum", 1, 1, 15, {{0, -1e12f}}, 2, 1,
         "Roundtime of -2147483648 does not make sense. Setting it to 2.\n"},
        /* Only mode 1 is realtime. */
        {"mode 2 is normal mode", 2, 2, 15, {{0, 25.0f}}, 15, 2, ""},
    };
    // The cases share one engine, so each writes all three inputs before the call and empties the
    // channel table after it.
    for (const auto &c : cases) {
        eng.realtimeConfigured = c.configured;
        eng.realtimeActive = c.activeBefore;
        eng.sleepTime = c.sleepBefore;
        for (const auto &s : c.chans) {
            channel *ch = addChannel(s.id);
            // Tests for presence, not for a value other than zero.
            if (s.chunklength) {
                profile *p = addProfile(ch, 0, 1, 2);
                p->chunklength = *s.chunklength;
                p->streamtype = s.streamtype;
            }
        }
        // The capture spans just the call, so the text compared below is the function's own.
        vrltest::captureStderr();
        settleRoundTime(eng);
        std::string err = vrltest::capturedStderr();
        EXPECT_EQ(eng.sleepTime, c.sleepAfter) << c.what;
        EXPECT_EQ(eng.realtimeActive, c.activeAfter) << c.what;
        EXPECT_EQ(err, c.message) << c.what;
        // Channels left over would be seen by the next case, and the first case that expects an
        // empty table follows one that adds channels 2 and 5.
        for (int id = 0; id < MAX_CHANNELS; id++)
            eng.channels[id].reset();
    }
}
