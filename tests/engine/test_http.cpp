/* Transfers against real origins on the loopback interface: a private nginx
 * and the scripted origin for what nginx cannot be told to do. */
#include "capture.h"
#include "channel.h"
#include "debug/print.h"
#include "engine_context.h"
#include "ffmpeg_live.h"
#include "http.h"
#include "nginx.h"
#include "origin.h"
#include "engine_paths.h"
#include "testenv.h"

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <gtest/gtest.h>
#include <sys/statvfs.h>

using namespace livemon;

using vrltest::captureStderr;
using vrltest::captureStdout;
using vrltest::capturedStderr;
using vrltest::capturedStdout;

namespace {

// Returns an AssertionResult rather than a bool so that a failed EXPECT_TRUE prints both strings.
// An empty part is found in any text and therefore passes.
testing::AssertionResult Contains(const std::string &text, const std::string &part)
{
    if (text.find(part) != std::string::npos)
        return testing::AssertionSuccess();
    return testing::AssertionFailure() << "'" << text << "' lacks '" << part << "'";
}
// rfind with start position 0 can match only at index 0, so this is a prefix test: "2345" begins
// with "23" but not with "34". An empty head matches any text.
testing::AssertionResult BeginsWith(const std::string &text, const std::string &head)
{
    if (text.rfind(head, 0) == 0)
        return testing::AssertionSuccess();
    return testing::AssertionFailure() << "'" << text << "' does not begin with '" << head << "'";
}

/* Resolving a name normally asks the configured name server, which may be
 * off this machine; a label longer than 63 characters fails before any
 * query is sent. */
const std::string UNRESOLVABLE_HOST = std::string(70, 'n') + ".invalid";

// Shared fixture for the transfer tests. gtest builds a new object for each test, so the engine,
// the temporary root, the scripted origin and its request counts start afresh. SetUp derives the
// output paths and plants the error marker; tests then call fetch() or fetchStream() and compare
// the return value, the two output files and the error fields.
class FetchTest : public testing::Test {
protected:
    Engine eng;
    void SetUp() override
    {
        vrltest::make_dirs(vrl_path(PATH_VAR_DIR));
        bodyPath = root.file("/var/opt/vrl/ott1/ott_ch_0.m3u8");
        headerPath = root.file("/var/opt/vrl/ott1/ott_ch_0.http");
        eng.device[0] = '\0';
        setText(eng.userAgent, STR_USERAGENT, DEFAULT_USER_AGENT);
        setFreeSpaceQuery(eng, nullptr);
        keepErrorFields();
    }
    void TearDown() override
    {
        eng.device[0] = '\0';
        setFreeSpaceQuery(eng, nullptr);
        set_report_level(2);
    }

    /* Error fields hold a marker that a successful transfer leaves alone. */
    void keepErrorFields()
    {
        // The marker code 1 lies outside the codes in the mapping tables further down (2503 to
        // 2900), so finding 1 and this text afterwards shows that the transfer wrote neither
        // field. A test that runs several transfers has to call this again before each one whose
        // error fields it checks.
        std::strcpy(errorText, "earlier text");
        errorCode = 1;
    }
    // Fills in the fixture's paths and fields so that a test names only what it varies. The return
    // value is fetchUrl's own: header plus body bytes on success, -1 on failure. Being a member,
    // it hides livemon::fetch inside the tests.
    int fetch(const std::string &url, int maxSize = DEFAULT_MAX_MANIFEST_SIZE, int timeout = 5,
              const char *range = nullptr, std::string *effectiveUrl = nullptr)
    {
        // Sizes from an earlier call must not satisfy a later check: if fetchUrl left them alone,
        // both would stay -1 and expectSuccess would fail on headerSize > 0.
        bodySize = headerSize = -1;
        return fetchUrl(eng, url.c_str(), timeout, bodyPath.c_str(), headerPath.c_str(), errorText,
                        &errorCode, &bodySize, &headerSize, maxSize, effectiveUrl, range);
    }
    std::string body() const { return vrltest::read_file(bodyPath); }
    std::string header() const { return vrltest::read_file(headerPath); }
    /* A transfer that worked: sizes add up, the files hold what came, the
     * error fields are untouched. */
    void expectSuccess(int result, const std::string &expectedBody, const std::string &what)
    {
        // The result counts header and body together, so an empty body still gives a positive
        // result and success can be told from -1. With 150 header bytes and the body "abc" it
        // would be 153.
        EXPECT_EQ(result, headerSize + bodySize) << what;
        EXPECT_GT(headerSize, 0) << what;
        EXPECT_EQ(bodySize, static_cast<int>(expectedBody.size())) << what;
        EXPECT_EQ(body(), expectedBody) << what;
        // After a redirect the header file holds the block of each answer, and headerSize has to
        // cover them all, not just the last one.
        EXPECT_EQ(header().size(), static_cast<size_t>(headerSize)) << what;
        EXPECT_EQ(errorCode, 1) << what;
        EXPECT_STREQ(errorText, "earlier text") << what;
    }

