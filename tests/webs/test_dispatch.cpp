/* The request handler without the request channel: static path rules and
 * traversal attempts, maintenance mode, not-found reply, the rate limit. */
#include "reply_text.h"
#include "webs/dispatch.h"
#include "webs/listener.h"
#include "webs/statistics.h"

#include "debug/print.h"
#include "server.h"
#include "testenv.h"
#include "webs_testutil.h"

#include <gtest/gtest.h>

#include <climits>
#include <map>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace webs;
using webstest::Pair;

namespace {

/* A document tree "cb/" in a fresh working directory, a secret beside it. */
class Dispatch : public ::testing::Test {
protected:
    // Builds the tree that the expected replies refer to. secret.txt lies next to cb/, so its text
    // can appear in a reply only if a path leaves the tree.
    void SetUp() override
    {
        // The report level is process-wide; TearDown sets it to 2 again for the tests that follow.
        set_report_level(0);
        char here[PATH_MAX];
        ASSERT_NE(getcwd(here, sizeof here), nullptr);
        saved_cwd_ = here;
        ASSERT_EQ(chdir(dir_.path().c_str()), 0);
        vrltest::write_file("secret.txt", "SECRET");
        vrltest::write_file("cb/index.html", "<p>home</p>");
        vrltest::write_file("cb/help/index.html", "help");
        vrltest::write_file("cb/a..b.html", "dots");
        vrltest::write_file("cb/main.js", "js");
        vrltest::write_file("cb/save_progress.html", "progress");
        vrltest::write_file("cb/save_progress.txt", "42%");
        vrltest::write_file("cb/bin/x", "binfile");
        // The file's name is literally "%2e%2e". It is reached by /%252e%252e, where one decoding
        // gives this name and a second one would give "..".
        vrltest::write_file("cb/%2e%2e", "literal");
        // Opening a FIFO for reading normally waits for a writer, and there is none here.
        ASSERT_EQ(mkfifo("cb/pipe.html", 0644), 0);
        webstest::quick_limits(srv_);
    }
    void TearDown() override
    {
        (void)!chdir(saved_cwd_.c_str());
        set_report_level(2);
    }

    /* One request through handle_request and the worker's send, as the
     * browser sees it; *sent is the handler's answer. Without a worker,
     * a fresh one. */
    std::string request(const std::string &raw, bool *sent = nullptr, Worker *worker = nullptr)
    {
        Pair pair;
        std::string got;
        // The browser side runs in its own thread because a request can be larger than the socket
        // buffers, such as the 2000000-byte body below; sending it from this thread would block
        // before the handler starts reading.
        std::thread browser([&] {
            pair.send(raw);
            got = pair.received();
        });
        // Owns the worker made for this call, so that its request and reply buffers last until the
        // reply has been sent.
        std::unique_ptr<Worker> fresh;
        if (!worker) {
            fresh = new_worker();
            worker = fresh.get();
        }
        Worker &w = *worker;
        Request rq(*pair.server, w.request.get());
        // The handler leaves its reply in w.reply and w.reply_len and answers whether there is one
        // to send. The send is skipped when it answers false or the connection has failed.
        bool ok = handle_request(srv_, w, rq);
        if (ok && !pair.server->failed)
            TCPCLI_Send(*pair.server, w.reply.get(), static_cast<size_t>(w.reply_len));
        // Closing comes before the join, so that a browser still reading gets the end of the
        // stream.
        pair.close_server();
        browser.join();
        if (sent)
            *sent = ok;
        // The date changes from run to run; taking it out lets tests compare whole replies.
        return webstest::without_date(got);
    }
    std::string get(const std::string &target) { return request("GET " + target + " HTTP/1.0\r\n\r\n"); }
    // Takes its buffer size from settings of its own, with the reply buffer at
    // MIN_REPLY_BUFFER_SIZE, so the fixture's srv_ has no influence on it.
    static std::unique_ptr<Worker> new_worker()
    {
        ServerSettings sized;
        sized.reply_buffer_size = MIN_REPLY_BUFFER_SIZE;
        return make_worker(sized, 0);
    }

