/* http.cpp - the engine's transfers on libcurl's easy interface. */
#include "http.h"

#include "channel.h"
#include "debug/print.h"
#include "engine_context.h"
#include "engine_paths.h"
#include "file/unique_file.h"

#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <curl/curl.h>
#include <memory>
#include <sys/socket.h>
#include <sys/statvfs.h>
#include <sys/time.h>
#include <unistd.h>

namespace livemon {

namespace {

constexpr size_t INTERFACE_NAME_LEN = STR_DEVICE - 1; /* 15 */
constexpr long URL_BUFFER_SIZE = 128 * 1024;

struct CurlCleanup {
    void operator()(CURL *c) const { curl_easy_cleanup(c); }
};
struct CurlUrlCleanup {
    void operator()(CURLU *u) const { curl_url_cleanup(u); }
};

/* The schemes a handle may use, for the first URL and for every
 * redirection: a manifest, key URI or redirect of an HTTP-based channel
 * must not reach local files or other protocols, and an RTMP channel stays
 * within the RTMP family. */
struct Schemes {
    const char *names; /* libcurl's list form */
    long mask;         /* the same for libcurl builds without the list form */
    const char *text;  /* "only ..." in the error text */
};
const Schemes HTTP_SCHEMES = {"http,https", CURLPROTO_HTTP | CURLPROTO_HTTPS, "only http and https"};
const Schemes RTMP_SCHEMES = {"rtmp,rtmpe,rtmps,rtmpt,rtmpte,rtmpts",
                              CURLPROTO_RTMP | CURLPROTO_RTMPE | CURLPROTO_RTMPS | CURLPROTO_RTMPT |
                                  CURLPROTO_RTMPTE | CURLPROTO_RTMPTS,
                              "only rtmp, rtmpe, rtmps, rtmpt, rtmpte and rtmpts"};

/* One easy handle with the interface it was made for. The name starts as
 * "Undef" so that the first call always sets the handle up. */
struct TransferHandle {
    explicit TransferHandle(const Schemes &allowed) : schemes(allowed) {}
    const Schemes &schemes;
    std::unique_ptr<CURL, CurlCleanup> curl;
    bool restricted = false; /* libcurl took the scheme limits */
    char interfaceName[STR_DEVICE] = "Undef";
    char interfaceOption[STR_DEVICE + 3] = ""; /* "if!" + name */
    std::string userAgent;   /* as last given to libcurl */
};

/* The running transfer: its HTTP status and its two outputs. */
struct TransferStatus {
    long code = 0;
    UniqueFile header;
    UniqueFile body;
};

} // namespace

struct TransferState {
    TransferHandle urlHandle{HTTP_SCHEMES};
    TransferHandle streamHandle{RTMP_SCHEMES};
    TransferStatus status;
    char curlErrorBuffer[CURL_ERROR_SIZE] = "";
};

Transfers::Transfers() : state(std::make_unique<TransferState>()), freeSpaceQuery(::statvfs) {}
Transfers::~Transfers() = default;

namespace {

/* An output is written over from its start and cut where the transfer
 * left it when closed, never emptied when opened: emptying a file that
 * still holds blocks makes the file system release them (on ext4 also
 * discard them) and write the new content back at close, which cost more
 * than the transfer itself. Once closed the file holds exactly what came.
 * An engine killed mid-transfer leaves the file uncut, the old content's
 * tail after the new bytes; harmless, since every start empties the state
 * directory (clearEngineState) before anything reads it. */
FILE *openOutput(const char *path)
{
    FILE *f = std::fopen(path, "r+");
    return f ? f : std::fopen(path, "w+");
}

void closeOutput(UniqueFile &out)
{
    if (!out)
        return;
    FILE *f = out.get();
    if (std::fflush(f) == 0) {
        off_t end = ftello(f);
        if (end >= 0 && ftruncate(fileno(f), end) != 0 && errno != EINVAL)
            err("Unable to cut output file: %s\n", std::strerror(errno));
    }
    out.reset();
}

void closeOutputs(TransferStatus &status)
{
    closeOutput(status.header);
    closeOutput(status.body);
}

/* libcurl's write and header callback: a null stream is a discarded output. */
size_t writeOutput(char *data, size_t size, size_t count, void *stream)
{
    size_t bytes = size * count;
    if (!stream)
        return bytes;
    return std::fwrite(data, 1, bytes, static_cast<FILE *>(stream));
}

/* Outputs are closed on every way out of a transfer. */
struct OutputsGuard {
    TransferStatus &status;
    ~OutputsGuard() { closeOutputs(status); }
};

void clearStatus(TransferState &ts)
{
    closeOutputs(ts.status);
    ts.status.code = 0;
    ts.curlErrorBuffer[0] = '\0';
}

/* Ends a transfer as failed: the code (never OTT_ERR_NONE) and the text,
 * cut as the records' text fields cut it. */
void fail(FetchResult &r, int code, const char *fmt, ...) __attribute__((format(printf, 3, 4)));
void fail(FetchResult &r, int code, const char *fmt, ...)
{
    ASSERT(code != OTT_ERR_NONE);
    char text[STR_ALARMTXT];
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(text, sizeof text, fmt, ap);
    va_end(ap);
    r.code = code;
    r.text = text;
    r.bytes = 0;
}

/* A libcurl failure through one of the two tables below. */
void failFromCurl(FetchResult &r, void (*map)(int, const char *, char *, int *), CURLcode rc, const char *curlText)
{
    char text[STR_ALARMTXT] = "";
    int code = OTT_ERR_TRANSFER;
    map(rc, curlText, text, &code);
    fail(r, code, "%s", text);
}

void releaseHandle(TransferHandle &h, const char *name)
{
    h.curl.reset();
    std::snprintf(h.interfaceName, sizeof h.interfaceName, "%.*s", static_cast<int>(INTERFACE_NAME_LEN), name);
    if (h.interfaceName[0])
        std::snprintf(h.interfaceOption, sizeof h.interfaceOption, "if!%s", h.interfaceName);
    else
        h.interfaceOption[0] = '\0';
}

/* A setting libcurl refuses leaves every scheme open, so the handle is
 * then not used at all. */
bool restrictSchemes(CURL *c, const Schemes &schemes)
{
#if LIBCURL_VERSION_NUM >= 0x075500
    return curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, schemes.names) == CURLE_OK &&
           curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, schemes.names) == CURLE_OK;
#else
    return curl_easy_setopt(c, CURLOPT_PROTOCOLS, schemes.mask) == CURLE_OK &&
           curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS, schemes.mask) == CURLE_OK;