    // Members are constructed before SetUp runs, which is what lets SetUp derive bodyPath and
    // headerPath from this root.
    vrltest::TempRoot root;
    vrltest::ScriptedOrigin origin;
    std::string bodyPath, headerPath;
    char errorText[STR_ALARMTXT];
    int errorCode = 0;
    int bodySize = -1;
    int headerSize = -1;
};

TEST_F(FetchTest, StatusClassesGiveTheirCodesAndTexts)
{
    struct Case {
        const char *path;
        const char *behaviour;
        int code; /* 0: success */
        const char *text;  /* error text, or the body on success */
        int requests;
    } cases[] = {
        {"/ok.m3u8", R"({"body": "#EXTM3U\n"})", 0, "#EXTM3U\n", 1},
        {"/empty.m3u8", R"({"body": ""})", 0, "", 1},
        {"/odd", R"({"status": 600, "body": "odd"})", 0, "odd", 1},
        {"/a/b.m3u8", R"({"status": 404, "body": "no"})", OTT_ERR_CLIENT,
         "404 Client error (127.0.0.1) (b.m3u8)", 1},
        {"/live/c.ts", R"({"status": 503})", OTT_ERR_SERVER, "503 Server error (127.0.0.1) (c.ts)", 1},
        {"/m/choice.mpd", R"({"status": 300, "body": "pick"})", OTT_ERR_REDIRECT,
         "300 Redirection (127.0.0.1) (choice.mpd)", 1},
        /* A 304 is asked again once, on a fresh handle. */
        {"/nm/once.m3u8", R"({"sequence": [{"status": 304}, {"body": "fresh"}]})", 0, "fresh", 2},
        {"/nm/twice.m3u8", R"({"status": 304})", OTT_ERR_REDIRECT,
         "304 Redirection (127.0.0.1) (twice.m3u8)", 2},
    };
    for (const Case &c : cases) {
        origin.route(c.path, c.behaviour);
        keepErrorFields();
        int result = fetch(origin.url(c.path));
        if (c.code == 0) {
            expectSuccess(result, c.text, c.path);
        } else {
            EXPECT_EQ(result, -1) << c.path;
            EXPECT_EQ(errorCode, c.code) << c.path;
            EXPECT_STREQ(errorText, c.text) << c.path;
        }
        // Paths in the table are distinct, so the count belongs to this case alone. It is 2 only
        // for the 304 rows: the second 304 is reported as an error instead of being asked a third
        // time.
        EXPECT_EQ(origin.count(c.path), c.requests) << c.path;
    }
}

/* fetch() answers in one result: the sizes of the response that came, a
 * failed status included (callers record a manifest size from it), one
 * record per call for the recorder (the 304 repeat included), and
 * keepFetchError() writes a record's error only when the fetch failed. */
TEST_F(FetchTest, OneResultPerFetch)
{
    const std::string closed = "http://127.0.0.1:" + std::to_string(vrltest::free_port()) + "/x";
    struct Case {
        const char *path; /* nullptr: a port nobody listens on */
        const char *behaviour;
        int code;
        // Size of the body that came, also when the fetch failed: 5 for the "gone!" of the 404,
        // 200 for the chunked body that exceeds the limit of 100, and 0 where no connection was
        // made.
        int bodySize;
        int requests;
    } cases[] = {
        {"/r/ok", R"({"body": "abc"})", 0, 3, 1},
        {"/r/empty", R"({"body": ""})", 0, 0, 1},
        {"/r/gone", R"({"status": 404, "body": "gone!"})", OTT_ERR_CLIENT, 5, 1},
        {"/r/once", R"({"sequence": [{"status": 304}, {"body": "fresh"}]})", 0, 5, 2},
        {"/r/twice", R"({"status": 304})", OTT_ERR_REDIRECT, 0, 2},
        {"/r/large", R"({"size": 200, "length": "chunked"})", OTT_ERR_LARGE, 200, 1},
        {nullptr, nullptr, OTT_ERR_CONNECT, 0, 0},
    };
    std::vector<TransferRecord> records;
    // The recorder refers to the local vector, so the vector has to outlive every fetch made
    // through this engine while the recorder is set. The fixture's TearDown starts no transfer.
    eng.transfers.recorder = [&](const TransferRecord &t) { records.push_back(t); };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.path ? c.path : closed);
        if (c.path)
            origin.route(c.path, c.behaviour);
        std::string url = c.path ? origin.url(c.path) : closed;
        records.clear();
        profile p;
        // Plays the part of an error recorded earlier. After a success it must still be there,
        // after a failure it must be replaced by the code and text of the result.
        setProfileError(&p, 1, "earlier text");

        // The qualifier is needed because the fixture's own fetch() hides the engine function of
        // the same name.
        FetchResult r = livemon::fetch(
            eng, {.url = url.c_str(), .timeout = 5, .bodyPath = bodyPath.c_str(), .headerPath = headerPath.c_str(), .maxSize = 100});
        keepFetchError(r, &p);

        EXPECT_EQ(r.code, c.code);
        EXPECT_EQ(r.bodySize, c.bodySize);
        // A header is expected from each case that reaches the origin, failed statuses included.
        // Only the closed port yields none.
        EXPECT_EQ(r.headerSize > 0, c.path != nullptr);
        if (c.code == 0) {
            EXPECT_TRUE(r.ok());
            EXPECT_EQ(r.bytes, r.headerSize + r.bodySize);
            // Holds for the empty body as well, because the header bytes alone make the byte count
            // positive.
            EXPECT_TRUE(r.received());
            EXPECT_TRUE(r.text.empty());
            EXPECT_EQ(p.fail, 1);
            EXPECT_STREQ(p.error, "earlier text");
        } else {
            EXPECT_FALSE(r.ok());
            EXPECT_FALSE(r.received());
            // On failure the byte count is 0 although headerSize and bodySize keep what came, so
            // callers must not add the sizes up to decide whether a fetch worked.
            EXPECT_EQ(r.bytes, 0);
            EXPECT_FALSE(r.text.empty());
            EXPECT_EQ(p.fail, r.code);
            EXPECT_EQ(p.error, r.text);
        }
        // Fatal on purpose, since the lines below index the first record. The /r/once and /r/twice
        // cases send two requests and still have to produce a single record.
        ASSERT_EQ(records.size(), 1u);
        EXPECT_EQ(records[0].url, url);
        // The record follows the integer convention of fetchUrl, bytes or -1, whereas the result
        // object reports 0 bytes for a failure.
        EXPECT_EQ(records[0].result, r.ok() ? r.bytes : -1);
        EXPECT_EQ(records[0].errorCode, r.code);
        if (c.path) {
            EXPECT_EQ(origin.count(c.path), c.requests);
        }
    }
}

