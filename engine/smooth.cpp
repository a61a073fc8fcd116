/* smooth.cpp - the Smooth Streaming handler: manifest, chunk choice, chunk URL.
 *
 * A manifest lists, per stream (StreamIndex), its quality levels and its
 * chunks as c elements with a start time t and a duration d, either of which
 * may be left out when it follows from the previous chunk. The chunk URL is
 * the stream's Url template with the bit rate and the chunk's start time
 * filled in. */
#include "smooth.h"

#include "channel.h"
#include "channels.h"
#include "chunks.h"
#include "engine.h"
#include "engine_context.h"
#include "handlers.h"
#include "http.h"
#include "manifest.h"
#include "profilematch.h"
#include "profiles.h"
#include "status.h"
#include "urls.h"
#include "xmlmanifest.h"

#include "debug/print.h"
#include "engine_paths.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

namespace livemon {

namespace {

constexpr int SMOOTH_DESCRIPTION_MAX = 40; /* 39 characters */

// Keeps absurd times in a manifest from overflowing, which is undefined for signed integers. An
// overflow needs two operands of the same sign, so the sign of b tells which limit was passed.
int64_t saturatingAdd(int64_t a, int64_t b)
{
    int64_t sum;
    if (__builtin_add_overflow(a, b, &sum))
        return b > 0 ? INT64_MAX : INT64_MIN;
    return sum;
}

// A null pointer means the attribute is missing. The texts are not copied, so they are used only
// while the loaded manifest exists.
struct StreamAttrs {
    const char *type;
    const char *subtype;
    const char *url;
    const char *language;
};

// Width and height stay text because they are only printed. A bitrate of -1 stands for a missing
// attribute.
struct LevelAttrs {
    const char *fourcc;
    const char *width;
    const char *height;
    int bitrate;
};

/* Description and media type of a quality level, by its stream's type. */
MediaType describe(const StreamAttrs &s, const LevelAttrs &q, char *out)
{
    // The caller's buffer must hold this many bytes; snprintf cuts a longer text and still
    // terminates it.
    const size_t n = SMOOTH_DESCRIPTION_MAX;
    out[0] = '\0';
    if (!s.type)
        return MediaType::Unknown;
    // The comparison respects case, so a type spelled "Video" ends as Unknown with an empty
    // description.
    if (std::strcmp(s.type, "video") == 0) {
        // The stream's subtype goes before the level's FourCC. With no subtype, FourCC H264 and
        // 1280 by 720, the text is "1280x720 - H264"; with no codec at all, 2962000 gives "Video
        // 2962 kbps". AddProfile() compares this text, so changing its form makes stored profiles
        // look new.
        const char *codec = s.subtype ? s.subtype : q.fourcc;
        if (!codec)
            std::snprintf(out, n, "Video %d kbps", q.bitrate / 1000);
        else if (q.width && q.height)
            std::snprintf(out, n, "%sx%s - %s", q.width, q.height, codec);
        else
            std::snprintf(out, n, "%s", codec);
        return MediaType::Video;
    }
    if (std::strcmp(s.type, "audio") == 0) {
        if (s.language && q.fourcc)
            std::snprintf(out, n, "%s - %s", s.language, q.fourcc);
        else if (s.subtype)
            std::snprintf(out, n, "%s", s.subtype);
        else
            std::snprintf(out, n, "Audio %d kbps", q.bitrate / 1000);
        return MediaType::Audio;
    }
    if (std::strcmp(s.type, "text") == 0) {
        if (!s.subtype) {
            std::snprintf(out, n, "text %d kbps", q.bitrate / 1000);
            return SMOOTH_MEDIA_OTHER_TEXT;
        }
        // Only CAPT counts as subtitles with media type Text; other subtypes are named as they
        // stand and kept apart.
        if (std::strcmp(s.subtype, "CAPT") != 0) {
            std::snprintf(out, n, "%s", s.subtype);
            return SMOOTH_MEDIA_OTHER_TEXT;
        }
        if (s.language)
            std::snprintf(out, n, "Subtitle %s", s.language);
        else
            std::snprintf(out, n, "Subtitle");
        return MediaType::Text;
    }
    return MediaType::Unknown;
}

/* encryption of every profile: none announced, PlayReady-style header, or
 * something unrecognised. */
Encryption manifestEncryption(mxml_node_t *top)
{
    mxml_node_t *protection = xmlFirstBelow(top, "Protection");
    if (!protection)
        return Encryption::Other;
    mxml_node_t *header = xmlFirstBelow(protection, "ProtectionHeader");
    if (header && xmlHasAttr(header, "SystemID") && !xmlFirstWord(header).empty())
        return Encryption::Aes128;
    // updateProfile() does not copy Unread, so with an unrecognised header a stored profile keeps
    // the encryption it had.
    return Encryption::Unread;
}

// The two flags tell a missing attribute from one that is really 0; start is worked out by
// readChunks().
struct Chunk {
    bool hasT;
    bool hasD;
    int64_t t;
    int64_t d;
    int64_t start;
};

/* The stream's chunks with their start times; an error text, or none. */
const char *readChunks(mxml_node_t *stream, std::vector<Chunk> &chunks)
{
    // Carries the end of one chunk to the next, which may leave out its own start: t 100 with d 20
    // ends at 120, so a following chunk with only d 20 starts at 120 and ends at 140.
    int64_t previousEnd = 0;
    for (mxml_node_t *c = xmlFirstBelow(stream, "c"); c; c = xmlNextBelow(c, stream, "c")) {
        const char *t = xmlAttr(c, "t");
        const char *d = xmlAttr(c, "d");
        if (!t && !d)
            return SMOOTH_TXT_NO_DURATION;
        Chunk k{t != nullptr, d != nullptr, t ? manifestDecimal(t) : 0, d ? manifestDecimal(d) : 0, 0};
        if (k.hasT && k.hasD) {
            k.start = k.t;
            previousEnd = saturatingAdd(k.t, k.d);
        } else if (k.hasD) {
            k.start = previousEnd;
            previousEnd = saturatingAdd(previousEnd, k.d);
        } else {
            k.start = previousEnd;
            previousEnd = k.t;
        }
        chunks.push_back(k);
    }
    // An empty list is an error, and chooseChunk() depends on that: its count - 1 would wrap
    // around on an empty vector.
    return chunks.empty() ? SMOOTH_TXT_NO_CHUNKS : nullptr;
}

// chosen and last are indexes into the chunk list, while chunknr counts from 1, with 0 for a
// choice that is not part of an on-demand walk.
struct Choice {
    size_t chosen;
    size_t last; /* the last chunk looked at */
    int chunknr;
};

/* Live: the second newest chunk. On demand: one chunk further than last
 * round (chunknr counts), back to the start once the list is passed. */
Choice chooseChunk(const std::vector<Chunk> &chunks, StreamType streamtype, int remembered, int k)
{
    size_t count = chunks.size();
    // A remembered number outside 0 to count - 1 falls through to the choice below, which resets
    // chunknr to 0. In a list of five, a remembered 4 still gives chunk number 5, and a remembered
    // 5 ends the walk.
    if (streamtype == StreamType::Vod && remembered >= 0 && static_cast<size_t>(remembered) < count) {
        size_t n = static_cast<size_t>(remembered) + 1;
        report4("Found VOD chunk %d for profile %d\n", static_cast<int>(n), k);
        // The chosen chunk trails the last one by one place, except at the start: n 1 and 2 both
        // choose index 0, and n 3 chooses index 1 with index 2 as last.
        return Choice{n == 1 ? 0 : n - 2, n - 1, static_cast<int>(n)};
    }
    return Choice{count >= 2 ? count - 2 : 0, count - 1, 0};
}

/* Fails the parse with a content error on the channel. */
int fail(channel *ch, const char *text)
{
    setChannelError(ch, OTT_ERR_CONTENT, text);
    return 1;
}

} // namespace

// Announces the quality levels one by one through AddProfile() between newProfileRound() and
// profileRoundComplete(). A failure returns before the round is completed, so no stored profile is
// removed, though levels handled before the failure have already been announced.
int parseSmoothManifest(Engine &eng, const char *path, channel *ch)
{
    ASSERT(path != nullptr && ch != nullptr);
    std::string baseDir = urlBaseDir(channelUrl(ch));
    newProfileRound(ch);

    ManifestXml xml;
    if (!xml.load(path))
        return fail(ch, SMOOTH_TXT_MALFORMED);
    mxml_node_t *top = xml.top();
    mxml_node_t *media = xmlFirstBelow(top, "SmoothStreamingMedia");
    mxml_node_t *firstLevel = xmlFirstBelow(top, "QualityLevel");
    if (!media || !firstLevel)
        return fail(ch, SMOOTH_TXT_MALFORMED);

    const char *isLive = xmlAttr(media, "IsLive");
    // Only the first letter counts, so "true" and "TRUE" are both live; a missing attribute means
    // on demand.
    StreamType streamtype = isLive && (isLive[0] == 't' || isLive[0] == 'T') ? StreamType::Live : StreamType::Vod;
    const char *scaleText = xmlAttr(media, "TimeScale");
    int64_t timescale = scaleText ? manifestDecimal(scaleText) : SMOOTH_DEFAULT_TIMESCALE;
    if (timescale <= 0)
        timescale = SMOOTH_DEFAULT_TIMESCALE; /* no division by zero */
    Encryption encryption = manifestEncryption(top);

    int k = 0;
    for (mxml_node_t *level = firstLevel; level; level = xmlNextBelow(level, top, "QualityLevel"), k++) {
        // The attributes and the chunks belong to the level's parent, so levels of one stream read
        // the same chunk list.
        mxml_node_t *stream = mxmlGetParent(level);
        StreamAttrs s{xmlAttr(stream, "Type"), xmlAttr(stream, "Subtype"), xmlAttr(stream, "Url"),
                      xmlAttr(stream, "Language")};
        const char *bitrate = xmlAttr(level, "Bitrate");
        const char *width = xmlAttr(level, "Width");
        const char *height = xmlAttr(level, "Height");
        LevelAttrs q{xmlAttr(level, "FourCC"), width ? width : xmlAttr(level, "MaxWidth"),
                     height ? height : xmlAttr(level, "MaxHeight"), bitrate ? manifestInt(bitrate) : -1};
        if (!s.url) {
            report2("Quality level %d has no URL template, skipped\n", k);
            // A level without a template could not be given a chunk URL; the other levels are
            // still announced, and k counts this one too.
            continue;
        }

        // Starts with fields zeroed or at their defaults, because updateProfile() takes zero and
        // empty as not announced.
        profile a{};
        char description[SMOOTH_DESCRIPTION_MAX];
        a.mediatype = describe(s, q, description);
        setText(a.description, STR_DESCRIPTION, description);
        a.bitrate = q.bitrate;
        a.encryption = encryption;
        a.streamtype = streamtype;
        std::string url = smoothUrlTemplate(baseDir, s.url);
        setString(&a.url, url.c_str());
        // confurl is what AddProfile() compares and strips of a session id, while url keeps the
        // template for smoothChunkUrl().
        setString(&a.confurl, url.c_str());

        std::vector<Chunk> chunks;
        if (const char *error = readChunks(stream, chunks))
            return fail(ch, error);
        // The lookup is given a, so its bitrate, description and URLs have to be filled in before
        // this.
        Choice c = chooseChunk(chunks, streamtype, rememberedChunkNr(eng.sessionIds, ch, &a), k);
        const Chunk &chosen = chunks[c.chosen];
        const Chunk &last = chunks[c.last];
        a.chunknr = c.chunknr;
        // The sequence of a Smooth profile is the chunk's start time in time scale units, which
        // later goes into the chunk URL.
        a.sequence = chosen.start;
        report3("%s - %d - %s\n", a.url.c_str(), a.bitrate, description);

        double seconds;
        if (chosen.hasD) {
            // With the default time scale, a duration of 20000000 gives 2 seconds.
            seconds = static_cast<double>(chosen.d) / static_cast<double>(timescale);
        } else if (chosen.hasT && last.hasT) {
            // Without a duration, the distance between the two start times stands in for it. For a
            // live list of two or more chunks, last is the chunk right after the chosen one.
            // Subtracting as doubles avoids integer overflow.
            seconds = (static_cast<double>(last.t) - static_cast<double>(chosen.t)) / static_cast<double>(timescale);
        } else {
            return fail(ch, SMOOTH_TXT_NO_TIME);
        }
        a.targetlength = a.chunklength = manifestSeconds(seconds);

        AddProfile(eng, ch, &a);
        /* The round copies only non-zero values, but a walk that passed the
         * end must start again at chunk 1, and a chunk may start at 0. */
        if (profile *stored = findStoredProfile(eng.sessionIds, ch, &a)) {
            stored->chunknr = c.chunknr;
            stored->sequence = a.sequence;
        }
    }

    // Reached only when no level failed, so profiles are dropped only on the strength of a
    // manifest read to its end.
    profileRoundComplete(ch);
    return 0;
}

// On failure url is emptied, so a caller's earlier text does not survive.
bool smoothChunkUrl(const profile *p, std::string &url)
{
    ASSERT(p != nullptr);
    std::optional<std::string> filled = smoothChunkFromTemplate(p->url, p->bitrate, p->sequence);
    url = filled.value_or("");
    return filled.has_value();
}

std::optional<std::string> buildSmoothChunkUrl(const profile *p)
{
    std::string url;
    if (!smoothChunkUrl(p, url)) {
        std::fputs("Error, CustomAttributes not supported!", stdout);
        return std::nullopt;
    }
    return url;
}

HandlerResult processSmoothChannel(Engine &eng, channel *ch)
{
    ASSERT(ch != nullptr);
    // Uses the same path format as the call below, and the two have to stay equal for the parser
    // to read this round's manifest.
    std::string manifest = vrl_pathf(PATH_OTT_CH_XML_FMT, eng.engineNo, ch->id);
    if (startChannelRound(eng, ch, PATH_OTT_CH_XML_FMT, MANIFEST_TIMEOUT, true)) {
        // A failed parse does not end the round: the alarm is set and the loop goes on with the
        // profiles still stored.
        parseSmoothManifest(eng, manifest.c_str(), ch);
        for (int i = 0; i < MAX_PROFILES; i++) {
            profile *p = ch->profiles[i].get();
            if (!p)
                continue;
            // Asked again before each profile, so a changed channel list is noticed between
            // downloads. This return skips the idle status below.
            if (channelListChanged(eng))
                return HandlerResult::ListReloaded;
            startProfileStep(eng, ch, i);
            // Without a URL only the download is left out; the sequence age is still brought up to
            // date.
            if (std::optional<std::string> url = buildSmoothChunkUrl(p))
                fetchChunk(eng, p, url->c_str(), 0, p->targetlength, p->chunklength);
            setManifestAge(p);
        }
    }
    // Also runs when the round could not be started, so the status document does not stay marked
    // active.
    writeStatus(eng, ch, STATUS_IDLE);
    return HandlerResult::Continue;
}

} // namespace livemon
