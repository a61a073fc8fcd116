/* engine_context.h - everything one livemon process keeps between steps.
 *
 * livemonMain() makes one Engine on its stack and hands it down: the round
 * loop, the channel list, the format handlers, the transfers and the status
 * documents take what they need from it. Tests make their own to build the
 * state of the step they test.
 *
 * The channel table owns its records. A list reload never frees a record:
 * what it drops from the table waits in `released` until the round loop
 * releases it after the handler that may still hold it has returned. */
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
    /* Records a reload took out of the table, kept alive for the handler
     * that may still use one; releaseDroppedChannels() frees them. */
    std::vector<ChannelPtr> released;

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

/* Takes the record in slot id out of the table into `released`. */
void dropChannelSlot(Engine &eng, int id);
/* Frees what reloads dropped; called by the round loop between handlers. */
void releaseDroppedChannels(Engine &eng);
/* The stored chunk of a profile in the engine's state directory. */
std::string storedChunkPath(const Engine &eng, const channel *ch, const profile *p);

} // namespace livemon
