/* channel.h - the engine's channel and profile records.
 *
 * One livemon process serves the channels its engine number is given in the
 * channel list. Each channel id 0..99 has at most one `channel` record in the
 * channel table; a channel holds the `profile` records its manifest announces.
 * Field names are those of the status documents, so a reader of a document
 * finds the field that fed it. Records own what they hold: owned texts are
 * strings replaced through setString(), which keeps the cut to a limit;
 * fixed texts are arrays cut to their capacity. A text that may be absent
 * (not the same as empty) is an optional string.
 *
 * Errors are state: a failing step stores a code from the table below and a
 * text in the record it worked on (alarmid/alarmtxt of a channel, fail/error
 * of a profile) and returns. */
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>

namespace livemon {

struct ProfileConformance; /* conformance.h */

/* Table sizes. */
inline constexpr int MAX_CHANNELS = 100;
inline constexpr int MAX_PROFILES = 100;

/* Text capacities in bytes, terminator included. */
inline constexpr int STR_ALARMTXT = 150; /* alarmtxt of a channel, error of a profile */
inline constexpr int STR_NAME = 100;     /* channel name */
inline constexpr int STR_RANGE = 30;     /* "first-last" byte range */
inline constexpr int STR_DESCRIPTION = 30;
inline constexpr int STR_USERAGENT = 256;
inline constexpr int STR_DEVICE = 16;
inline constexpr int STR_URL = 1024;     /* default limit of setString */

/* Channel types, the `type` field of a channel; the numbers are those the
 * engine prints. */
enum class ChannelType : int {
    Unknown = 0,
    Hls = 1,
    Smooth = 2,
    Hds = 3,
    Rtmp = 4,
    Dash = 5,
};
inline constexpr int CHANNEL_TYPE_COUNT = 6;
/* Type names as the status documents show them, fixed 14-byte entries. */
extern const char channelTypeNames[CHANNEL_TYPE_COUNT][14];
/* The name of a type value; "Unknown" for values outside the table. */
const char *channelTypeName(ChannelType type);

/* Engine error codes (alarmid of a channel, fail of a profile). */
enum {
    OTT_ERR_NONE = 0,
    OTT_ERR_LARGE = 2503,          /* response larger than the size limit */
    OTT_ERR_TIMEOUT = 2510,        /* transfer timed out */
    OTT_ERR_RESOLVE = 2600,        /* host or proxy name not resolved */
    OTT_ERR_CONNECT = 2610,        /* connection or network interface failed */
    OTT_ERR_SEND = 2620,           /* protocol not supported, or sending failed */
    OTT_ERR_RECEIVE = 2630,        /* receiving/writing failed, bad content encoding */
    OTT_ERR_NOTHING = 2640,        /* the server sent nothing */
    OTT_ERR_TRANSFER = 2650,       /* malformed URL, HTTP error, any other transfer error */
    OTT_ERR_REDIRECT = 2653,       /* 3xx status, second 304, too many redirections */
    OTT_ERR_CLIENT = 2654,         /* 4xx status; RTMP stream not found */
    OTT_ERR_SERVER = 2655,         /* 5xx status */
    OTT_ERR_CONTENT = 2670,        /* manifest content, chunk sequence, disk space */
    OTT_ERR_FORMAT = 2900          /* manifest format not recognised; capture failure */
};
/* What an error code means (for diagnostics); "unknown error code" otherwise. */
const char *ottErrorMeaning(int code);

/* Fixed error texts; formats take the arguments named in their comment. */
inline constexpr const char *OTT_TXT_UNKNOWN_FORMAT = "Unknown manifest format";
inline constexpr const char *OTT_TXT_NO_SPACE = "Not enough free space left, aborting";
inline constexpr const char *OTT_TXT_LARGE_FMT = "Large manifest file (%d bytes)";    /* bytes */
inline constexpr const char *OTT_TXT_REDIRECT_FMT = "%d Redirection (%s) (%s)";       /* status, ip, file */
inline constexpr const char *OTT_TXT_CLIENT_FMT = "%d Client error (%s) (%s)";        /* status, ip, file */
inline constexpr const char *OTT_TXT_SERVER_FMT = "%d Server error (%s) (%s)";        /* status, ip, file */
inline constexpr const char *OTT_TXT_NO_ADDRESS = "Channel has no address";
inline constexpr const char *OTT_TXT_OUTPUT_FMT = "Unable to open output file: %s";   /* strerror */
inline constexpr const char *OTT_TXT_NO_SCHEME_LIMIT = "libcurl cannot limit the protocols";
inline constexpr const char *OTT_TXT_SEQ_BACKWARDS = "Highest sequence number is lower than last round";
inline constexpr const char *OTT_TXT_CHUNKS_LOST = "Possible loss of chunks, unable to find last downloaded chunk";
inline constexpr const char *OTT_TXT_NO_CHOSEN_CHUNK = "Unable to find chosen chunk";

/* Stream kind of a profile; the number is the document's "streamtype". */
enum class StreamType : int { Unknown = 0, Live = 1, Vod = 2 };

/* Kind of rendition; the number is the document's "mediatype". HLS, HDS and
 * RTMP announce variant streams; Smooth Streaming and DASH name the kind of
 * each stream, Unknown when the manifest names none they know, and Smooth
 * Streaming has a kind of its own for text other than subtitles. */
enum class MediaType : int {
    Unknown = 0,
    Video = 1,
    Audio = 2,
    Text = 3,      /* subtitles or text */
    OtherText = 4, /* Smooth Streaming: another kind of text */
    Variant = 5,   /* a variant stream: video with its audio */
};
/* Video renditions: Video and Variant. */
inline bool isVideoMediatype(MediaType mediatype)
{
    return mediatype == MediaType::Video || mediatype == MediaType::Variant;
}

/* Encryption of a profile. HLS AES-128 is the one method post-processing
 * decrypts; Drm is content an HDS manifest protects with a DRM header. */
enum class Encryption : int {
    Unread = 0, /* the playlist was not read yet */
    None = 1,
    Aes128 = 2,
    Mixed = 3,  /* only as the summary of a channel's profiles */
    Other = 4,
    Drm = 5,
};
/* The number status documents show: DRM shows as 2, the number documents
 * have always used for any encrypted content. */
int encryptionValue(Encryption encryption);

/* One recent chunk of a profile. */
struct ChunkEntry {
    std::string url;
    int64_t sequence = 0;
};

/* Bounded list of the recent chunks of a profile, oldest first: appended at
 * the newest end, the oldest dropped when full. */
class ChunkList {
public:
    explicit ChunkList(int capacity);
    int count() const { return static_cast<int>(entries_.size()); }
    int capacity() const { return capacity_; }
    /* 0 is the oldest entry, count() - 1 the newest. */
    const ChunkEntry &operator[](int i) const { return entries_[static_cast<size_t>(i)]; }
    const ChunkEntry &oldest() const { return entries_.front(); }
    const ChunkEntry &newest() const { return entries_.back(); }
    void add(std::string url, int64_t sequence);
    /* Index of the first entry from the oldest with that sequence number,
     * or -1. */
    int find(int64_t sequence) const;

private:
    std::deque<ChunkEntry> entries_;
    int capacity_;
};

/* Stores a copy of url (cut to STR_URL - 1 characters) as the newest entry. */
void chunkListAdd(ChunkList *list, const char *url, int64_t sequence);
/* First entry from the oldest with that sequence number, or none (also
 * without a list). */
const ChunkEntry *chunkListFind(const ChunkList *list, int64_t sequence);

/* One rendition of a channel: a bit-rate variant, alternative audio or
 * subtitles. Created, ordered and released by the profile rounds; filled by
 * the format handlers. */
struct profile {
    bool inUse = false;
    bool old = false;       /* not announced again in the current manifest round */
    bool backup = false;    /* another profile has the same bitrate and description */
    int bitrate = 0;        /* announced, bit/s */
    int dlbitrate = 0;      /* download speed of the last chunk, bit/s */
    int actualbitrate = 0;  /* media bit rate of the last chunk, bit/s */
    int size = 0;           /* body bytes of the last chunk */
    int manifestsize = 0;   /* body bytes of the profile's own playlist/manifest */
    int fail = 0;           /* error code, 0 = none */
    int channel_id = 0;
    int profilenr = 0;      /* slot in the channel's profiles */
    int64_t sequence = 0;   /* sequence number of the chunk chosen or fetched last */
    int64_t prevsequence = 0;
    int sequence_age = 0;   /* seconds the live manifest kept its sequence number */
    StreamType streamtype = StreamType::Unknown;
    MediaType mediatype = MediaType::Unknown;
    int protocolver = 0;
    int64_t lastseen = 0;   /* monotonic second of the last sequence change */
    Encryption encryption = Encryption::Unread;
    int stages = 0;
    float targetlength = 0; /* seconds */
    float chunklength = 0;  /* seconds */
    float fetchtime = 0;    /* seconds */
    int headroom = 0;       /* fetch time in percent of the chunk duration */
    int chunknr = 0;        /* 1-based VOD chunk taken last, 0 = none */
    char range[STR_RANGE] = {};
    char error[STR_ALARMTXT] = {};
    std::string url;
    std::string confurl;    /* as announced; identifies the profile */
    std::string bootstrapUrl;
    /* Inline texts of an HDS manifest; absent and empty differ (an empty
     * inline bootstrap still replaces the stored one and is decoded). */
    std::optional<std::string> bootstrapB64;
    std::optional<std::string> metadataB64;
    std::string keyurl;
    std::optional<std::string> iv; /* absent when the playlist gives none */
    char description[STR_DESCRIPTION] = {};
    std::unique_ptr<ChunkList> chunklist;
    /* DASH: the initialisation segment (empty url: none) and the address
     * its work file was fetched from; why no chunk address could be formed
     * (empty: it could). */
    std::string initurl;
    std::string initrange;
    std::string initfetched;
    std::string addresserror;
    /* Rule states and the last good playlist read (conformance.h). */
    std::shared_ptr<ProfileConformance> conformance;
};

/* One channel of this engine. Created, reset and released by the channel
 * list code only. */
struct channel {
    bool inUse = false;
    int id = 0;
    int profile_count = 0;  /* -1 = undetermined */
    ChannelType type = ChannelType::Unknown;
    int alarmid = 0;        /* error code, 0 = none */
    int maxManifestSize = 0;
    int manifestSize = 0;
    bool rtmpLive = false;
    bool postprocess = false; /* chunks are stored and post-processed */
    bool etr = false;
    bool thumb = false;
    int thumb_profile = 0;  /* -1 = automatic */
    bool alignment = false;
    bool conformance = true; /* playlists are checked across rounds */
    bool thumbs_ready = false;
    int round_thumb_profile = 0;
    int generation = 0;
    int64_t chosenChunk = 0;     /* -1 = none yet this round */
    int64_t last_downloaded = 0; /* realtime mode; 0 = none */
    char alarmtxt[STR_ALARMTXT] = {};
    char name[STR_NAME] = {};
    /* Effective manifest URL; absent while the list gives the channel no
     * address (an empty address is still one). */
    std::optional<std::string> url;
    std::array<std::unique_ptr<profile>, MAX_PROFILES> profiles;
    bool thumb_profiles[MAX_PROFILES] = {};
    bool analyse[MAX_PROFILES] = {};
};

/* The channel's URL as a C text; nullptr while it has none. */
inline const char *channelUrl(const channel *ch)
{
    return ch->url ? ch->url->c_str() : nullptr;
}

inline constexpr const char *DEFAULT_USER_AGENT = "vrl/1.1 (x86_64-linux-gnu)";
inline constexpr int DEFAULT_SLEEP = 15;
inline constexpr int DEFAULT_MAX_MANIFEST_SIZE = 500000;

/* Replaces an owned text by a copy of text cut to limit - 1 characters; a
 * null text empties the field (an optional one becomes absent). */
void setString(std::string *field, const char *text, int limit = STR_URL);
void setString(std::optional<std::string> *field, const char *text, int limit = STR_URL);
/* Copies text into a fixed field of the given capacity, cut to fit. */
void setText(char *field, int capacity, const char *text);
/* Stores an error code and its text (cut to STR_ALARMTXT - 1). */
void setChannelError(channel *ch, int code, const char *text);
void setProfileError(profile *p, int code, const char *text);

/* A channel as the list takes it up, before its attributes are read: in
 * use, profiles undetermined, thumbnail profile automatic, the default size
 * limit for manifests, no address yet. The record owns its profiles and
 * texts; releasing it releases them. */
std::unique_ptr<channel> makeChannel(int id, const char *name, int generation = 0);
/* Back to the initial state with generation + 1. */
void resetChannel(channel *ch);

/* Extension of a stored chunk by channel type: "ts", "mp4", "f4f", "flv". */
const char *chunkExtension(ChannelType type);

} // namespace livemon
