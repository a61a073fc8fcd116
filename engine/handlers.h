/* handlers.h - the format handlers and manifest tests of the engine.
 *
 * processChannel() detects a channel's manifest type and calls the handler
 * of that type. A handler runs one round of the channel in one direction:
 * top manifest, parse (which only says what to fetch), then per profile the
 * fetch and the status document. It asks before each profile whether the
 * channel list changed (channelListChanged, which changes nothing); if so
 * it stops at once and answers ListReloaded, and the round loop takes the
 * list up and ends its pass over the channels. A handler never changes the
 * channel table, so its record lives as long as it runs. Anything else, a
 * failed manifest transfer included, answers Continue: one channel's
 * trouble never keeps the later channels out of the round. */
#pragma once

#include <iosfwd>

namespace livemon {

struct Engine;
struct channel;

enum class HandlerResult {
    Continue,     /* the round goes on with the next channel */
    ListReloaded, /* the channel list changed under the handler: take it up, end the pass */
};
/* The result's name, for test output. */
void PrintTo(HandlerResult result, std::ostream *os);

HandlerResult processHlsChannel(Engine &eng, channel *ch);
HandlerResult processSmoothChannel(Engine &eng, channel *ch);
HandlerResult processHdsChannel(Engine &eng, channel *ch);
HandlerResult processRtmpChannel(Engine &eng, channel *ch);
HandlerResult processDashChannel(Engine &eng, channel *ch);

/* Manifest tests on a fetched file; nonzero on a match. */
int isHlsManifest(const char *path);
int isSmoothManifest(const char *path);
int isHdsManifest(const char *path);
int isDashManifest(const char *path);

} // namespace livemon