    Server srv_;
    vrltest::TempDir dir_;
    std::string saved_cwd_;
};

TEST_F(Dispatch, TraversalInEverySpellingIsRefused)
{
    // Mixes plain and encoded dots and slashes, both cases of the hex digits, targets without a
    // leading slash, and suffixes starting with & or ?. "/.." and "/help/.." are refused too,
    // although the latter would resolve to the tree's own root.
    const char *targets[] = {
        "/../secret.txt",      "/%2e%2e/secret.txt",     "/%2E%2e%2fsecret.txt", "/.%2e/secret.txt",
        "/%2e./secret.txt",    "/help/../../secret.txt", "/help/%2e%2e/%2e%2e/secret.txt",
        "..%2fsecret.txt",     "../secret.txt",          "/..",                  "/help/..",
        "//../secret.txt",     "/./../secret.txt",       "/..%2f..%2fsecret.txt", "/%2e%2e%2fsecret.txt&x=1",
        "/%2e%2e/secret.txt?x=y",
    };
    for (const char *t : targets) {
        SCOPED_TRACE(t);
        std::string got = get(t);
        // rfind with position 0 looks at the start of the string only, so this is a starts-with
        // test.
        EXPECT_EQ(got.rfind("HTTP/1.0 404 Not Found\r\n", 0), 0u) << got;
        EXPECT_EQ(got.find("SECRET"), std::string::npos);
    }
}

TEST_F(Dispatch, StaticPaths)
{
    // A directory answers with its index.html, and the path ends at the first ? or &. Dots inside
    // a name, as in a..b.html, are allowed, because only a whole ".." segment climbs.
    struct Case {
        const char *target;
        const char *body; /* nullptr: 404 */
    } cases[] = {
        {"/index.html", "<p>home</p>"},
        {"/", "<p>home</p>"},
        {"/help", "help"},
        {"/a..b.html", "dots"},
        {"/index.html?x=1", "<p>home</p>"},
        {"/index.html&junk", "<p>home</p>"},
        {"/%69ndex.html", "<p>home</p>"},
        {"/%252e%252e", "literal"},       /* decoded once: a plain name */
        {"/etc/passwd", nullptr},         /* absolute paths stay in the tree */
        {"/pipe.html", nullptr},          /* a FIFO never blocks the worker */
        {"/index.html%00.png", nullptr},  /* no NUL reaches the file system */
        {"/%c0%ae%c0%ae/secret.txt", nullptr},
        {"/nothere.html", nullptr},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.target);
        std::string got = get(c.target);
        if (c.body) {
            EXPECT_EQ(got.rfind("HTTP/1.0 200 OK\r\n", 0), 0u) << got;
            EXPECT_TRUE(got.ends_with(std::string("\r\n\r\n") + c.body)) << got;
        } else {
            // Checks the beginning alone, since the length and text of the 404 page depend on the
            // path.
            EXPECT_EQ(got.rfind("HTTP/1.0 404 Not Found\r\nContent-type: text/html\r\nContent-Length: ", 0), 0u) << got;
        }
    }
}

TEST_F(Dispatch, OverlongPathsAreRefusedNotCut)
{
    /* Cut to 299 characters this path would end in "/..". */
    std::string target = "/" + std::string(292, 'd') + "/...";
    // Confirms the arithmetic the case rests on: the root "cb/" has 3 characters and the target 1
    // + 292 + 4 = 297, 300 together. Cutting to 299 would drop the last dot and turn the harmless
    // name "..." into "..".
    ASSERT_EQ((std::string(DOC_ROOT) + target).substr(0, STATIC_PATH_MAX).substr(STATIC_PATH_MAX - 3), "/..");
    EXPECT_EQ(static_path(target), "");
    // 3 + 1 + 294 = 298 characters fit and come back whole, with the doubled slash from the root
    // and the target. The next line has 3 + 1 + 296 = 300 and gets the empty string that stands
    // for a refusal.
    EXPECT_EQ(static_path("/" + std::string(295 - 1, 'a')), "cb//" + std::string(294, 'a'));
    EXPECT_EQ(static_path("/" + std::string(296, 'a')), "");
}

TEST_F(Dispatch, NotFoundReplyEscapesThePath)
{
    // The path is decoded before it is shown, so %3c becomes < and has to be escaped again as &lt;
    // in the HTML. Otherwise the browser would run the script named in the URL.
    std::string got = get("/%3cscript%3ealert(1)%3c/script%3e");
    EXPECT_EQ(got,
              webstest::with_length("HTTP/1.0 404 Not Found\r\nContent-type: text/html\r\n",
                                    "<p>The requested file 'cb//&lt;script&gt;alert(1)&lt;/script&gt;' could not be found!</p>"));
}

