/* channel.h - the engine's channel and profile records.
 *
 * One livemon process serves the channels its engine number is given in the
 * channel list. Each channel id 0..99 has at most one `channel` record in the
 * channel table; a channel holds the `profile` records its manifest announces.
 * Field names are those of the status documents, so a reader of a document
 * finds the field that fed it. Owned texts (char *) are heap copies replaced
 * only through setString(); fixed texts are arrays cut to their capacity.
 *
 * Errors are state: a failing step stores a code from the table below and a
 * text in the record it worked on (alarmid/alarmtxt of a channel, fail/error
 * of a profile) and returns. */
#pragma once

#include <cstdint>
#include <string>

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

/* Channel types, the `type` field of a channel. */
enum {
    CHANNEL_UNKNOWN = 0,
    CHANNEL_HLS = 1,
    CHANNEL_SMOOTH = 2,
    CHANNEL_HDS = 3,
    CHANNEL_RTMP = 4,
    CHANNEL_DASH = 5,
    CHANNEL_TYPE_COUNT = 6
};
/* Type names as the status documents show them, fixed 14-byte entries. */
extern const char channelTypeNames[CHANNEL_TYPE_COUNT][14];
/* The name of a type value; "Unknown" for values outside the table. */
const char *channelTypeName(int type);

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

/* Stream and media kinds of a profile. */
enum { STREAM_UNKNOWN = 0, STREAM_LIVE = 1, STREAM_VOD = 2 };
enum { MEDIA_VIDEO = 1, MEDIA_AUDIO = 2, MEDIA_TEXT = 3, MEDIA_HLS_VARIANT = 5 };
/* 1 and 5 are video renditions. */
inline bool isVideoMediatype(int mediatype) { return (mediatype & ~4) == 1; }
/* Encryption values of a profile. */
enum { ENC_UNREAD = 0, ENC_NONE = 1, ENC_AES128 = 2, ENC_MIXED = 3, ENC_OTHER = 4 };

/* One recent chunk of a profile. */
struct ChunkEntry {
    char *url;           /* owned */
    int64_t sequence;
    ChunkEntry *older;   /* next older entry, or none */
    ChunkEntry *newer;   /* next newer entry, or none */
};

/* Bounded list of the recent chunks of a profile: appended at the newest
 * end, the oldest dropped when full. */
struct ChunkList {
    int count;
    int capacity;
    ChunkEntry *oldest;
    ChunkEntry *newest;
};

ChunkList *chunkListNew(int capacity);
void chunkListAdd(ChunkList *list, const char *url, int64_t sequence);
/* First entry from the oldest with that sequence number, or none. */
ChunkEntry *chunkListFind(ChunkList *list, int64_t sequence);
void chunkListFree(ChunkList *list);

/* One rendition of a channel: a bit-rate variant, alternative audio or
 * subtitles. Created, ordered and released by the profile rounds; filled by
 * the format handlers. */
struct profile {
    int inUse;
    int old;            /* not announced again in the current manifest round */
    int backup;         /* another profile has the same bitrate and description */
    int bitrate;        /* announced, bit/s */
    int dlbitrate;      /* download speed of the last chunk, bit/s */
    int actualbitrate;  /* media bit rate of the last chunk, bit/s */
    int size;           /* body bytes of the last chunk */
    int manifestsize;   /* body bytes of the profile's own playlist/manifest */
    int fail;           /* error code, 0 = none */
    int channel_id;
    int profilenr;      /* slot in the channel's profiles */
    int64_t sequence;   /* sequence number of the chunk chosen or fetched last */
    int64_t prevsequence;
    int sequence_age;   /* seconds the live manifest kept its sequence number */
    int streamtype;     /* STREAM_* */
    int mediatype;      /* MEDIA_* or a format's own value */
    int protocolver;
    int64_t lastseen;   /* monotonic second of the last sequence change */
    int encryption;     /* ENC_* */
    int stages;
    float targetlength; /* seconds */
    float chunklength;  /* seconds */
    float fetchtime;    /* seconds */
    int headroom;       /* fetch time in percent of the chunk duration */
    int chunknr;        /* 1-based VOD chunk taken last, 0 = none */
    char range[STR_RANGE];
    char error[STR_ALARMTXT];
    char *url;
    char *confurl;      /* as announced; identifies the profile */
    char *bootstrapUrl;
    char *bootstrapB64;
    char *metadataB64;
    char *keyurl;
    char *iv;
    char description[STR_DESCRIPTION];
    ChunkList *chunklist;
};

/* One channel of this engine. Created, reset and released by the channel
 * list code only. */
struct channel {
    int inUse;
    int id;
    int profile_count;  /* -1 = undetermined */
    int type;           /* CHANNEL_* */
    int alarmid;        /* error code, 0 = none */
    int maxManifestSize;
    int manifestSize;
    int rtmpLive;
    int postprocess;    /* chunks are stored and post-processed */
    int etr;
    int thumb;
    int thumb_profile;  /* -1 = automatic */
    int alignment;
    int thumbs_ready;
    int round_thumb_profile;
    int generation;
    int64_t chosenChunk;     /* -1 = none yet this round */
    int64_t last_downloaded; /* realtime mode; 0 = none */
    char alarmtxt[STR_ALARMTXT];
    char name[STR_NAME];
    char *url;          /* effective manifest URL */
    profile *profiles[MAX_PROFILES];
    char thumb_profiles[MAX_PROFILES];
    char analyse[MAX_PROFILES];
};

inline constexpr const char *DEFAULT_USER_AGENT = "vrl/1.1 (x86_64-linux-gnu)";
inline constexpr int DEFAULT_SLEEP = 15;
inline constexpr int DEFAULT_MAX_MANIFEST_SIZE = 500000;

/* Replaces an owned text by a copy of text cut to limit - 1 characters and
 * releases the old one; a null text empties the field. */
void setString(char **field, const char *text, int limit = STR_URL);
/* Copies text into a fixed field of the given capacity, cut to fit. */
void setText(char *field, int capacity, const char *text);
/* Stores an error code and its text (cut to STR_ALARMTXT - 1). */
void setChannelError(channel *ch, int code, const char *text);
void setProfileError(profile *p, int code, const char *text);

/* Allocation and release of the records. */
profile *newProfile();
void freeProfile(profile *p);
channel *newChannel();
/* Releases the channel's profiles (slot order, up to the first empty slot),
 * its url and the record. */
void freeChannel(channel *ch);
/* Back to the initial state with generation + 1. */
void resetChannel(channel *ch);

/* Extension of a stored chunk by channel type: "ts", "mp4", "f4f", "flv". */
const char *chunkExtension(int type);