TEST_F(FetchTest, RealOriginServesFilesRangesAndMisses)
{
    vrltest::TempDir docs;
    vrltest::write_file(docs.path() + "/live/seg_7.ts", "0123456789");
    // Declared after docs, so the server is destroyed before the directory it serves from.
    vrltest::Nginx nginx(docs.path());

    expectSuccess(fetch(nginx.url("/live/seg_7.ts")), "0123456789", "whole");
    EXPECT_TRUE(BeginsWith(header(), "HTTP/1.1 200"));
    // Both ends of a range are inclusive: "2-5" of "0123456789" is the four bytes "2345", and
    // nginx answers 206 instead of 200. The limit 100 and the timeout 5 are passed only to reach
    // the range parameter.
    expectSuccess(fetch(nginx.url("/live/seg_7.ts"), 100, 5, "2-5"), "2345", "range");
    EXPECT_TRUE(BeginsWith(header(), "HTTP/1.1 206"));

    EXPECT_EQ(fetch(nginx.url("/live/seg_8.ts")), -1);
    EXPECT_EQ(errorCode, OTT_ERR_CLIENT);
    EXPECT_STREQ(errorText, "404 Client error (127.0.0.1) (seg_8.ts)");
}

// The limit works in two ways. With an announced length libcurl can refuse by itself and supplies
// the text; with a chunked body, or one that ends when the connection closes, no length is known
// beforehand and the engine's own "Large manifest file" text appears. Both ways must end in
// OTT_ERR_LARGE.
TEST_F(FetchTest, OversizeBodiesAreRefusedWithOrWithoutAnnouncedLength)
{
    struct Case {
        const char *length;
        int size;
        bool refused;
        bool ownText; /* "Large manifest file" rather than libcurl's text */
    } cases[] = {
        {"announce", 600000, true, false},
        {"chunked", 600000, true, true},
        {"close", 600000, true, true},
        {"chunked", 500000, false, false}, /* the limit itself is allowed */
    };
    for (const Case &c : cases) {
        std::string what = std::string(c.length) + " " + std::to_string(c.size);
        // Length mode and size together form the path, for example /chunked600000 and
        // /chunked500000, so the two chunked rows get separate routes.
        std::string path = "/" + std::string(c.length) + std::to_string(c.size);
        origin.route(path, R"({"size": )" + std::to_string(c.size) + R"(, "length": ")" +
                               c.length + R"("})");
        keepErrorFields();
        int result = fetch(origin.url(path), 500000);
        if (!c.refused) {
            // Exactly 500000 bytes against a limit of 500000 passes, so the comparison has to be
            // "greater than", not "greater or equal".
            EXPECT_EQ(result, headerSize + c.size) << what;
            continue;
        }
        EXPECT_EQ(result, -1) << what;
        EXPECT_EQ(errorCode, OTT_ERR_LARGE) << what;
        if (c.ownText)
            EXPECT_STREQ(errorText, "Large manifest file (600000 bytes)") << what;
        else
            EXPECT_FALSE(Contains(errorText, "Large manifest")) << what;
    }
}

// Each row provokes one libcurl failure and checks the engine code together with the printed
// message. The one-second timeout turns the three-second delay into a timeout, and the
// self-redirect runs until the redirect limit. The last URL opens a bracket it never closes, which
// makes it malformed.
TEST_F(FetchTest, TransportFailuresMapToEngineCodes)
{
    int closedPort = vrltest::free_port();
    origin.route("/slow.m3u8", R"({"delay": 3, "body": "late"})");
    origin.route("/loop.m3u8", R"({"redirect": "/loop.m3u8"})");
    struct Case {
        std::string url;
        int code;
        const char *message; /* printed at level 4 */
    } cases[] = {
        {origin.url("/slow.m3u8"), OTT_ERR_TIMEOUT, "libcurl: Operation timedout\n"},
        {"http://" + UNRESOLVABLE_HOST + "/a.m3u8", OTT_ERR_RESOLVE, "libcurl: Couldn't resolve host\n"},
        {"http://127.0.0.1:" + std::to_string(closedPort) + "/a.m3u8", OTT_ERR_CONNECT,
         "libcurl: Couldn't connect \n"},
        {origin.url("/loop.m3u8"), OTT_ERR_REDIRECT, "libcurl: Too many redirects\n"},
        {"nosuch://127.0.0.1/a.m3u8", OTT_ERR_SEND, "libcurl: Unsupported protocol\n"},
        {"http://[127.0.0.1/a.m3u8", OTT_ERR_TRANSFER, "libcurl: URL malformat\n"},
    };
    // The libcurl messages are printed only at a high enough report level. TearDown puts the level
    // back to 2, so later tests are not affected.
    set_report_level(4);
    for (const Case &c : cases) {
        keepErrorFields();
        captureStdout();
        int result = fetch(c.url, 500000, 1);
        std::string out = capturedStdout();
        EXPECT_EQ(result, -1) << c.url;
        EXPECT_EQ(errorCode, c.code) << c.url;
        EXPECT_TRUE(Contains(out, c.message)) << c.url;
        // The wording comes from libcurl and is not pinned here; it is enough that some text
        // replaced the marker.
        EXPECT_GT(std::strlen(errorText), 0u) << c.url;
        EXPECT_STRNE(errorText, "earlier text") << c.url;
    }
}

/* Outputs are files the engine reads back (playlists, manifests) and hands
 * on (chunks): after a transfer they hold what it brought and nothing of an
 * earlier, longer content, whatever way the transfer ended. */