TEST_F(Dispatch, HeadSendsTheHeaderOnly)
{
    // Content-Length still gives the 4 bytes of "help" that a GET would receive, though no body
    // follows.
    EXPECT_EQ(request("HEAD /help HTTP/1.0\r\n\r\n"),
              "HTTP/1.0 200 OK\r\nContent-type: text/html\r\nCache-Control: max-age=60\r\nContent-Length: 4\r\n\r\n");
}

TEST_F(Dispatch, MalformedRequestsGetNoReply)
{
    // In order: no protocol version, an empty request line, an unknown method, and a header whose
    // closing blank line is missing.
    const char *raws[] = {"GET /x\r\n\r\n", "\r\n\r\n", "BREW /x HTTP/1.0\r\n\r\n", "GET /index.html HTTP/1.0\r\n"};
    for (const char *raw : raws) {
        SCOPED_TRACE(raw);
        // Starts as true, so the false expected below has to come from the handler.
        bool sent = true;
        EXPECT_EQ(request(raw, &sent), "");
        EXPECT_FALSE(sent);
    }
}

TEST_F(Dispatch, BodiesOfStaticRequestsAreReadFirst)
{
    std::string got = request("POST /index.html HTTP/1.0\r\nContent-Length: 5\r\n\r\nhello");
    EXPECT_TRUE(got.ends_with("<p>home</p>")) << got;
    // This body is above the limit of 1004000 bytes, so the reply is the error text and the
    // requested page must not appear with it.
    got = request("POST /index.html HTTP/1.0\r\nContent-Length: 2000000\r\n\r\n" + std::string(2000000, 'x'));
    EXPECT_NE(got.find("File too large! Max 1004000"), std::string::npos);
    EXPECT_EQ(got.find("<p>home</p>"), std::string::npos);
}

TEST_F(Dispatch, AWorkerAnswersEachRequestAsIfItWereItsFirst)
{
    /* The worker keeps its buffers from one connection to the next: what
     * an earlier request left there (a longer header, its blank line, a
     * body) must never complete or colour a later one. */
    const std::string long_header = "GET /index.html HTTP/1.0\r\nX-Pad: " + std::string(1400, 'p') + "\r\n\r\n";
    // The order of the cases matters. The short request follows a header of over 1400 bytes, and
    // the unfinished header follows complete requests whose blank lines may still be in the
    // buffer. "GET /ma" laid over the request before it would read "GET /madex.html HTTP/1.0".
    struct Case {
        const char *name;
        std::string raw;
        bool sent;
        const char *ends_with; /* of the reply, when sent */
    } cases[] = {
        {"long header", long_header, true, "<p>home</p>"},
        {"short request after it", "GET /main.js HTTP/1.0\r\n\r\n", true, "js"},
        {"post with a body", "POST /help HTTP/1.0\r\nContent-Length: 600\r\n\r\n" + std::string(600, 'b'), true, "help"},
        {"header without its blank line", "GET /index.html HTTP/1.0\r\n", false, ""},
        {"a line cut short", "GET /ma", false, ""},
        {"and served again", "GET /save_progress.txt HTTP/1.0\r\n\r\n", true, "42%"},
    };
    // One worker serves the whole list; a new one per case would have no leftovers to test.
    std::unique_ptr<Worker> w = new_worker();
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Starts as the opposite of the expected answer, so a handler result that is not passed on
        // fails the comparison.
        bool sent = !c.sent;
        std::string got = request(c.raw, &sent, w.get());
        EXPECT_EQ(sent, c.sent);
        if (c.sent) {
            EXPECT_EQ(got.rfind("HTTP/1.0 200 OK\r\n", 0), 0u) << got;
            EXPECT_TRUE(got.ends_with(c.ends_with)) << got;
        } else {
            EXPECT_EQ(got, "");
        }
    }
}