#endif
}

/* libcurl refuses a scheme outside the handle's set with "unsupported
 * protocol"; the text says which scheme and what is allowed instead. */
void refusedScheme(CURL *c, const TransferHandle &h, const char *url, FetchResult &r)
{
    char *effective = nullptr;
    curl_easy_getinfo(c, CURLINFO_EFFECTIVE_URL, &effective);
    std::string scheme = urlScheme(effective ? effective : url);
    fail(r, OTT_ERR_SEND, "Protocol \"%.20s\" not allowed, %s", scheme.c_str(),
             h.schemes.text);
}

/* Settings that follow the channel list from one transfer to the next;
 * libcurl copies a text option, so it is given only when it changed. */
void applyListSettings(TransferHandle &h, const Engine &eng)
{
    if (h.userAgent != eng.userAgent) {
        curl_easy_setopt(h.curl.get(), CURLOPT_USERAGENT, eng.userAgent);
        h.userAgent = eng.userAgent;
    }
}

void setupHandle(TransferHandle &h, Engine &eng)
{
    report1("Setting up CURL (%s)\n", curl_version());
    static const bool curlReady = curl_global_init(CURL_GLOBAL_ALL) == CURLE_OK;
    (void)curlReady;
    h.curl.reset(curl_easy_init());
    ASSERT(h.curl != nullptr);
    CURL *c = h.curl.get();
    h.restricted = restrictSchemes(c, h.schemes);
    curl_easy_setopt(c, CURLOPT_COOKIEFILE, ""); /* cookie engine on, no file */
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
    /* A redirection loop ends as such, not as a time-out (newer libcurl
     * builds have this limit by default). */
    curl_easy_setopt(c, CURLOPT_MAXREDIRS, 30L);
    if (h.interfaceOption[0])
        curl_easy_setopt(c, CURLOPT_INTERFACE, h.interfaceOption);
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, eng.transfers.state->curlErrorBuffer);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, writeOutput);
    curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, writeOutput);
    curl_easy_setopt(c, CURLOPT_USERAGENT, eng.userAgent);
    h.userAgent = eng.userAgent;
}

