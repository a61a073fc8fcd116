/* engine.h - livemon start-up, round loop and per-channel step.
 *
 * One process serves one engine number: it polls its channels in timed
 * rounds for ever and keeps everything it produces in its state directory.
 * One round runs in one direction, on the Engine that livemonMain() keeps:
 * channel list -> each channel (type detection, format handler: parse,
 * choose, fetch; post-processing) -> round time -> wait -> status documents.
 * The round loop owns the decisions and the channel table: a handler that
 * sees the channel list changed answers ListReloaded, the loop takes the
 * list up right after it and ends its pass over the channels. The wait
 * takes up a changed list in one-second steps. */
#pragma once

#include "handlers.h"

namespace livemon {

struct Engine;
struct channel;

inline constexpr const char *LIVEMON_VERSION = "5.1.0-5";
inline constexpr int MIN_ROUND_TIME = 2;
inline constexpr int MAX_REALTIME_ROUND_TIME = 19;
inline constexpr int MANIFEST_TIMEOUT = 20; /* seconds */

/* The whole program: command line, start-up, rounds for ever. Returns only
 * on a command-line error, --version or a state directory it cannot make. */
int livemonMain(int argc, char **argv);

/* Runs the channel's round through its handler (handlers.h) and
 * post-processes its chunks; ListReloaded ends the round's pass over the
 * channels. Leaves the channel table as it is. */
HandlerResult processChannel(Engine &eng, channel *ch);
/* The round's step for slot id: processChannel for its record, if any,
 * then, on ListReloaded, the take-up of the channel list. */
HandlerResult runChannel(Engine &eng, int id);
/* Fetches the channel's manifest and sets its type from the content;
 * RTMP channels (declared by the list) are not probed. */
void detectChannelType(Engine &eng, int id);

/* Removes the state directory, frees every channel record, deletes the
 * lock file. */
void clearEngineState(Engine &eng);
/* Creates the state directory: 0 when it is there afterwards, else the
 * system error number (errno) of the failure. */
int makeStateDir(const Engine &eng);
/* Switches to the engine's own user and group; problems go to the system log. */
void dropPrivileges();

/* One round: channels, round time, wait, status documents. */
void runRound(Engine &eng);
/* Decides realtime mode and the round time after the channels ran. */
void settleRoundTime(Engine &eng);

} // namespace livemon
