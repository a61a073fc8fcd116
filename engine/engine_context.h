/* engine_context.h - everything one livemon process keeps between steps.
 *
 * livemonMain() makes one Engine on its stack and hands it down: the round
 * loop, the channel list, the format handlers, the transfers and the status
 * documents take what they need from it. Tests make their own to build the
 * state of the step they test.
 *
 * The channel table owns its records. Only the round loop takes the channel
 * list up, never while a handler holds a record, so a record the list drops
 * is freed at once. */
#pragma once

#include "channel.h"
#include "conformance.h"
#include "http.h"
#include "urls.h"

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <random>
#include <vector>

namespace livemon {

using ChannelPtr = std::unique_ptr<channel>;

struct Engine {
    int engineNo = 0;           /* from the command line */
    int roundcount = 0;         /* rounds started */
    int roundTime = 0;          /* seconds of the last round, waits included */
    int sleepTime = 0;          /* target round time; 0 until a list was parsed */
    int realtimeConfigured = 0; /* mode of the channel list */
    int realtimeActive = 0;     /* realtime in force for the current round */
    char userAgent[STR_USERAGENT] = "";
    char device[STR_DEVICE] = ""; /* interface for transfers; empty = any */
    ConformanceSettings conformance; /* from the channel list root */

    std::array<ChannelPtr, MAX_CHANNELS> channels;

    /* Whether a list was parsed since start-up (or since the list went
     * missing) and the crc it had. */
    bool listParsed = false;
    uint32_t listCrc = 0;
    std::mt19937 generations{std::random_device{}()};

    char lockPath[4096] = ""; /* where SIGUSR2 leaves the lock file */

    Transfers transfers;
    SessionIdPatterns sessionIds;
    /* Test seam: the wall clock live DASH templates count segments by, in
     * seconds since the epoch; empty = the system clock. */
    std::function<double()> wallClock;

    /* The one test of realtime mode: only the value 1 is realtime, any other
     * `mode` value is normal mode. */
    bool inRealtimeMode() const { return realtimeActive == 1; }
    /* The record in slot id, or none. */
    channel *channelAt(int id) const { return channels[static_cast<size_t>(id)].get(); }
    double wallNow() const
    {
        if (wallClock)
            return wallClock();
        return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
    }
};

/* Frees the record in slot id, if any. */
void dropChannelSlot(Engine &eng, int id);
/* The stored chunk of a profile in the engine's state directory. */
std::string storedChunkPath(const Engine &eng, const channel *ch, const profile *p);

} // namespace livemon