/* What every fetchUrl transfer asks for the same way, given once per handle. */
void setupUrlHandle(TransferHandle &h, Engine &eng)
{
    setupHandle(h, eng);
    CURL *c = h.curl.get();
    curl_easy_setopt(c, CURLOPT_TIMECONDITION, static_cast<long>(CURL_TIMECOND_NONE));
    curl_easy_setopt(c, CURLOPT_HTTPAUTH, static_cast<long>(CURLAUTH_BASIC | CURLAUTH_DIGEST));
    /* Chunks come in fewer, larger pieces: fewer reads, wake-ups and writes. */
    curl_easy_setopt(c, CURLOPT_BUFFERSIZE, URL_BUFFER_SIZE);
    /* Without signals libcurl stops setting SIGPIPE aside and back around
     * every step of a transfer. It needs none: the engine ignores SIGPIPE
     * from its start, libcurl sends with MSG_NOSIGNAL, and a resolver that
     * runs on its own thread keeps its time limit without SIGALRM. */
    if (curl_version_info(CURLVERSION_NOW)->features & CURL_VERSION_ASYNCHDNS)
        curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
}

/* Enough room in the file system of the state directories? */
bool enoughFreeSpace(FreeSpaceQuery freeSpaceQuery)
{
    struct statvfs fs;
    std::string dir = vrl_path(PATH_VAR_DIR);
    if (freeSpaceQuery(dir.c_str(), &fs) != 0) {
        report1("statvfs() failed\n");
        return false;
    }
    if (fs.f_bfree == 0)
        return false;
    unsigned long long blockSize = fs.f_frsize ? fs.f_frsize : fs.f_bsize;
    unsigned long long bytes;
    if (__builtin_mul_overflow(static_cast<unsigned long long>(fs.f_bfree), blockSize, &bytes))
        return true;
    return bytes >= FETCH_MIN_FREE_BYTES;
}

/* Lists the handle's cookies at level 4. A store that cannot be listed is
 * beyond repair for this process. */
void reportCookies(CURL *c)
{
    report4("Cookies, curl knows:\n");
    struct curl_slist *cookies = nullptr;
    CURLcode rc = curl_easy_getinfo(c, CURLINFO_COOKIELIST, &cookies);
    if (rc != CURLE_OK) {
        std::fprintf(stderr, "Curl curl_easy_getinfo failed: %s\n", curl_easy_strerror(rc));
        std::exit(1);
    }
    if (!cookies)
        report4("(none)\n");
    int n = 1;
    for (struct curl_slist *e = cookies; e; e = e->next, n++) {
        /* Netscape cookie line: domain, subdomains, path, secure, expiry, name, value. */
        const char *name = e->data;
        for (int tab = 0; tab < 5 && name; tab++) {
            name = std::strchr(name, '\t');
            if (name)
                name++;
        }
        std::string shown = name ? std::string(name, std::strcspn(name, "\t")) : std::string(e->data);
        report4("[%d]: %s\n", n, shown.c_str());
    }
    curl_slist_free_all(cookies);
}

