/* hls.h - HLS master and media playlists.
 *
 * processHlsChannel() (handlers.h) drives an HLS channel through its round;
 * the two parsers are its steps and are exposed for the tests. */
#pragma once

#include "profiles.h"

#include <optional>

namespace livemon {

struct Engine;
struct channel;
struct profile;

/* Reads a master playlist into the channel's profiles (AddProfile per
 * variant and per alternative audio or subtitle rendition). A faulty line
 * ends the parse with code 2670 and its text on the channel. */
void parseMasterPlaylist(Engine &eng, const char *path, channel *ch);

/* Reads one media playlist into the profile of ch: chunk list, sequence,
 * stream type, encryption, key URI and IV, lengths, byte range. In normal
 * mode it answers the segment to fetch (the channel's chosen chunk, else the
 * second newest of a live list); it fetches nothing itself. A faulty line
 * ends the parse with code 2670 and its text on the profile, and nothing is
 * to be fetched. */
std::optional<ChunkChoice> parseMediaPlaylist(const Engine &eng, const char *path, channel *ch, profile *p,
                                              const char *url);

} // namespace livemon
