/* http.h - every transfer of the engine: manifests, playlists, chunks, keys
 * and bootstraps through fetchUrl(), stream samples through fetchStream().
 *
 * Both write the response into files, enforce a size limit, a time limit and
 * a minimum of free space in the state directory's file system, and turn
 * every failure into an engine error code (channel.h) with a text for the
 * status document. Each keeps one libcurl easy handle in the engine's
 * Transfers for the whole process, so connections and cookies carry over
 * from one transfer to the next; a handle is renewed when the network
 * interface changes (and, for fetchUrl, after a 304). A recorder installed
 * in the Transfers sees every call's URL, range and result. Single thread
 * only. */
#pragma once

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

/* One finished fetchUrl or fetchStream call, as a recorder sees it. */
enum class TransferKind { Url, Stream };
struct TransferRecord {
    TransferKind kind;
    std::string url;
    std::string range;  /* empty: the whole body */
    int result;         /* what the call answered */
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

/* Fetches url: body to bodyPath, response header lines to headerPath
 * (nullptr: discarded; files truncated first), at most timeout seconds
 * (connecting included) and maxSize body bytes. Follows redirections; a 304
 * is asked again once on a fresh handle. range ("first-last") asks for part
 * of the body; effectiveUrl (nullptr: not wanted) receives the URL after
 * redirections, cut to STR_URL - 1 characters.
 * Result: header plus body bytes, with *bodySize and *headerSize; on failure
 * -1 with *errorCode and errorText (STR_ALARMTXT bytes) set. On success the
 * error fields are left alone. */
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
