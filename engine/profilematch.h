/* profilematch.h - finding the stored profile a manifest announces again.
 *
 * The profile rounds identify a profile by bitrate, description and
 * session-free announced URL, and keep the profiles sorted by bitrate, so a
 * profile's slot says nothing about its place in the manifest. Parsers that
 * walk on-demand chunks over the rounds look the profile up this way to
 * continue where it stopped. */
#pragma once

namespace livemon {

struct SessionIdPatterns;
struct channel;
struct profile;

/* The profile of the channel that the announcement names, or none. */
profile *findStoredProfile(const SessionIdPatterns &ids, channel *ch, const profile *announced);

/* chunknr of that profile; 0 when the announcement is new. */
int rememberedChunkNr(const SessionIdPatterns &ids, channel *ch, const profile *announced);

} // namespace livemon
