/* hls.cpp - the HTTP Live Streaming handler.
 *
 * One round of an HLS channel: fetch the master playlist, announce its
 * variants and renditions as profiles, then per profile fetch its media
 * playlist, whose parse keeps the recent segments in the chunk list and
 * answers the chosen segment, and fetch that segment. The parsers never
 * fetch. Playlists are read line by line with plain text matching; tags
 * not handled here are reported and skipped.
 *
 * In a live playlist the second newest segment is taken (the newest may
 * still be growing on the server); a VOD playlist is walked one segment per
 * round through `chunknr`. */
#include "hls.h"

#include "channel.h"
#include "channels.h"
#include "chunks.h"
#include "conformance.h"
#include "engine_context.h"
#include "handlers.h"
#include "http.h"
#include "manifest.h"
#include "profiles.h"
#include "status.h"

#include "debug/print.h"
#include "engine_paths.h"
#include "file/unique_file.h"

#include <algorithm>
#include <cctype>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace livemon {

namespace {

constexpr int HLS_LINE_MAX = 20480;
constexpr int HLS_URI_MAX = 1024;
constexpr int HLS_CHUNKLIST_CAPACITY = 10;
constexpr int HLS_FETCH_TIMEOUT = 20;
constexpr int HLS_IV_TEXT = 34; /* "0x" + 32 hex digits */

constexpr const char *TXT_MASTER_NO_EXTM3U = "Master manifest missing #EXTM3U";
constexpr const char *TXT_MASTER_URI_OPEN = "Master manifest line URI tag not closed";
constexpr const char *TXT_MASTER_NO_NAME = "Master manifest line missing NAME tag";
constexpr const char *TXT_MASTER_NAME_OPEN = "Master manifest line NAME tag not closed";
constexpr const char *TXT_MASTER_NO_BANDWIDTH = "Master manifest line missing BANDWIDTH tag";
constexpr const char *TXT_MASTER_NO_PLAYLIST = "Master manifest line missing profile playlist";
constexpr const char *TXT_MASTER_NO_STREAMINF = "Master manifest line missing #EXT-X-STREAM-INF:";
constexpr const char *TXT_MEDIA_NO_EXTM3U = "Manifest does not start with #EXTM3U";
constexpr const char *TXT_MEDIA_NO_KEY_URI = "Manifest is missing required URI attribute for encryption key";
constexpr const char *TXT_MEDIA_TWO_VERSIONS = "Manifest contains more than one #EXT-X-VERSION tag";
constexpr const char *TXT_MEDIA_WHITESPACE = "Line starting with whitespace is not legal in manifest";
constexpr const char *TXT_MEDIA_TOO_LONG = "Chunk duration longer than target duration";
constexpr const char *TXT_MEDIA_NO_URLS = "Manifest has no URLs";
constexpr const char *SINGLE_VARIANT_DESCRIPTION = "Media playlist";

/* Lines of at most HLS_LINE_MAX - 1 bytes; a longer line comes in pieces. */
class LineReader {
public:
    explicit LineReader(FILE *f) : f_(f), buf_(HLS_LINE_MAX) {}
    char *next()
    {
        if (!std::fgets(buf_.data(), HLS_LINE_MAX, f_))
            return nullptr;
        count_++;
        return buf_.data();
    }
    int count() const { return count_; }

private:
    FILE *f_;
    std::vector<char> buf_;
    int count_ = 0;
};

bool startsWith(const char *s, const char *prefix)
{
    return std::strncmp(s, prefix, std::strlen(prefix)) == 0;
}

/* Copies [from, to) into a string of at most max - 1 characters. */
std::string cut(const char *from, const char *to, size_t max)
{
    size_t n = static_cast<size_t>(to - from);
    return std::string(from, n < max ? n : max - 1);
}

/* The quoted value after key (key includes the opening quote: URI=").
 * found: key present; closed: a closing quote follows. */
struct Quoted {
    bool found = false;
    bool closed = false;
    std::string value;
};

Quoted quotedValue(const char *line, const char *key, size_t max)
{
    Quoted q;
    const char *start = std::strstr(line, key);
    if (!start)
        return q;
    q.found = true;
    start += std::strlen(key);
    const char *end = std::strchr(start, '"');
    if (!end)
        return q;
    q.closed = true;
    q.value = cut(start, end, max);
    return q;
}

/* The text after key up to the next comma, or the rest of the line. */
std::string valueToComma(const char *line, const char *key)
{
    const char *start = std::strstr(line, key) + std::strlen(key);
    const char *end = std::strchr(start, ',');
    return end ? std::string(start, end) : std::string(start);
}

/* ---- master playlist ---- */

/* The profile a master playlist line announces. */
struct Announced {
    std::string uri;
    std::string description;
    int bitrate = 0;
    MediaType mediatype = MediaType::Unknown;
};

void announce(Engine &eng, channel *ch, const Announced &a)
{
    profile announced{};
    setString(&announced.url, a.uri.c_str());
    setString(&announced.confurl, a.uri.c_str());
    setText(announced.description, STR_DESCRIPTION, a.description.c_str());
    announced.bitrate = a.bitrate;
    announced.mediatype = a.mediatype;
    AddProfile(eng, ch, &announced);
}

/* #EXT-X-MEDIA: an alternative rendition with a playlist of its own.
 * Returns an error text, or none; *use is set when a profile results. */
const char *parseMediaTag(const char *line, const std::string &base, Announced &a, bool *use)
{
    *use = false;
    Quoted uri = quotedValue(line, "URI=\"", HLS_URI_MAX);
    if (!uri.found)
        return nullptr; /* a rendition inside the main stream */
    if (!uri.closed)
        return TXT_MASTER_URI_OPEN;
    a.uri = resolveUrl(base.c_str(), uri.value.c_str());
    Quoted name = quotedValue(line, "NAME=\"", STR_DESCRIPTION);
    if (!name.found)
        return TXT_MASTER_NO_NAME;
    if (!name.closed)
        return TXT_MASTER_NAME_OPEN;
    report4("X-MEDIA:");
    char description[64];
    if (std::strstr(line, "TYPE=SUBTITLES")) {
        report4("TYPE=SUBTITLES\n");
        std::snprintf(description, sizeof description, "Subtitle: %s", name.value.c_str());
        a.mediatype = MediaType::Text;
    } else if (std::strstr(line, "TYPE=AUDIO")) {
        report4("TYPE=AUDIO\n");
        std::snprintf(description, sizeof description, "Alt. Audio: %s", name.value.c_str());
        a.mediatype = MediaType::Audio;
    } else {
        report4("TYPE=OTHER\n");
        return nullptr;
    }
    a.description = description;
    a.bitrate = 0;
    *use = true;
    return nullptr;
}

/* #EXT-X-STREAM-INF: a variant; its playlist URI is on the next line of
 * two or more characters. */
const char *parseStreamInf(const char *line, LineReader &lines, const std::string &base, Announced &a)
{
    const char *bw = std::strstr(line, "BANDWIDTH=");
    if (!bw)
        return TXT_MASTER_NO_BANDWIDTH;
    int bandwidth = std::atoi(bw + std::strlen("BANDWIDTH="));
    char kbps[32];
    std::snprintf(kbps, sizeof kbps, "%d kbps", bandwidth / 1000);
    if (std::strstr(line, "RESOLUTION=")) {
        a.mediatype = MediaType::Variant;
        a.description = valueToComma(line, "RESOLUTION=");
    } else {
        report2("No resolution detected\n");
        Quoted codecs = quotedValue(line, "CODECS=\"", HLS_LINE_MAX);
        if (codecs.closed) {
            a.description = codecs.value;
        } else {
            if (codecs.found)
                report2("CODECS tag was not closed\n");
            a.description = kbps;
        }
    }
    char *next;
    while ((next = lines.next()) != nullptr) {
        trimRight(next);
        if (std::strlen(next) >= 2)
            break;
    }
    if (!next)
        return TXT_MASTER_NO_PLAYLIST;
    a.uri = resolveUrl(base.c_str(), next);
    a.bitrate = bandwidth;
    if (a.mediatype == MediaType::Unknown)
        a.mediatype = MediaType::Variant;
    return nullptr;
}

/* ---- media playlist ---- */

/* Sequence arithmetic wraps instead of overflowing: a playlist may announce
 * any number as its media sequence. */
int64_t sequenceAt(int64_t first, int64_t offset)
{
    return static_cast<int64_t>(static_cast<uint64_t>(first) + static_cast<uint64_t>(offset));
}

struct MediaParse {
    int uriCount = 0;
    char latest[HLS_URI_MAX] = "";
    char previous[HLS_URI_MAX] = "";
    float lastExtinf = 0;
    float extinfBefore = 0;
    float durLatest = 0;
    float durPrevious = 0;
    float target = 0;
    StreamType playlistType = StreamType::Unknown;
    bool versionSeen = false;
    /* 64 bits: byte ranges of large files pass 2 GB. */
    long long rangeLength = 0;
    long long rangeOffset = 0;
    bool vodFound = false;
    std::string base;
};

/* The line without its line end, cut to at most max - 1 characters. */
void copyLine(char *to, const char *line, size_t max)
{
    size_t n = std::strcspn(line, "\r\n");
    if (n >= max)
        n = max - 1;
    std::memcpy(to, line, n);
    to[n] = '\0';
}

/* The value of the attribute `name` in an attribute list (NAME=value,...)
 * ending at end: matched by name at the start of an attribute, never inside
 * a quoted value such as a key URI holding "IV". */
const char *attributeValue(const char *attrs, const char *end, const char *name)
{
    const size_t n = std::strlen(name);
    bool quoted = false;
    bool atStart = true;
    for (const char *c = attrs; c < end; c++) {
        if (quoted) {
            quoted = *c != '"';
            continue;
        }
        if (atStart && static_cast<size_t>(end - c) > n && std::strncmp(c, name, n) == 0 && c[n] == '=')
            return c + n + 1;
        atStart = *c == ',' || (atStart && *c == ' ');
        quoted = *c == '"';
    }
    return nullptr;
}

/* #EXT-X-KEY: AES-128 key URI and IV. An error text, or none. */
const char *parseKeyTag(const char *attrs, profile *p, const MediaParse &m)
{
    if (!std::strstr(attrs, "AES-128")) {
        p->encryption = Encryption::Other;
        return nullptr;
    }
    p->encryption = Encryption::Aes128;
    const char *uri = std::strstr(attrs, "URI");
    if (!uri)
        return TXT_MEDIA_NO_KEY_URI;
    /* The value starts past URI=" and never reaches beyond the line. */
    const char *lineEnd = attrs + std::strcspn(attrs, "\r\n");
    const char *start = uri + 5 <= lineEnd ? uri + 5 : lineEnd;
    const char *end = static_cast<const char *>(std::memchr(start, '"', static_cast<size_t>(lineEnd - start)));
    std::string keyUri = cut(start, end ? end : lineEnd, HLS_URI_MAX);
    setString(&p->keyurl, resolveUrl(m.base.c_str(), keyUri.c_str()).c_str());
    /* A key without IV uses the sequence number, also when an earlier key
     * of the playlist had one. */
    if (const char *ivStart = attributeValue(attrs, lineEnd, "IV")) {
        const char *comma = static_cast<const char *>(std::memchr(ivStart, ',', static_cast<size_t>(lineEnd - ivStart)));
        const char *ivEnd = comma ? comma : ivStart + std::min<ptrdiff_t>(HLS_IV_TEXT, lineEnd - ivStart);
        setString(&p->iv, std::string(ivStart, ivEnd).c_str());
    } else {
        setString(&p->iv, nullptr);
    }
    report4("Key: %s\nIV: %s\n", p->keyurl.c_str(), p->iv ? p->iv->c_str() : "(null)");
    return nullptr;
}

/* A segment URI line. */
void takeSegment(const char *line, profile *p, MediaParse &m)
{
    if (m.vodFound)
        return;
    m.uriCount++;
    std::memcpy(m.previous, m.latest, sizeof m.previous);
    copyLine(m.latest, line, sizeof m.latest);
    m.durPrevious = m.durLatest;
    m.durLatest = m.lastExtinf;
    std::string url = resolveUrl(m.base.c_str(), m.latest);
    chunkListAdd(p->chunklist.get(), url.c_str(), sequenceAt(p->sequence, m.uriCount - 1));
    report4("found chunk %d... We are looking for %d\n", m.uriCount, p->chunknr + 1);
    if (p->streamtype == StreamType::Vod && m.uriCount == p->chunknr + 1) {
        report4("Found VOD chunk %d\n", m.uriCount);
        p->chunknr = m.uriCount;
        m.vodFound = true;
    }
}

/* One line of a media playlist; an error text, or none. */
const char *parseMediaLine(char *line, int number, profile *p, MediaParse &m)
{
    if (number == 1)
        return startsWith(line, "#EXTM3U") ? nullptr : TXT_MEDIA_NO_EXTM3U;
    if (line[0] == '#' && !startsWith(line, "#EXT"))
        return nullptr; /* comment */
    if (startsWith(line, "#EXTINF:")) {
        char title[30];
        m.extinfBefore = m.lastExtinf;
        std::sscanf(line + std::strlen("#EXTINF:"), "%f,%29s", &m.lastExtinf, title);
    } else if (startsWith(line, "#EXT-X-TARGETDURATION:")) {
        m.target = std::strtof(line + std::strlen("#EXT-X-TARGETDURATION:"), nullptr);
    } else if (startsWith(line, "#EXT-X-MEDIA-SEQUENCE:")) {
        p->sequence = std::strtoll(line + std::strlen("#EXT-X-MEDIA-SEQUENCE:"), nullptr, 10);
    } else if (startsWith(line, "#EXT-X-BYTERANGE:")) {
        const char *value = line + std::strlen("#EXT-X-BYTERANGE:");
        if (std::strchr(value, '@')) {
            std::sscanf(value, "%lld@%lld", &m.rangeLength, &m.rangeOffset);
        } else {
            if (__builtin_add_overflow(m.rangeOffset, m.rangeLength, &m.rangeOffset))
                m.rangeOffset = LLONG_MAX;
            m.rangeLength = std::strtoll(value, nullptr, 10);
        }
    } else if (startsWith(line, "#EXT-X-KEY:")) {
        return parseKeyTag(line + std::strlen("#EXT-X-KEY:"), p, m);
    } else if (startsWith(line, "#EXT-X-PLAYLIST-TYPE:")) {
        const char *value = line + std::strlen("#EXT-X-PLAYLIST-TYPE:");
        if (startsWith(value, "EVENT"))
            m.playlistType = StreamType::Live;
        else if (startsWith(value, "VOD"))
            m.playlistType = StreamType::Vod;
    } else if (startsWith(line, "#EXT-X-ENDLIST")) {
        report4("Found X-ENDLIST, streamtype is VOD\n");
        m.playlistType = StreamType::Vod;
    } else if (startsWith(line, "#EXT-X-VERSION:")) {
        if (m.versionSeen)
            return TXT_MEDIA_TWO_VERSIONS;
        p->protocolver = std::atoi(line + std::strlen("#EXT-X-VERSION:"));
        m.versionSeen = true;
    } else if (startsWith(line, "#EXT")) {
        report4("Unknown manifest-tag: %s\n", line);
    } else if (line[0] == '\n') {
        /* empty line */
    } else if (std::isspace(static_cast<unsigned char>(line[0]))) {
        return TXT_MEDIA_WHITESPACE;
    } else {
        takeSegment(line, p, m);
    }
    return nullptr;
}

/* End of a media playlist: sequence, checks and, in normal mode, the chunk
 * to fetch (into choice). */
const char *finishMediaPlaylist(const Engine &eng, channel *ch, profile *p, MediaParse &m,
                                std::optional<ChunkChoice> &choice)
{
    p->streamtype = m.playlistType;
    p->sequence = sequenceAt(p->sequence, m.uriCount - 1);
    if (m.target != 0) {
        float tooLong = 0;
        if (std::lround(m.lastExtinf) > m.target)
            tooLong = m.lastExtinf;
        else if (std::lround(m.extinfBefore) > m.target)
            tooLong = m.extinfBefore;
        if (tooLong != 0) {
            report4("Chunk duration longer than target duration\n%f > %f\n", tooLong, m.target);
            return TXT_MEDIA_TOO_LONG;
        }
    }
    if (!m.vodFound)
        p->chunknr = 0;
    if (m.latest[0] == '\0')
        return TXT_MEDIA_NO_URLS;
    if (m.rangeLength != 0) {
        long long last;
        if (__builtin_add_overflow(m.rangeOffset, m.rangeLength - 1, &last))
            last = LLONG_MAX;
        std::snprintf(p->range, sizeof p->range, "%lld-%lld", m.rangeOffset, last);
        report3("Range: %s\n", p->range);
    }
    int64_t pick = p->sequence;
    float duration = m.durLatest;
    if (p->streamtype != StreamType::Vod && m.previous[0] != '\0') {
        pick = sequenceAt(p->sequence, -1);
        duration = m.durPrevious;
    }
    p->chunklength = duration;
    p->targetlength = m.target;
    if (!eng.inRealtimeMode())
        choice = chooseChunk(ch, p, pick);
    if (p->streamtype == StreamType::Unknown)
        p->streamtype = StreamType::Live;
    setManifestAge(p);
    return nullptr;
}

/* A channel address may name a media playlist itself (a single-variant
 * stream): segments and no variant. */
bool isMediaPlaylist(const char *path)
{
    UniqueFile f(std::fopen(path, "r"));
    if (!f)
        return false;
    LineReader lines(f.get());
    bool segments = false;
    while (char *line = lines.next()) {
        if (startsWith(line, "#EXT-X-STREAM-INF:"))
            return false;
        segments = segments || startsWith(line, "#EXTINF:");
    }
    return segments;
}

/* The one profile of a single-variant channel: the playlist itself. */
void announceSingleVariant(Engine &eng, channel *ch)
{
    Announced a;
    a.uri = channelUrl(ch);
    a.description = SINGLE_VARIANT_DESCRIPTION;
    a.mediatype = MediaType::Variant;
    announce(eng, ch, a);
}

} // namespace

