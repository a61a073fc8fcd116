/* manifest.h - the top manifest of a channel's round.
 *
 * Every format handler starts its round the same way: the status document
 * shows the round started, the channel's error is cleared, and the channel
 * URL is fetched into the channel's manifest work file. */
#pragma once

namespace livemon {

struct Engine;
struct channel;

/* Starts the channel's round and fetches its manifest into the work file
 * named by bodyFmt (engine number, channel id). With followRedirects the
 * channel URL becomes the URL after redirections. Records manifestSize;
 * true when the manifest came with content (the channel's error tells why
 * not). */
bool startChannelRound(Engine &eng, channel *ch, const char *bodyFmt, int timeout, bool followRedirects);

/* Starts the step of the profile in the given slot: the status document
 * shows it active, and its error and last measurements are cleared. */
void startProfileStep(Engine &eng, channel *ch, int slot);

} // namespace livemon