TEST_F(FetchTest, OutputsHoldOnlyWhatTheLastTransferBrought)
{
    int closedPort = vrltest::free_port();
    origin.route("/short", R"({"body": "new"})");
    origin.route("/missing", R"({"status": 404, "body": "no"})");
    origin.route("/nm", R"({"sequence": [{"status": 304}, {"body": "fresh"}]})");
    struct Case {
        std::string url;
        const char *body;
        const char *status; /* first header line; nullptr: no header came */
    } cases[] = {
        {origin.url("/short"), "new", "HTTP/1.1 200"},
        {origin.url("/missing"), "no", "HTTP/1.1 404"},
        {origin.url("/nm"), "fresh", "HTTP/1.1 200"}, /* only the repeat's answer */
        {"http://127.0.0.1:" + std::to_string(closedPort) + "/a", "", nullptr},
    };
    // The filler is longer than any of the answers and uses a character that none of them
    // contains, so a file that was overwritten without being truncated would show up through a
    // tail of '~'.
    const std::string earlier(5000, '~');
    for (const Case &c : cases) {
        SCOPED_TRACE(c.url);
        vrltest::write_file(bodyPath, earlier);
        vrltest::write_file(headerPath, earlier);
        int result = fetch(c.url, DEFAULT_MAX_MANIFEST_SIZE, 2);
        EXPECT_EQ(body(), c.body);
        if (!c.status) {
            // A refused connection brings nothing, and the outputs have to be emptied all the
            // same; otherwise a reader would take the earlier content for the new answer.
            EXPECT_EQ(result, -1);
            EXPECT_EQ(header(), "");
            continue;
        }
        EXPECT_TRUE(BeginsWith(header(), c.status));
        EXPECT_EQ(header().find('~'), std::string::npos);
        // A header block ends with an empty line, so these four characters must be the last in the
        // file. For /nm this also goes with the 200 check above: the header of the first 304
        // answer is gone.
        EXPECT_EQ(header().substr(header().size() - 4), "\r\n\r\n");
    }
}

// Base for the other queries, which call it and then replace f_bfree. 511 blocks of 4096 bytes are
// 2093056 bytes, one block below the 2097152 of 2 MiB.
int fullDisk(const char *, struct statvfs *out)
{
    // Fields not set below stay 0, f_bavail among them. As the accepting cases pass with f_bavail
    // at 0, the engine's check must go by f_bfree.
    std::memset(out, 0, sizeof *out);
    out->f_bsize = out->f_frsize = 4096;
    out->f_bfree = 511; /* 4 KiB short of 2 MiB */
    return 0;
}
int justEnough(const char *, struct statvfs *out)
{
    fullDisk(nullptr, out);
    // 512 × 4096 is 2097152, exactly 2 MiB, the smallest amount that is accepted.
    out->f_bfree = 512;
    return 0;
}
int noFreeBlocks(const char *, struct statvfs *out)
{
    fullDisk(nullptr, out);
    out->f_bfree = 0;
    return 0;
}
int hugeDisk(const char *, struct statvfs *out)
{
    fullDisk(nullptr, out);
    // With 64-bit counts the product modulo 2^64 is 2^64 - 4096. Read as a signed number that is
    // -4096, which would make a huge disk look full.
    out->f_bfree = ~static_cast<fsblkcnt_t>(0); /* product overflows */
    return 0;
}
// Leaves the struct untouched, so the engine has to decide by the return value and not by the
// contents.
int failingQuery(const char *, struct statvfs *) { return -1; }

// Covers both entry points, fetchUrl and fetchStream. A refused transfer must leave no trace: no
// request at the origin and no change to the existing output file.
TEST_F(FetchTest, TooLittleFreeSpaceStopsEveryTransferBeforeConnecting)
{
    origin.route("/a.m3u8", R"({"body": "content"})");
    struct Case {
        const char *what;
        FreeSpaceQuery query;
        bool refused;
    } cases[] = {
        {"2 MiB less 4 KiB", fullDisk, true},
        {"no free blocks", noFreeBlocks, true},
        {"query fails", failingQuery, true},
        {"exactly 2 MiB", justEnough, false},
        {"overflowing size", hugeDisk, false},
    };
    for (const Case &c : cases) {
        setFreeSpaceQuery(eng, c.query);
        vrltest::write_file(bodyPath, "previous body");
        // Taken anew for each case because the accepted ones do reach the origin and raise the
        // count.
        int before = origin.count("/a.m3u8");
        keepErrorFields();
        int result = fetch(origin.url("/a.m3u8"));
        if (!c.refused) {
            EXPECT_GT(result, 0) << c.what;
            EXPECT_EQ(body(), "content") << c.what;
            continue;
        }
        EXPECT_EQ(result, -1) << c.what;
        EXPECT_EQ(errorCode, OTT_ERR_CONTENT) << c.what;
        EXPECT_STREQ(errorText, "Not enough free space left, aborting") << c.what;
        // The old content survives only if the space check comes before the output file is opened,
        // since opening it for a transfer empties it.
        EXPECT_EQ(body(), "previous body") << c.what;

        keepErrorFields();
        // The arguments after the URL are the time limit in seconds, the output path (null for
        // none), the error fields, the size at which the capture stops, and the live flag. An http
        // URL would otherwise be refused with OTT_ERR_SEND, so OTT_ERR_CONTENT below shows that
        // the space check comes before the protocol check.
        EXPECT_EQ(fetchStream(eng, origin.url("/a.m3u8").c_str(), 1, bodyPath.c_str(), errorText,
                              &errorCode, 1000, 0),
                  -1)
            << c.what;
        EXPECT_EQ(errorCode, OTT_ERR_CONTENT) << c.what;
        EXPECT_EQ(origin.count("/a.m3u8"), before) << c.what;
    }
}

TEST_F(FetchTest, TheFreeSpaceQueryAsksTheStateFileSystem)
{
    // Static, so the lambda can use it without a capture and remains convertible to a plain
    // function pointer, like the queries above.
    static std::string asked;
    setFreeSpaceQuery(eng, [](const char *path, struct statvfs *out) {
        asked = path;
        return justEnough(path, out);
    });
    origin.route("/a", R"({"body": "x"})");
    EXPECT_GT(fetch(origin.url("/a")), 0);
    // The path has to lie below the test's root, which shows that the engine resolves the state
    // directory through the configured root and not as an absolute path of the machine.
    EXPECT_EQ(asked, root.path() + "/var/opt/vrl/");
}