/* Opens the two outputs (nullptr: discarded, nothing opened), or reports
 * why not: on standard error and as the transfer's error, since a fetch
 * that stored nothing has failed. */
bool openOutputs(TransferStatus &status, const char *headerPath, const char *bodyPath, FetchResult &r)
{
    status.header.reset(headerPath ? openOutput(headerPath) : nullptr);
    if (headerPath && !status.header) {
        int e = errno;
        err("status.header == NULL! : %s\n", std::strerror(e));
        fail(r, OTT_ERR_RECEIVE, OTT_TXT_OUTPUT_FMT, std::strerror(e));
        return false;
    }
    status.body.reset(bodyPath ? openOutput(bodyPath) : nullptr);
    if (bodyPath && !status.body) {
        int e = errno;
        err("status.body == NULL! : %s\n", std::strerror(e));
        fail(r, OTT_ERR_RECEIVE, OTT_TXT_OUTPUT_FMT, std::strerror(e));
        closeOutputs(status);
        return false;
    }
    return true;
}

/* What every transfer checks once its handle is ready: a cleared status,
 * enough free space and a handle that took its scheme limits; then the list
 * settings are applied. False, with the error set, when it must not start. */
bool readyToTransfer(Engine &eng, TransferHandle &h, FetchResult &r)
{
    clearStatus(*eng.transfers.state);
    if (!enoughFreeSpace(eng.transfers.freeSpaceQuery)) {
        fail(r, OTT_ERR_CONTENT, "%s", OTT_TXT_NO_SPACE);
        return false;
    }
    if (!h.restricted) {
        fail(r, OTT_ERR_SEND, "%s", OTT_TXT_NO_SCHEME_LIMIT);
        return false;
    }
    applyListSettings(h, eng);
    return true;
}

int clampInt(curl_off_t v) { return v > INT_MAX ? INT_MAX : v < 0 ? 0 : static_cast<int>(v); }

/* What an attempt asks of the loop around it. */
enum class Attempt { Done, Repeat };

/* One attempt of a fetch into r; a 304 on the first attempt asks for the
 * repeat, which starts on a fresh handle. Sizes of an earlier attempt stay
 * in r until a response replaces them. */
