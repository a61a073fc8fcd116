/* smooth.h - the Smooth Streaming handler.
 *
 * Once a round the handler fetches the channel's SmoothStreamingMedia
 * manifest, announces every QualityLevel as a profile, picks each profile's
 * chunk from its stream's chunk list (c elements), builds its URL from the
 * stream's URL template and then downloads it. Live presentations are
 * followed one chunk behind the newest; on-demand ones are walked chunk by
 * chunk over the rounds. */
#pragma once

#include "channel.h"

#include <optional>
#include <string>

namespace livemon {

struct Engine;
struct channel;
struct profile;

/* Media type of a text stream that is not closed captions. */
inline constexpr MediaType SMOOTH_MEDIA_OTHER_TEXT = MediaType::OtherText;
/* Time scale of a manifest that names none (100 ns units). */
inline constexpr long long SMOOTH_DEFAULT_TIMESCALE = 10000000;

inline constexpr const char *SMOOTH_TXT_MALFORMED = "Malformed manifest";
inline constexpr const char *SMOOTH_TXT_NO_DURATION = "Missing duration in manifest";
inline constexpr const char *SMOOTH_TXT_NO_CHUNKS = "Missing chunks in manifest";
inline constexpr const char *SMOOTH_TXT_NO_TIME = "Missing duration and/or time in manifest";


/* Announces the manifest's QualityLevels as the channel's profiles for this
 * round. 0 on success, 1 on failure (the channel's alarm says why; the
 * round is then left open and the profiles keep their earlier values). */
int parseSmoothManifest(Engine &eng, const char *path, channel *ch);

/* The chunk URL of the profile's template with {bitrate} and {start time}
 * filled in; false when the template asks for {CustomAttributes}. */
bool smoothChunkUrl(const profile *p, std::string &url);

/* The chunk URL the handler fetches for the profile; none (and a message on
 * standard output) when the template asks for {CustomAttributes}. */
std::optional<std::string> buildSmoothChunkUrl(const profile *p);

} // namespace livemon