TEST_F(Dispatch, MaintenanceMode)
{
    // With this flag set, HTML pages, /bin programs and the main extractor paths get
    // save_progress.html with no-cache, so a browser asks again instead of keeping the progress
    // page. Scripts and text files are still served as themselves, because the progress page may
    // need them.
    srv_.dynamic_disabled = true;
    struct Case {
        const char *target;
        const char *reply; /* nullptr: nothing sent */
    } cases[] = {
        {"/extractor", "HTTP/1.0 200 OK\r\nContent-type: text/html\r\nCache-Control: no-cache\r\nContent-Length: 8\r\n\r\nprogress"},
        {"/extractor/", "HTTP/1.0 200 OK\r\nContent-type: text/html\r\nCache-Control: no-cache\r\nContent-Length: 8\r\n\r\nprogress"},
        {"/extractor/core", "HTTP/1.0 200 OK\r\nContent-type: text/html\r\nCache-Control: no-cache\r\nContent-Length: 8\r\n\r\nprogress"},
        {"/extractor/core/data.xml",
         "HTTP/1.0 200 OK\r\nContent-type: text/html\r\nCache-Control: no-cache\r\nContent-Length: 8\r\n\r\nprogress"},
        {"/extractor/other", nullptr},
        {"/extractor/corex", nullptr},
        {"/index.html", "HTTP/1.0 200 OK\r\nContent-type: text/html\r\nCache-Control: no-cache\r\nContent-Length: 8\r\n\r\nprogress"},
        {"/main.js", "HTTP/1.0 200 OK\r\nContent-type: application/x-javascript\r\nCache-Control: max-age=60\r\nContent-Length: 2\r\n\r\njs"},
        {"/save_progress.txt", "HTTP/1.0 200 OK\r\nContent-type: text/plain\r\nCache-Control: max-age=60\r\nContent-Length: 3\r\n\r\n42%"},
        {"/bin/x", "HTTP/1.0 200 OK\r\nContent-type: text/html\r\nCache-Control: no-cache\r\nContent-Length: 8\r\n\r\nprogress"},
        {"/extractor/x/alarmlist.xml",
         "HTTP/1.0 200 OK\r\nContent-type: text/xml\r\n\r\n<?xml version=\"1.0\"?>\r\n"
         "<Alarms IPAddress=\"\" release=\"\"></Alarms>"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.target);
        bool sent = false;
        std::string got = request(std::string("GET ") + c.target + " HTTP/1.0\r\n\r\n", &sent);
        // A case without a reply must also be reported as unsent, which sets it apart from an
        // empty reply.
        EXPECT_EQ(sent, c.reply != nullptr);
        EXPECT_EQ(got, c.reply ? c.reply : "");
    }
}

TEST(DynamicPath, OneSpellingOrRefused)
{
    // Escapes are decoded once, empty and "." segments disappear and a trailing slash stays, so
    // later comparisons see one spelling. Incomplete escapes such as %zz and %4 are kept as text.
    // A ".." segment is refused even when encoded and even if it would stay below /extractor, as
    // are the control characters 0x0a, 0x00 and 0x7f.
    struct Case {
        const char *url;
        const char *path; /* nullptr: refused */
    } cases[] = {
        {"/extractor/core/data.xml", "/extractor/core/data.xml"},
        {"/extractor//core/./setup/securit%79", "/extractor/core/setup/security"},
        {"/extractor/core/setup/security/", "/extractor/core/setup/security/"},
        {"/extractor/core/setup/security/.", "/extractor/core/setup/security/"},
        {"/extractor/internal%2Fgetusers", "/extractor/internal/getusers"},
        {"/extractor/a%20b%zz%4", "/extractor/a b%zz%4"},
        {"/", "/"},
        {"", "/"},
        {"/extractor/x/../internal", nullptr},
        {"/extractor/%2e%2E/x", nullptr},
        {"/extractor/a%0ab", nullptr},
        {"/extractor/a%00b", nullptr},
        {"/extractor/a\x7f", nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.url);
        // A leftover value, so an accepted path has to replace it, not append to it. After a
        // refusal the content is not checked.
        std::string path = "stale";
        EXPECT_EQ(normalise_path(c.url, &path), c.path != nullptr);
        if (c.path) {
            EXPECT_EQ(path, c.path);
        }
    }
    // path_within ignores case and compares whole segments: the root itself, the root with a slash
    // and anything below it are inside, while "securityx" and the parent directory are not.
    const std::string root = "/extractor/core/setup/security";
    EXPECT_TRUE(path_within(root, root));
    EXPECT_TRUE(path_within("/Extractor/Core/Setup/SECURITY/users", root));
    EXPECT_TRUE(path_within(root + "/", root));
    EXPECT_FALSE(path_within(root + "x", root));
    EXPECT_FALSE(path_within("/extractor/core/setup", root));
}

