/* status.h - the status document of a channel.
 *
 * Everything the engine measures reaches the rest of the device through one
 * document per channel, built anew from the records at every step. */
#pragma once

namespace livemon {

struct Engine;
struct channel;

/* Active profile argument of writeStatus(). */
inline constexpr int STATUS_ROUND_STARTED = -2;
inline constexpr int STATUS_IDLE = -1;

/* Builds and saves the channel's status document; active is a profile slot,
 * STATUS_ROUND_STARTED or STATUS_IDLE. */
void writeStatus(Engine &eng, channel *ch, int active);

} // namespace livemon