Attempt fetchAttempt(Engine &eng, const FetchRequest &req, bool repeat, FetchResult &r)
{
    TransferState &ts = *eng.transfers.state;
    TransferHandle &urlHandle = ts.urlHandle;
    TransferStatus &status = ts.status;
    const char *url = req.url;
    r.code = OTT_ERR_NONE;
    r.text.clear();
    r.bytes = 0;
    if (std::strcmp(eng.device, urlHandle.interfaceName) != 0 || repeat)
        releaseHandle(urlHandle, eng.device);
    if (!urlHandle.curl)
        setupUrlHandle(urlHandle, eng);
    CURL *c = urlHandle.curl.get();
    OutputsGuard guard{status};
    if (!readyToTransfer(eng, urlHandle, r))
        return Attempt::Done;
    curl_easy_setopt(c, CURLOPT_URL, url);
    reportCookies(c);
    if (!openOutputs(status, req.headerPath, req.bodyPath, r))
        return Attempt::Done;

    curl_easy_setopt(c, CURLOPT_WRITEHEADER, status.header.get());
    curl_easy_setopt(c, CURLOPT_WRITEDATA, status.body.get());
    curl_easy_setopt(c, CURLOPT_TIMEOUT, static_cast<long>(req.timeout));
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, static_cast<long>(req.timeout));
    report3("Fetching using libcurl.\n");
    curl_easy_setopt(c, CURLOPT_MAXFILESIZE, static_cast<long>(req.maxSize));
    curl_easy_setopt(c, CURLOPT_RANGE, req.range);
    UrlParts parts = splitUrl(url);

    CURLcode rc = curl_easy_perform(c);
    if (rc != CURLE_OK) {
        closeOutputs(status);
        failFromCurl(r, mapCurlError, rc, ts.curlErrorBuffer);
        if (rc == CURLE_UNSUPPORTED_PROTOCOL)
            refusedScheme(c, urlHandle, url, r);
        return Attempt::Done;
    }

    long headerBytes = 0;
    curl_off_t bodyBytes = 0;
    char *ip = nullptr;
    char *effective = nullptr;
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status.code);
    curl_easy_getinfo(c, CURLINFO_HEADER_SIZE, &headerBytes);
    curl_easy_getinfo(c, CURLINFO_SIZE_DOWNLOAD_T, &bodyBytes);
    curl_easy_getinfo(c, CURLINFO_PRIMARY_IP, &ip);
    curl_easy_getinfo(c, CURLINFO_EFFECTIVE_URL, &effective);
    if (!ip)
        ip = const_cast<char *>("");
    if (req.effectiveUrl && effective)
        setString(req.effectiveUrl, effective, STR_URL);

    r.bodySize = clampInt(bodyBytes);
    r.headerSize = clampInt(headerBytes);
    report3("Done fetching %s Got %d bytes from %s. maxSize:%d\n", url, r.bodySize, ip, req.maxSize);

    /* libcurl stops only bodies whose length was announced. */
    if (bodyBytes > req.maxSize) {
        fail(r, OTT_ERR_LARGE, OTT_TXT_LARGE_FMT, r.bodySize);
        return Attempt::Done;
    }
    int code = static_cast<int>(status.code);
    if (code == 304 && !repeat) {
        report3("Got 304, reseting connection and trying again\n");
        closeOutputs(status);
        return Attempt::Repeat;
    }
    const char *file = parts.file.c_str();
    if (code >= 300 && code <= 399)
        fail(r, OTT_ERR_REDIRECT, OTT_TXT_REDIRECT_FMT, code, ip, file);
    else if (code >= 400 && code <= 499)
        fail(r, OTT_ERR_CLIENT, OTT_TXT_CLIENT_FMT, code, ip, file);
    else if (code >= 500 && code <= 599)
        fail(r, OTT_ERR_SERVER, OTT_TXT_SERVER_FMT, code, ip, file);
    else
        r.bytes = clampInt(static_cast<curl_off_t>(r.headerSize) + r.bodySize);
    return Attempt::Done;
}

bool isRtmpUrl(const char *url) { return strncasecmp(url, "rtmp", 4) == 0; }

/* Capture bounds checked while the stream runs; the time on the monotonic
 * clock, so a step of the wall clock neither cuts nor stretches a capture. */
struct CaptureLimits {
    curl_off_t maxSize;
    int timeout;
    std::chrono::steady_clock::time_point start;
    int socket; /* of the RTMP connection, once made */
};

int rememberSocket(void *data, curl_socket_t fd, curlsocktype)
{
    static_cast<CaptureLimits *>(data)->socket = fd;
    return CURL_SOCKOPT_OK;
}

/* libcurl's RTMP transport reads with a fixed 10 s receive time-out, in
 * calls that the progress callback cannot interrupt; a live stream that
 * sends nothing would hold the capture that much past its limit. Once the
 * RTMP session stands, reads wait at most the capture's time limit. */
int boundRtmpReads(void *data, char *, char *, int, int)
{
    const CaptureLimits *limits = static_cast<const CaptureLimits *>(data);
    if (limits->socket >= 0) {
        struct timeval tv = {limits->timeout > 0 ? limits->timeout : 1, 0};
        setsockopt(limits->socket, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    }
    return CURL_PREREQFUNC_OK;
}

int captureProgress(void *data, curl_off_t, curl_off_t dlnow, curl_off_t, curl_off_t)
{
    const CaptureLimits *limits = static_cast<const CaptureLimits *>(data);
    auto seconds = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - limits->start);
    return seconds.count() > limits->timeout || dlnow > limits->maxSize;
}