// The client port seen by the origin stands for the connection: the same port means it was reused,
// another one means it was opened anew. The cookie echoed by /echo shows in the same way whether
// the handle kept its cookies.
TEST_F(FetchTest, HandleKeepsConnectionAndCookiesUntilRenewed)
{
    origin.route("/login", R"({"body": "ok", "set_cookie": "sess=41; Path=/"})");
    origin.route("/echo", R"({"echo": "cookie"})");
    origin.route("/nm", R"({"sequence": [{"status": 304}, {"body": "fresh"}]})");

    ASSERT_GT(fetch(origin.url("/login")), 0);
    ASSERT_GT(fetch(origin.url("/echo")), 0);
    EXPECT_EQ(body(), "sess=41");
    int firstPort = origin.last_client_port("/echo");
    EXPECT_EQ(origin.last_client_port("/login"), firstPort);

    /* A new interface means a new handle: new connection, no cookies. */
    setText(eng.device, STR_DEVICE, "lo");
    ASSERT_GT(fetch(origin.url("/echo")), 0);
    EXPECT_EQ(body(), "");
    // The first connection's port is still the reference here; the new handle must not take that
    // connection over.
    EXPECT_NE(origin.last_client_port("/echo"), firstPort);

    /* So does the repeat after a 304. */
    ASSERT_GT(fetch(origin.url("/login")), 0);
    // The login just before stored a cookie on the current handle, and without a renewal /echo
    // would answer "sess=41" again. The 304 makes the engine repeat on a fresh handle, which drops
    // the cookie.
    ASSERT_GT(fetch(origin.url("/nm")), 0);
    ASSERT_GT(fetch(origin.url("/echo")), 0);
    EXPECT_EQ(body(), "");
}

// Two passes run inside one call: /old redirects to /new, which answers 304, and the repeat starts
// again at /old and gets the body from /new. This exposes any code that reads the request URL
// after the effective URL has been stored.
TEST_F(FetchTest, RedirectsAreFollowedAndTheEffectiveUrlKept)
{
    origin.route("/old/index.m3u8", R"({"redirect": "/new/index.m3u8"})");
    /* The 304 makes the whole call run again after the URL field changed. */
    origin.route("/new/index.m3u8", R"({"sequence": [{"status": 304}, {"body": "#EXTM3U\n"}]})");
    origin.route("/warm", R"({"body": ""})");
    ASSERT_GT(fetch(origin.url("/warm")), 0); /* the handle is on no interface now */
    setText(eng.userAgent, STR_USERAGENT, "probe/2.0 (test)");
    setText(eng.device, STR_DEVICE, "lo"); /* a fresh handle takes the new agent */
    std::string url = origin.url("/old/index.m3u8");

    set_report_level(3); /* the reports print the URL too */
    captureStdout();
    /* As the type detection passes it: the channel's url is also where the
     * effective URL goes. */
    int result = fetchUrl(eng, url.c_str(), 5, bodyPath.c_str(), headerPath.c_str(), errorText, &errorCode,
                          &bodySize, &headerSize, 500000, &url, nullptr);
    std::string out = capturedStdout();
    // The marker checked here still dates from SetUp, as the warm-up fetch succeeded and left the
    // error fields alone.
    expectSuccess(result, "#EXTM3U\n", "redirect");
    EXPECT_EQ(url, origin.url("/new/index.m3u8"));
    // Followed redirects leave both answers in the header file in order of arrival, the 302 first,
    // so the final status is not on the first line.
    EXPECT_TRUE(BeginsWith(header(), "HTTP/1.1 302"));
    EXPECT_TRUE(Contains(header(), "HTTP/1.1 200"));
    // Two requests show that the repeat began with the original URL. Had it started from the
    // effective URL, this count would be 1.
    EXPECT_EQ(origin.count("/old/index.m3u8"), 2);
    // url.c_str() points into the very string that receives the effective URL. The report can name
    // the old address only if the engine keeps a copy of its own.
    EXPECT_TRUE(Contains(out, "Done fetching " + origin.url("/old/index.m3u8")));
    EXPECT_EQ(origin.last_header("/new/index.m3u8", "User-Agent"), "probe/2.0 (test)");
}

TEST_F(FetchTest, ServerCertificatesAreVerified)
{
    vrltest::TempDir docs;
    vrltest::write_file(docs.path() + "/a.m3u8", "#EXTM3U\n");
    vrltest::NginxOptions options;
    options.tls = true;
    vrltest::Nginx nginx(docs.path(), options);

    // The test's server has a certificate that libcurl cannot verify, so the transfer must fail.
    // It ends in the general transfer code, which mapCurlError also gives for libcurl's result 60.
    EXPECT_EQ(fetch(nginx.https_url("/a.m3u8")), -1);
    EXPECT_EQ(errorCode, OTT_ERR_TRANSFER);
    EXPECT_TRUE(Contains(errorText, "certificate"));
}

TEST_F(FetchTest, UnopenableOutputsFailWithACodeAndAClearText)
{
    origin.route("/a", R"({"body": "x"})");
    // The parent directories do not exist, so opening the file for writing fails with "No such
    // file or directory" whatever the user's rights.
    std::string missingDir = root.path() + "/no/such/dir/file";
    struct Case {
        // Chooses which of the two fetchUrl outputs gets the bad path; the other one can be
        // opened.
        bool badHeader;
        bool stream;
        const char *prefix;
    } cases[] = {
        {true, false, "status.header == NULL! "},
        {false, false, "status.body == NULL! "},
        {false, true, "status.body == NULL! "},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.prefix) + (c.stream ? " stream" : ""));
        keepErrorFields();
        captureStderr();
        // The stream case needs an rtmp URL, because any other known protocol would be refused
        // before the output matters. An open failure instead of a connect error shows that the
        // file is opened first.
        int result = c.stream ? fetchStream(eng, "rtmp://127.0.0.1:1/live/x", 1, missingDir.c_str(), errorText,
                                            &errorCode, 1000, 0)
                              : fetchUrl(eng, origin.url("/a").c_str(), 5, c.badHeader ? bodyPath.c_str() : missingDir.c_str(),
                                         c.badHeader ? missingDir.c_str() : headerPath.c_str(), errorText,
                                         &errorCode, &bodySize, &headerSize, 100, nullptr, nullptr);
        std::string out = capturedStderr();
        EXPECT_EQ(result, -1);
        // The colon after the prefix is the separator that perror puts between its argument and
        // the system's text.
        EXPECT_TRUE(Contains(out, std::string(c.prefix) + ": No such file or directory"));
        EXPECT_EQ(errorCode, OTT_ERR_RECEIVE);
        EXPECT_STREQ(errorText, "Unable to open output file: No such file or directory");
    }
    // Neither fetchUrl case may have sent a request: outputs are opened before the origin is
    // contacted.
    EXPECT_EQ(origin.count("/a"), 0);
}

