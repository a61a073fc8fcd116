/* profiles.h - profile rounds and chunk choice.
 *
 * A channel's manifest announces its profiles anew every round. A round
 * opens with newProfileRound(), the manifest parser hands every announced
 * profile to AddProfile(), and profileRoundComplete() drops what was not
 * announced and numbers the rest; profiles that stay keep their measurements.
 * All profiles of a channel fetch the chunk with the same sequence number
 * (chosenChunk) so one round's measurements refer to the same piece of the
 * stream: a parser picks it with chooseChunk(), its handler fetches it. */
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace livemon {

struct Engine;
struct channel;
struct profile;

void newProfileRound(channel *ch);
/* announced stays the caller's, except bootstrapB64 and metadataB64, which
 * move to the stored profile when taken over. Its confurl is normalised
 * (session id removed) in place. */
void AddProfile(Engine &eng, channel *ch, profile *announced);
void profileRoundComplete(channel *ch);
/* Marks the profiles whose chunks are stored and handed on (analyse). */
void selectAnalysedProfiles(channel *ch);
/* A chunk a parser chose for the profile to fetch, with the lengths the
 * fetch measures it against. */
struct ChunkChoice {
    std::string url;
    int64_t sequence;
    float targetlength;
    float chunklength;
};
/* Normal mode: picks the channel's chosen chunk from the profile's list, or
 * fallback, or the second newest entry, and makes it the channel's chosen
 * chunk and the profile's sequence; none when the list is empty. */
std::optional<ChunkChoice> chooseChunk(channel *ch, profile *p, int64_t fallback);
/* Downloads a chosen chunk for the profile (fetchChunk, no waiting). */
void fetchChoice(Engine &eng, profile *p, const ChunkChoice &choice);
/* chooseChunk() and fetchChoice() in one. */
void fetchChosenChunk(Engine &eng, channel *ch, profile *p, int64_t fallback);
/* Realtime mode: every chunk since the last round, oldest first, for every
 * analysed profile, stopping before the newest. */
void realtimeDownload(Engine &eng, channel *ch);
/* Seconds the live manifest kept its sequence number. */
void setManifestAge(profile *p);

} // namespace livemon
