/* http.h - every transfer of the engine: manifests, playlists, chunks, keys
 * and bootstraps through fetch() (fetchUrl() is its form with out-arguments),
 * stream samples through fetchStream().
 *
 * Both write the response into files, enforce a size limit, a time limit and
 * a minimum of free space in the state directory's file system, and turn
 * every failure into an engine error code (channel.h) with a text for the
 * status document. Each keeps one libcurl easy handle in the engine's
 * Transfers for the whole process, so connections and cookies carry over
 * from one transfer to the next; a handle is renewed when the network
 * interface changes (and, for fetch, after a 304). A recorder installed
 * in the Transfers sees every call's URL, range and result. Single thread
 * only. */
#pragma once

#include "channel.h"
#include "urls.h"

#include <functional>
#include <memory>
#include <string>

struct statvfs;

namespace livemon {

struct Engine;

/* Test seam: the query behind the free-space check (statvfs of the state
 * directory's parent, "/var/opt/vrl/"). Tests put in a function that reports
 * a nearly full or failing file system; nullptr restores statvfs. */
using FreeSpaceQuery = int (*)(const char *path, struct statvfs *out);

/* One finished fetch or fetchStream call, as a recorder sees it. */
enum class TransferKind { Url, Stream };
struct TransferRecord {
    TransferKind kind;
    std::string url;
    std::string range;  /* empty: the whole body */
    int result;         /* bytes, or -1 on failure */
    int errorCode;      /* engine code of a failure, 0 on success */
};
/* Test seam: sees every transfer after it ended. */
using TransferRecorder = std::function<void(const TransferRecord &)>;

/* The easy handles, the running transfer and libcurl's error buffer. */
struct TransferState;
struct Transfers {
    Transfers();
    ~Transfers();
    Transfers(const Transfers &) = delete;
    Transfers &operator=(const Transfers &) = delete;

    std::unique_ptr<TransferState> state;
    FreeSpaceQuery freeSpaceQuery;
    TransferRecorder recorder;
};

/* No transfer starts with less free space than this. */
inline constexpr unsigned long long FETCH_MIN_FREE_BYTES = 2097152;

/* One fetch: what to fetch, where the response goes and its limits. */
struct FetchRequest {
    const char *url = nullptr;
    int timeout = 0;                     /* seconds, connecting included */
    const char *bodyPath = nullptr;      /* nullptr: the body is discarded */
    const char *headerPath = nullptr;    /* nullptr: the header lines are discarded */
    int maxSize = 0;                     /* body bytes */
    const char *range = nullptr;         /* "first-last"; nullptr: the whole body */
    std::string *effectiveUrl = nullptr; /* receives the URL after redirections */
};

/* How one fetch ended: one engine code, OTT_ERR_NONE on success, with its
 * text (at most STR_ALARMTXT - 1 characters) otherwise. The sizes are those
 * of the last response received, a failed one included (a 404 page has its
 * size too), and 0 when none came. */
struct FetchResult {
    int bytes = 0;      /* header plus body bytes of a success */
    int bodySize = 0;   /* as libcurl counted them */
    int headerSize = 0;
    int code = OTT_ERR_NONE;
    std::string text;
    bool ok() const { return code == OTT_ERR_NONE; }
    /* A success that brought more than `least` bytes. */
    bool received(int least = 0) const { return ok() && bytes > least; }
};

/* Fetches request.url: body to bodyPath, response header lines to
 * headerPath (files written over), at most timeout seconds (connecting
 * included) and maxSize body bytes. Follows redirections; a 304 is asked
 * again once on a fresh handle. range asks for part of the body;
 * effectiveUrl receives the URL after redirections, cut to STR_URL - 1
 * characters. The recorder sees one record per call. */
FetchResult fetch(Engine &eng, const FetchRequest &request);

/* A failed fetch leaves its code and text in the record it was made for;
 * a success leaves the record's error as it was. */
void keepFetchError(const FetchResult &result, channel *ch);
void keepFetchError(const FetchResult &result, profile *p);

/* fetch() with the result spread over arguments: header plus body bytes
 * with *bodySize and *headerSize, or -1 with *errorCode and errorText
 * (STR_ALARMTXT bytes) set. On success the error fields are left alone. */
int fetchUrl(Engine &eng, const char *url, int timeout, const char *bodyPath, const char *headerPath,
             char *errorText, int *errorCode, int *bodySize, int *headerSize, int maxSize,
             std::string *effectiveUrl, const char *range);

/* Captures at most timeout seconds or maxSize bytes of a stream into bodyPath
 * (nullptr: discarded). Reaching either limit is success. live marks an RTMP
 * stream as live. Result: body bytes, or -1 with *errorCode and errorText. */
int fetchStream(Engine &eng, const char *url, int timeout, const char *bodyPath, char *errorText,
                int *errorCode, int maxSize, int live);

/* A failed fetchUrl transfer: reports the libcurl result at level 4 and sets
 * the engine code and the text (curlText: libcurl's error buffer). */
void mapCurlError(int result, const char *curlText, char *errorText, int *errorCode);
/* The same for fetchStream, which has its own texts for a stream capture. */
void mapStreamError(int result, const char *curlText, char *errorText, int *errorCode);

void setFreeSpaceQuery(Engine &eng, FreeSpaceQuery query);

} // namespace livemon