TEST_F(FetchTest, OnlyHttpAndHttpsAreFetchedAlsoAfterRedirects)
{
    std::string local = root.file("/etc/secret");
    vrltest::write_file(local, "local secret");
    // Nothing listens here, so an attempt to connect would give OTT_ERR_CONNECT. Getting
    // OTT_ERR_SEND for ftp, rtmp and dict shows that they are refused earlier, while https does go
    // as far as connecting.
    int closedPort = vrltest::free_port();
    origin.route("/to-file", R"({"redirect": "file://)" + local + R"("})");
    origin.route("/to-ftp", R"({"redirect": "ftp://127.0.0.1:)" + std::to_string(closedPort) + R"(/x"})");
    origin.route("/to-https", R"({"redirect": "https://127.0.0.1:)" + std::to_string(closedPort) + R"(/x"})");
    const std::string rtmp = "rtmp://127.0.0.1:" + std::to_string(closedPort) + "/live/x";
    struct Case {
        std::string url;
        int code;
        const char *text; /* nullptr: libcurl's own */
    } cases[] = {
        {"file://" + local, OTT_ERR_SEND, "Protocol \"file\" not allowed, only http and https"},
        {"FILE://" + local, OTT_ERR_SEND, "Protocol \"file\" not allowed, only http and https"},
        {origin.url("/to-file"), OTT_ERR_SEND, "Protocol \"file\" not allowed, only http and https"},
        {origin.url("/to-ftp"), OTT_ERR_SEND, "Protocol \"ftp\" not allowed, only http and https"},
        {rtmp, OTT_ERR_SEND, "Protocol \"rtmp\" not allowed, only http and https"},
        {"dict://127.0.0.1:" + std::to_string(closedPort) + "/x", OTT_ERR_SEND,
         "Protocol \"dict\" not allowed, only http and https"},
        /* a redirect from http to https is followed */
        {origin.url("/to-https"), OTT_ERR_CONNECT, nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.url);
        vrltest::write_file(bodyPath, "");
        keepErrorFields();
        EXPECT_EQ(fetch(c.url), -1);
        EXPECT_EQ(errorCode, c.code);
        if (c.text) {
            EXPECT_STREQ(errorText, c.text);
        }
        // Had the local file been read, its text would stand in the output.
        EXPECT_EQ(body(), "");
    }
    // One request each: the http part of the redirect was carried out, and only then was the
    // target judged.
    EXPECT_EQ(origin.count("/to-file"), 1);
    EXPECT_EQ(origin.count("/to-https"), 1);
}

// A changed agent string is picked up without a new handle, unlike a changed device, which costs
// the connection and the cookies.
TEST_F(FetchTest, ChangedUserAgentAppliesFromTheNextTransfer)
{
    origin.route("/a", R"({"body": "x"})");
    setText(eng.userAgent, STR_USERAGENT, "first/1.0");
    ASSERT_GT(fetch(origin.url("/a")), 0);
    EXPECT_EQ(origin.last_header("/a", "User-Agent"), "first/1.0");
    int port = origin.last_client_port("/a");

    setText(eng.userAgent, STR_USERAGENT, "second/2.0");
    ASSERT_GT(fetch(origin.url("/a")), 0);
    EXPECT_EQ(origin.last_header("/a", "User-Agent"), "second/2.0");
    /* on the same handle and connection: nothing else was renewed */
    EXPECT_EQ(origin.last_client_port("/a"), port);
}

// Codes are written as numbers instead of the OTT_ERR_ names, so that a changed constant fails
// here too. The results are libcurl's own numbers, 28 being its timeout. The rows for 60 and 2
// stand for results without an entry of their own, which fall back to "Other error" and 2650.
TEST(MapCurlErrorTest, EachResultHasItsMessageAndCode)
{
    struct Case {
        int result;
        const char *message;
        int code;
    } cases[] = {
        {1, "libcurl: Unsupported protocol\n", 2620},
        {3, "libcurl: URL malformat\n", 2650},
        {5, "libcurl: Couldn't resolve proxy\n", 2600},
        {6, "libcurl: Couldn't resolve host\n", 2600},
        {7, "libcurl: Couldn't connect \n", 2610},
        {22, "libcurl: HTTP returned error\n", 2650},
        {23, "libcurl: Write error\n", 2630},
        {28, "libcurl: Operation timedout\n", 2510},
        {45, "libcurl: Interface failed\n", 2610},
        {47, "libcurl: Too many redirects\n", 2653},
        {52, "libcurl: Got nothing\n", 2640},
        {55, "libcurl: Send error\n", 2620},
        {56, "libcurl: Receive error\n", 2630},
        {61, "libcurl: Bad content encoding\n", 2630},
        {63, "libcurl: Filesize exceeded\n", 2503},
        {60, "libcurl: Other error\n", 2650},
        {2, "libcurl: Other error\n", 2650},
    };
    set_report_level(4);
    for (const Case &c : cases) {
        char text[STR_ALARMTXT] = "";
        int code = 0;
        captureStdout();
        mapCurlError(c.result, "curl said so", text, &code);
        // Compares the whole output, so the blank before the newline in "Couldn't connect " counts
        // as part of the message.
        EXPECT_EQ(capturedStdout(), c.message) << c.result;
        EXPECT_EQ(code, c.code) << c.result;
        EXPECT_STREQ(text, "curl said so") << c.result;
    }
    // These tests have no fixture to restore the level, so it is done by hand. The loop uses only
    // EXPECT checks, which do not leave the test early.
    set_report_level(2);
}

TEST(MapCurlErrorTest, TextIsCutAndNeverLeftEmpty)
{
    char text[STR_ALARMTXT];
    int code = 0;
    std::string longText(400, 'e');
    mapCurlError(28, longText.c_str(), text, &code);
    // One character less than the buffer size, as the last byte is needed for the terminator.
    EXPECT_EQ(std::string(text), longText.substr(0, STR_ALARMTXT - 1));
    mapCurlError(6, "", text, &code);
    EXPECT_STRNE(text, "");
}

// Results 1, 6 and 35 prefer libcurl's buffer when it holds something and use a fixed text
// otherwise. Results 2, 7 and 56 keep their RTMP wording even with a filled buffer. The mapping
// differs from mapCurlError: result 2 gives 2654 here and 2650 there, and an unknown result such
// as 35 gives 2900 and prints its number.
TEST(MapStreamErrorTest, CaptureTextsTakeTheBufferOnlyWhereItSaysMore)
{
    struct Case {
        int result;
        const char *buffer;
        const char *message;
        const char *text;
        int code;
    } cases[] = {
        {1, "", "libcurl: Unsupported protocol\n", "Unsupported protocol", 2620},
        {1, "buf", "libcurl: Unsupported protocol\n", "buf", 2620},
        {2, "buf", "libcurl: Unable to find RTMP stream on server\n", "Unable to find RTMP stream on server", 2654},
        {3, "", "libcurl: URL malformat\n", "URL malformat", 2650},
        {6, "", "libcurl: Couldn't resolve host\n", "Couldn't resolve host", 2600},
        {6, "buf", "libcurl: Couldn't resolve host\n", "buf", 2600},
        {7, "buf", "libcurl: Unable to connect to RTMP server\n", "Unable to connect to RTMP server", 2610},
        {27, "", "libcurl: Out of memory!\n", "Out of memory!", 2900},
        {55, "", "libcurl: Send error\n", "Send error\n", 2620},
        {56, "buf", "libcurl: Unable to download from RTMP stream\n", "Unable to download from RTMP stream", 2630},
        {35, "", "libcurl: Unknown error: 35\n", "Unknown error", 2900},
        {35, "buf", "libcurl: Unknown error: 35\n", "buf", 2900},
    };
    set_report_level(4);
    for (const Case &c : cases) {
        char text[STR_ALARMTXT] = "";
        int code = 0;
        captureStdout();
        mapStreamError(c.result, c.buffer, text, &code);
        EXPECT_EQ(capturedStdout(), c.message) << c.result;
        // An exact comparison, so the newline at the end of the text for result 55 is part of what
        // is expected.
        EXPECT_STREQ(text, c.text) << c.result << " " << c.buffer;
        EXPECT_EQ(code, c.code) << c.result;
    }
    set_report_level(2);
}

// Adds nothing to the fixture; it only gives the capture tests a suite name of their own.
class StreamTest : public FetchTest {};

TEST_F(StreamTest, OnlyTheRtmpFamilyIsCaptured)
{
    std::string local = root.file("/etc/secret");
    vrltest::write_file(local, "local secret");
    // A route that would deliver data if it were asked, so the empty body and the count of 0 at
    // the end come from the refusal and not from a silent origin.
    origin.route("/live", R"({"stream_rate": 20000})");
    const char *only = "not allowed, only rtmp, rtmpe, rtmps, rtmpt, rtmpte and rtmpts";
    struct Case {
        std::string url;
        const char *scheme;
    } cases[] = {
        {origin.url("/live"), "http"},
        {"https://127.0.0.1:" + std::to_string(origin.port()) + "/live", "https"},
        {"file://" + local, "file"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.url);
        vrltest::write_file(bodyPath, "");
        keepErrorFields();
        EXPECT_EQ(fetchStream(eng, c.url.c_str(), 1, bodyPath.c_str(), errorText, &errorCode, 1000, 0), -1);
        EXPECT_EQ(errorCode, OTT_ERR_SEND);
        EXPECT_EQ(std::string(errorText), "Protocol \"" + std::string(c.scheme) + "\" " + only);
        EXPECT_EQ(body(), "");
    }
    EXPECT_EQ(origin.count("/live"), 0);
}

// The steps depend on their order, because each device is compared with that of the step before. A
// repeated device must keep the handle even after a failed capture, as the second "nosuchdev0" row
// shows.
TEST_F(StreamTest, ChangedDeviceRenewsTheStreamHandleOnItsInterface)
{
    int closedPort = vrltest::free_port();
    const std::string url = "rtmp://127.0.0.1:" + std::to_string(closedPort) + "/live/x";
    struct Step {
        const char *device;
        bool renewed;
        int code;
        const char *text; /* prefix; the interface decides how far the capture gets */
    } steps[] = {
        {"", false, OTT_ERR_CONNECT, "Unable to connect to RTMP server"},
        {"lo", true, OTT_ERR_CONNECT, "Unable to connect to RTMP server"},
        {"lo", false, OTT_ERR_CONNECT, "Unable to connect to RTMP server"},
        {"nosuchdev0", true, OTT_ERR_FORMAT, ""},
        {"nosuchdev0", false, OTT_ERR_FORMAT, ""},
        {"", true, OTT_ERR_CONNECT, "Unable to connect to RTMP server"},
    };
    set_report_level(1);
    /* The first capture of the process may set the handle up; from then on
     * only a changed device does. */
    fetchStream(eng, url.c_str(), 1, nullptr, errorText, &errorCode, 1000, 0);
    for (const Step &s : steps) {
        SCOPED_TRACE(std::string("device '") + s.device + "'");
        setText(eng.device, STR_DEVICE, s.device);
        keepErrorFields();
        captureStdout();
        EXPECT_EQ(fetchStream(eng, url.c_str(), 1, nullptr, errorText, &errorCode, 1000, 0), -1);
        std::string out = capturedStdout();
        // Checks both directions: the setup report must appear when the device changed and must be
        // absent when it did not.
        EXPECT_EQ(out.find("Setting up CURL (") != std::string::npos, s.renewed) << out;
        EXPECT_EQ(errorCode, s.code) << errorText;
        // An empty expected text matches any message, so for the unknown interface the check below
        // looks for its name instead.
        EXPECT_EQ(std::string(errorText).rfind(s.text, 0), 0u) << errorText;
        if (std::strcmp(s.device, "nosuchdev0") == 0) {
            EXPECT_TRUE(Contains(errorText, "nosuchdev0"));
        }
    }
}

// Contrasts the two sources of error text: a refused connection gets the fixed capture wording,
// while a name that cannot be resolved and an unknown scheme keep what libcurl wrote.
TEST_F(StreamTest, FailedCapturesGiveTheirCaptureTexts)
{
    int closedPort = vrltest::free_port();
    struct Case {
        std::string url;
        int code;
        const char *text; /* nullptr: libcurl's text */
    } cases[] = {
        {"rtmp://127.0.0.1:" + std::to_string(closedPort) + "/live/x", OTT_ERR_CONNECT,
         "Unable to connect to RTMP server"},
        {"rtmp://" + UNRESOLVABLE_HOST + "/live/x", OTT_ERR_RESOLVE, nullptr},
        {"nosuch://127.0.0.1/x", OTT_ERR_SEND, nullptr},
    };
    for (const Case &c : cases) {
        keepErrorFields();
        EXPECT_EQ(fetchStream(eng, c.url.c_str(), 1, bodyPath.c_str(), errorText, &errorCode, 1000, 1), -1) << c.url;
        EXPECT_EQ(errorCode, c.code) << c.url;
        if (c.text)
            EXPECT_STREQ(errorText, c.text) << c.url;
        else
            EXPECT_GT(std::strlen(errorText), 0u) << c.url;
    }
}

// Waits until the feed can be captured, then checks both values of the live flag and finally the
// stop by size. Without the wait, the first captures could run before ffmpeg publishes.
TEST_F(StreamTest, CapturesALiveRtmpStreamWithAndWithoutTheLiveFlag)
{
    vrltest::TempDir docs;
    vrltest::NginxOptions options;
    options.rtmp = true;
    vrltest::Nginx nginx(docs.path(), options);
    vrltest::FfmpegRtmpFeed feed(nginx.rtmp_url("/live/feed"), 150, docs.path() + "/ffmpeg.log");
    ASSERT_TRUE(feed.start());
    /* ffmpeg takes a while to publish on a busy machine */
    ASSERT_TRUE(vrltest::wait_until(
        [&] {
            // A probe of at most one second that writes no file; received bytes show that the feed
            // is up. Probes that fail overwrite the error fields, which is why the loop below sets
            // the marker again.
            return fetchStream(eng, nginx.rtmp_url("/live/feed").c_str(), 1, nullptr, errorText, &errorCode, 5242880, 1) > 0;
        },
        30000))
        << vrltest::read_file(docs.path() + "/ffmpeg.log");

    for (int live : {1, 0}) {
        keepErrorFields();
        // Starts without a file, so the size compared below can come only from this capture and
        // not from the round before.
        vrltest::remove_tree(bodyPath);
        int got = fetchStream(eng, nginx.rtmp_url("/live/feed").c_str(), 2, bodyPath.c_str(), errorText,
                              &errorCode, 5242880, live);
        EXPECT_GT(got, 0) << "live " << live << ": " << errorText;
        // A capture returns the stream bytes alone, with no header size added as fetchUrl does, so
        // the result equals the file size.
        EXPECT_EQ(vrltest::read_file(bodyPath).size(), static_cast<size_t>(got)) << "live " << live;
        EXPECT_EQ(errorCode, 1) << "live " << live;
        EXPECT_STREQ(errorText, "earlier text") << "live " << live;
        // The captured data is a complete FLV file from its signature on, not a bare cut from the
        // RTMP stream.
        EXPECT_EQ(vrltest::read_file(bodyPath).substr(0, 3), "FLV") << "live " << live;
    }

    /* Stopped by size as success: far less than the 10 s time limit would let in. */
    keepErrorFields();
    int got = fetchStream(eng, nginx.rtmp_url("/live/feed").c_str(), 10, nullptr, errorText, &errorCode, 10000, 1);
    // The capture ends once the limit has been passed, so somewhat more than 10000 bytes arrive.
    EXPECT_GT(got, 10000);
    // Bitrate divided by 8 gives bytes per second, times 5 the amount for five seconds: at 800000
    // bits per second that is 500000 bytes. Running the full ten seconds would go beyond it.
    EXPECT_LT(got, feed.nominalBitrate() / 8 * 5);
    EXPECT_EQ(errorCode, 1);
}

TEST_F(StreamTest, SilentOrMissingRtmpStreams)
{
    vrltest::TempDir docs;
    vrltest::NginxOptions options;
    options.rtmp = true;
    vrltest::Nginx nginx(docs.path(), options);

    /* Nobody publishes: a live capture gets nothing, which is no error, and
     * still ends near its time limit, not after libcurl's 10 s read wait. */
    auto start = std::chrono::steady_clock::now();
    int got = fetchStream(eng, nginx.rtmp_url("/live/silent").c_str(), 1, bodyPath.c_str(), errorText,
                          &errorCode, 5242880, 1);
    auto took = std::chrono::steady_clock::now() - start;
    // Zero is a third outcome beside bytes and -1: the connection worked but no data came. Callers
    // must not treat it as a failure with a filled error text.
    EXPECT_EQ(got, 0);
    // Still the marker from SetUp, as no capture before this one could have changed it.
    EXPECT_EQ(errorCode, 1);
    // Wide enough for a slow machine with the one-second limit, yet well below the ten seconds
    // that waiting for libcurl would take.
    EXPECT_LT(took, std::chrono::seconds(5));

    /* An application the server does not have. */
    got = fetchStream(eng, nginx.rtmp_url("/nosuchapp/x").c_str(), 1, bodyPath.c_str(), errorText,
                      &errorCode, 5242880, 1);
    EXPECT_EQ(got, -1);
    // The same pair of code and text that mapStreamError gives for result 2, here reached through
    // a real server.
    EXPECT_EQ(errorCode, OTT_ERR_CLIENT);
    EXPECT_STREQ(errorText, "Unable to find RTMP stream on server");
}

} // namespace