/* Hands a finished transfer to the engine's recorder, if one is installed. */
void record(Engine &eng, TransferKind kind, const char *url, const char *range, const FetchResult &r)
{
    if (eng.transfers.recorder)
        eng.transfers.recorder({kind, url, range ? range : "", r.ok() ? r.bytes : -1, r.code});
}

/* The stream capture into r: bytes are the body bytes captured. */
void captureStream(Engine &eng, const char *url, int timeout, const char *bodyPath, int maxSize, int live,
                   FetchResult &r)
{
    TransferState &ts = *eng.transfers.state;
    TransferHandle &streamHandle = ts.streamHandle;
    TransferStatus &status = ts.status;
    if (std::strncmp(eng.device, streamHandle.interfaceName, INTERFACE_NAME_LEN) != 0)
        releaseHandle(streamHandle, eng.device);
    if (!streamHandle.curl)
        setupHandle(streamHandle, eng);
    CURL *c = streamHandle.curl.get();
    OutputsGuard guard{status};
    if (!readyToTransfer(eng, streamHandle, r))
        return;
    /* librtmp takes its options after the URL, separated by a space, which
     * only a URL handle parsed to allow spaces lets through. */
    bool rtmp = isRtmpUrl(url);
    std::unique_ptr<CURLU, CurlUrlCleanup> rtmpUrl;
    if (rtmp && live) {
        std::string withOption = std::string(url) + " live=1";
        rtmpUrl.reset(curl_url());
        ASSERT(rtmpUrl != nullptr);
        if (curl_url_set(rtmpUrl.get(), CURLUPART_URL, withOption.c_str(),
                         CURLU_ALLOW_SPACE | CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK)
            rtmpUrl.reset(); /* libcurl judges the plain URL below */
    }
    curl_easy_setopt(c, CURLOPT_CURLU, rtmpUrl.get());
    curl_easy_setopt(c, CURLOPT_URL, url);
    reportCookies(c);
    if (!openOutputs(status, nullptr, bodyPath, r))
        return;

    CaptureLimits limits{maxSize, timeout, {}, -1};
    curl_easy_setopt(c, CURLOPT_WRITEHEADER, status.header.get());
    curl_easy_setopt(c, CURLOPT_WRITEDATA, status.body.get());
    curl_easy_setopt(c, CURLOPT_TIMEOUT, static_cast<long>(timeout));
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, static_cast<long>(timeout));
    curl_easy_setopt(c, CURLOPT_MAXFILESIZE, static_cast<long>(maxSize));
    curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, captureProgress);
    curl_easy_setopt(c, CURLOPT_XFERINFODATA, &limits);
    curl_easy_setopt(c, CURLOPT_SOCKOPTFUNCTION, rtmp ? rememberSocket : nullptr);
    curl_easy_setopt(c, CURLOPT_SOCKOPTDATA, &limits);
    curl_easy_setopt(c, CURLOPT_PREREQFUNCTION, rtmp ? boundRtmpReads : nullptr);
    curl_easy_setopt(c, CURLOPT_PREREQDATA, &limits);
    report3("Fetching stream using libcurl.\n");
    limits.start = std::chrono::steady_clock::now();
    CURLcode rc = curl_easy_perform(c);
    closeOutputs(status);
    curl_easy_setopt(c, CURLOPT_CURLU, nullptr);
    curl_easy_setopt(c, CURLOPT_XFERINFODATA, nullptr);
    curl_easy_setopt(c, CURLOPT_SOCKOPTDATA, nullptr);
    curl_easy_setopt(c, CURLOPT_PREREQDATA, nullptr);

    if (rc == CURLE_OK || rc == CURLE_OPERATION_TIMEDOUT || rc == CURLE_ABORTED_BY_CALLBACK) {
        curl_off_t bodyBytes = 0;
        curl_easy_getinfo(c, CURLINFO_SIZE_DOWNLOAD_T, &bodyBytes);
        r.bytes = r.bodySize = clampInt(bodyBytes);
        return;
    }
    failFromCurl(r, mapStreamError, rc, ts.curlErrorBuffer);
    if (rc == CURLE_UNSUPPORTED_PROTOCOL)
        refusedScheme(c, streamHandle, url, r);
}