void parseMasterPlaylist(Engine &eng, const char *path, channel *ch)
{
    ASSERT(ch != nullptr);
    UniqueFile f(std::fopen(path, "r"));
    if (!f)
        return;
    std::string base = urlBaseDir(channelUrl(ch));
    LineReader lines(f.get());
    const char *error = nullptr;
    char *line;
    while (!error && (line = lines.next()) != nullptr) {
        trimRight(line);
        Announced a;
        bool use = false;
        if (startsWith(line, "#EXT-X-MEDIA:")) {
            error = parseMediaTag(line, base, a, &use);
        } else if (startsWith(line, "#EXT-X-STREAM-INF:")) {
            error = parseStreamInf(line, lines, base, a);
            use = error == nullptr;
        } else if (startsWith(line, "#EXT-X-I-FRAME-STREAM-INF:")) {
            /* I-frame playlists are not monitored */
        } else if (lines.count() == 1) {
            if (!startsWith(line, "#EXTM3U"))
                error = TXT_MASTER_NO_EXTM3U;
        } else if (std::strlen(line) >= 2 && line[0] != '#') {
            report4("**** Line: %d is WRONG: %s\n", lines.count(), line);
            error = TXT_MASTER_NO_STREAMINF;
        }
        if (use)
            announce(eng, ch, a);
    }
    if (error)
        setChannelError(ch, OTT_ERR_CONTENT, error);
}