TEST(RateLimit, SeventySixInFiveSecondsIsOverAndOldSecondsDrop)
{
    Server srv;
    int64_t t = 1000;
    // i / 15 spreads the 75 requests as 15 in each of the seconds 1000 to 1004, which just reaches
    // the default limit. The next one, still in second 1004, is the 76th.
    for (int i = 0; i < 75; i++)
        ASSERT_FALSE(rate_exceeded(srv, t + i / 15)) << i;
    EXPECT_TRUE(rate_exceeded(srv, t + 4));
    /* Five seconds on, the first second's requests no longer count. */
    Server later;
    for (int i = 0; i < 70; i++)
        rate_exceeded(later, t);
    for (int i = 0; i < 5; i++)
        rate_exceeded(later, t + 4);
    // At t + 5 the window covers t + 1 to t + 5. The 70 requests of second t have dropped out,
    // leaving the 5 of t + 4 and this one, 6 in total; with the 70 it would be the 76th.
    EXPECT_FALSE(rate_exceeded(later, t + 5));
    /* A pause of more than five seconds starts from nothing. */
    Server pause;
    for (int i = 0; i < 80; i++)
        rate_exceeded(pause, t);
    // Six seconds later the 80 earlier requests, which were over the limit, have no effect.
    EXPECT_FALSE(rate_exceeded(pause, t + 6));
}

TEST(RateLimit, ConcurrentWorkersCountEveryRequest)
{
    Server srv;
    srv.settings.threshold = 100; /* 500 in five seconds */
    std::vector<std::thread> workers;
    for (int w = 0; w < 4; w++)
        workers.emplace_back([&] {
            // 4 threads with 125 calls make 500, exactly the limit, all in the same second. If a
            // single count were lost between threads, the call after the joins would be the 500th
            // and not exceed it.
            for (int i = 0; i < 125; i++)
                rate_exceeded(srv, 50);
        });
    for (auto &w : workers)
        w.join();
    EXPECT_TRUE(rate_exceeded(srv, 50)) << "the 501st request is over the limit";
}

/* Last in the file and without the fixture: its worker thread lives on and
 * reads the report level, which no later test may change. */
TEST(WorkerStatistics, ConnectionsThatRecordNothingCountForTheirOwnClient)
{
    vrltest::TempDir dir;
    char here[PATH_MAX];
    ASSERT_NE(getcwd(here, sizeof here), nullptr);
    ASSERT_EQ(chdir(dir.path().c_str()), 0);
    vrltest::write_file("cb/index.html", "<p>home</p>");
    /* Workers run for the rest of the process: the server outlives the test. */
    static Server *srv = new Server;
    vrltest::TempRoot root;
    webstest::quick_limits(*srv);
    // A single worker takes the connections one after another, so the second client's is handled
    // by the thread that has just served the first.
    srv->settings.num_threads = 1;
    srv->stats = std::make_unique<Statistics>(0, 1);
    // timing_file() gives a path that includes the temporary root, which is cut off because file()
    // adds it again. The file has to exist before the workers start and record.
    vrltest::write_file(root.file(srv->stats->timing_file().substr(root.path().size())), ""); /* tables kept */
    start_workers(*srv);
    // Plays one client from start to end. The worker gets fds[0] through hand_off and closes it,
    // so this side closes only fds[1].
    auto connection = [&](const char *client, const std::string &request) {
        int fds[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
        hand_off(*srv, TCPCLI_Adopt(fds[0], client, 2, 0));
        ::send(fds[1], request.data(), request.size(), MSG_NOSIGNAL);
        ::shutdown(fds[1], SHUT_WR);
        char buf[4096];
        // Drains the reply until the worker closes its end, so a connection is over before the
        // next one begins.
        while (::recv(fds[1], buf, sizeof buf, 0) > 0) {
        }
        ::close(fds[1]);
    };
    connection("10.0.0.1", "GET /index.html HTTP/1.0\r\n\r\n");
    connection("10.0.0.2", "GARBAGE\r\n\r\n"); /* dropped without reply, nothing recorded */
    /* The worker accounts after closing: wait for it to take the next job. */
    connection("10.0.0.3", "GET /index.html HTTP/1.0\r\n\r\n");
    // The total covers all three connections, including the one without a reply. Reading the
    // client table before it reaches 3 could miss the last entry.
    ASSERT_TRUE(vrltest::wait_until([&] { return srv->stats->places()[0].stat.count == 3; }, 3000));
    std::map<std::string, uint32_t> counts;
    for (const StatClient &c : srv->stats->clients())
        if (!c.address.empty())
            counts[c.address] = c.stat.count;
    EXPECT_EQ(counts, (std::map<std::string, uint32_t>{{"10.0.0.1", 1}, {"10.0.0.2", 1}, {"10.0.0.3", 1}}));
    (void)!chdir(here);
}

} // namespace