/* The out-arguments of the two adapters. */
int spreadResult(const FetchResult &r, char *errorText, int *errorCode)
{
    if (r.ok())
        return r.bytes;
    setText(errorText, STR_ALARMTXT, r.text.c_str());
    *errorCode = r.code;
    return -1;
}

} // namespace

FetchResult fetch(Engine &eng, const FetchRequest &request)
{
    ASSERT(request.url != nullptr);
    /* url may be the very text that effectiveUrl replaces. */
    std::string target(request.url);
    FetchRequest req = request;
    req.url = target.c_str();
    FetchResult r;
    bool repeat = false;
    while (fetchAttempt(eng, req, repeat, r) == Attempt::Repeat)
        repeat = true;
    record(eng, TransferKind::Url, req.url, req.range, r);
    return r;
}

void keepFetchError(const FetchResult &result, channel *ch)
{
    if (!result.ok())
        setChannelError(ch, result.code, result.text.c_str());
}

void keepFetchError(const FetchResult &result, profile *p)
{
    if (!result.ok())
        setProfileError(p, result.code, result.text.c_str());
}

int fetchUrl(Engine &eng, const char *url, int timeout, const char *bodyPath, const char *headerPath,
             char *errorText, int *errorCode, int *bodySize, int *headerSize, int maxSize,
             std::string *effectiveUrl, const char *range)
{
    ASSERT(url != nullptr && errorText != nullptr && errorCode != nullptr);
    ASSERT(bodySize != nullptr && headerSize != nullptr);
    FetchResult r = fetch(eng, {.url = url,
                                .timeout = timeout,
                                .bodyPath = bodyPath,
                                .headerPath = headerPath,
                                .maxSize = maxSize,
                                .range = range,
                                .effectiveUrl = effectiveUrl});
    *bodySize = r.bodySize;
    *headerSize = r.headerSize;
    return spreadResult(r, errorText, errorCode);
}

int fetchStream(Engine &eng, const char *url, int timeout, const char *bodyPath, char *errorText,
                int *errorCode, int maxSize, int live)
{
    ASSERT(url != nullptr && errorText != nullptr && errorCode != nullptr);
    FetchResult r;
    captureStream(eng, url, timeout, bodyPath, maxSize, live, r);
    record(eng, TransferKind::Stream, url, nullptr, r);
    return spreadResult(r, errorText, errorCode);
}