std::optional<ChunkChoice> parseMediaPlaylist(const Engine &eng, const char *path, channel *ch, profile *p,
                                              const char *url)
{
    ASSERT(ch != nullptr && p != nullptr);
    UniqueFile f(std::fopen(path, "r"));
    if (!f)
        return std::nullopt;
    p->chunklist = std::make_unique<ChunkList>(HLS_CHUNKLIST_CAPACITY);
    p->encryption = Encryption::None;
    p->protocolver = 0;
    p->sequence = 0;
    MediaParse m;
    m.base = urlBaseDir(url);
    LineReader lines(f.get());
    const char *error = nullptr;
    char *line;
    while (!error && (line = lines.next()) != nullptr)
        error = parseMediaLine(line, lines.count(), p, m);
    std::optional<ChunkChoice> choice;
    if (!error)
        error = finishMediaPlaylist(eng, ch, p, m, choice);
    if (error)
        setProfileError(p, OTT_ERR_CONTENT, error);
    return choice;
}

HandlerResult processHlsChannel(Engine &eng, channel *ch)
{
    ASSERT(ch != nullptr);
    std::string master = vrl_pathf(PATH_OTT_CH_M3U8_FMT, eng.engineNo, ch->id);
    bool received = startChannelRound(eng, ch, PATH_OTT_CH_M3U8_FMT, HLS_FETCH_TIMEOUT, false);
    newProfileRound(ch);
    beginConformanceRound(ch);
    if (!received) {
        finishConformanceRound(eng, ch);
        writeStatus(eng, ch, STATUS_IDLE);
        return HandlerResult::Continue;
    }
    if (isMediaPlaylist(master.c_str()))
        announceSingleVariant(eng, ch);
    else
        parseMasterPlaylist(eng, master.c_str(), ch);
    profileRoundComplete(ch);
    selectAnalysedProfiles(ch);

    for (int i = 0; i < MAX_PROFILES; i++) {
        profile *p = ch->profiles[i].get();
        if (!p)
            continue;
        if (channelListChanged(eng))
            return HandlerResult::ListReloaded;
        startProfileStep(eng, ch, i);
        p->encryption = Encryption::Unread;
        p->protocolver = 0;
        p->chunklength = 0;
        p->targetlength = 0;
        std::string playlist = vrl_pathf(PATH_OTT_PR_M3U8_FMT, eng.engineNo, ch->id, i);
        std::string playlistHeader = vrl_pathf(PATH_OTT_PR_HTTP_FMT, eng.engineNo, ch->id, i);
        FetchResult r = fetch(eng, {.url = p->url.c_str(),
                                    .timeout = HLS_FETCH_TIMEOUT,
                                    .bodyPath = playlist.c_str(),
                                    .headerPath = playlistHeader.c_str(),
                                    .maxSize = ch->maxManifestSize});
        keepFetchError(r, p);
        /* A media playlist counts from two bytes on, header included. */
        if (r.received(1)) {
            p->manifestsize = r.bodySize;
            if (ch->conformance)
                observePlaylist(eng, p, playlist.c_str());
            if (std::optional<ChunkChoice> choice = parseMediaPlaylist(eng, playlist.c_str(), ch, p, p->url.c_str())) {
                fetchChoice(eng, p, *choice);
                observeChunk(eng, p);
            }
        }
    }

    if (!eng.inRealtimeMode())
        writeThumbsDocument(eng, ch);
    else
        realtimeDownload(eng, ch);
    finishConformanceRound(eng, ch);
    writeStatus(eng, ch, STATUS_IDLE);
    return HandlerResult::Continue;
}

} // namespace livemon