void mapCurlError(int result, const char *curlText, char *errorText, int *errorCode)
{
    struct Mapping {
        int result;
        const char *message;
        int code;
    };
    static const Mapping table[] = {
        {CURLE_UNSUPPORTED_PROTOCOL, "libcurl: Unsupported protocol\n", OTT_ERR_SEND},
        {CURLE_URL_MALFORMAT, "libcurl: URL malformat\n", OTT_ERR_TRANSFER},
        {CURLE_COULDNT_RESOLVE_PROXY, "libcurl: Couldn't resolve proxy\n", OTT_ERR_RESOLVE},
        {CURLE_COULDNT_RESOLVE_HOST, "libcurl: Couldn't resolve host\n", OTT_ERR_RESOLVE},
        {CURLE_COULDNT_CONNECT, "libcurl: Couldn't connect \n", OTT_ERR_CONNECT},
        {CURLE_HTTP_RETURNED_ERROR, "libcurl: HTTP returned error\n", OTT_ERR_TRANSFER},
        {CURLE_WRITE_ERROR, "libcurl: Write error\n", OTT_ERR_RECEIVE},
        {CURLE_OPERATION_TIMEDOUT, "libcurl: Operation timedout\n", OTT_ERR_TIMEOUT},
        {CURLE_INTERFACE_FAILED, "libcurl: Interface failed\n", OTT_ERR_CONNECT},
        {CURLE_TOO_MANY_REDIRECTS, "libcurl: Too many redirects\n", OTT_ERR_REDIRECT},
        {CURLE_GOT_NOTHING, "libcurl: Got nothing\n", OTT_ERR_NOTHING},
        {CURLE_SEND_ERROR, "libcurl: Send error\n", OTT_ERR_SEND},
        {CURLE_RECV_ERROR, "libcurl: Receive error\n", OTT_ERR_RECEIVE},
        {CURLE_BAD_CONTENT_ENCODING, "libcurl: Bad content encoding\n", OTT_ERR_RECEIVE},
        {CURLE_FILESIZE_EXCEEDED, "libcurl: Filesize exceeded\n", OTT_ERR_LARGE},
    };
    const char *message = "libcurl: Other error\n";
    int code = OTT_ERR_TRANSFER;
    for (const Mapping &m : table) {
        if (m.result == result) {
            message = m.message;
            code = m.code;
            break;
        }
    }
    report4("%s", message);
    /* An empty buffer would leave the status document with a code but no
     * words; libcurl's own name of the result says at least something. */
    const char *text = curlText && curlText[0]
                           ? curlText
                           : curl_easy_strerror(static_cast<CURLcode>(result));
    setText(errorText, STR_ALARMTXT, text);
    *errorCode = code;
}

void mapStreamError(int result, const char *curlText, char *errorText, int *errorCode)
{
    struct Mapping {
        int result;
        const char *message;
        const char *text;
        bool fixedText; /* the text, never the buffer */
        int code;
    };
    static const Mapping table[] = {
        {CURLE_UNSUPPORTED_PROTOCOL, "libcurl: Unsupported protocol\n", "Unsupported protocol",
         false, OTT_ERR_SEND},
        {CURLE_FAILED_INIT, "libcurl: Unable to find RTMP stream on server\n",
         "Unable to find RTMP stream on server", true, OTT_ERR_CLIENT},
        {CURLE_URL_MALFORMAT, "libcurl: URL malformat\n", "URL malformat", false, OTT_ERR_TRANSFER},
        {CURLE_COULDNT_RESOLVE_HOST, "libcurl: Couldn't resolve host\n", "Couldn't resolve host",
         false, OTT_ERR_RESOLVE},
        {CURLE_COULDNT_CONNECT, "libcurl: Unable to connect to RTMP server\n",
         "Unable to connect to RTMP server", true, OTT_ERR_CONNECT},
        {CURLE_OUT_OF_MEMORY, "libcurl: Out of memory!\n", "Out of memory!", false, OTT_ERR_FORMAT},
        {CURLE_SEND_ERROR, "libcurl: Send error\n", "Send error\n", false, OTT_ERR_SEND},
        {CURLE_RECV_ERROR, "libcurl: Unable to download from RTMP stream\n",
         "Unable to download from RTMP stream", true, OTT_ERR_RECEIVE},
    };
    bool hasBuffer = curlText && curlText[0];
    for (const Mapping &m : table) {
        if (m.result == result) {
            report4("%s", m.message);
            setText(errorText, STR_ALARMTXT, !m.fixedText && hasBuffer ? curlText : m.text);
            *errorCode = m.code;
            return;
        }
    }
    report4("libcurl: Unknown error: %d\n", result);
    setText(errorText, STR_ALARMTXT, hasBuffer ? curlText : "Unknown error");
    *errorCode = OTT_ERR_FORMAT;
}

void setFreeSpaceQuery(Engine &eng, FreeSpaceQuery query)
{
    eng.transfers.freeSpaceQuery = query ? query : ::statvfs;
}

} // namespace livemon
