/* ternhttpd as a real process beside the server-application stand-in,
 * driven by curl and the raw Python client. */
#include "doc_tree.h"
#include "ipc_namespace.h"
#include "serverapp.h"
#include "testenv.h"
#include "webs_process.h"
#include "reply_text.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <csignal>
#include <netinet/in.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <string>
#include <vector>

using namespace webstest;

namespace {

constexpr const char *DYNAMIC_HEAD = "HTTP/1.0 200 OK\r\nAccept-Charset: utf-8\n"
                                     "Cache-Control: max-age=0, no-store, no-cache, must-revalidate\n";

/* The server application's answer: what follows the three fixed lines. */
std::string answer_of(const std::string &reply)
{
    return reply.rfind(DYNAMIC_HEAD, 0) == 0 ? reply.substr(std::string(DYNAMIC_HEAD).size()) : "";
}
std::string body_of(const std::string &reply)
{
    size_t at = reply.find("\r\n\r\n");
    return at == std::string::npos ? "" : reply.substr(at + 4);
}

/* One server and one stand-in for the whole suite; tests that change the
 * server's state start their own. */
class Server : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        if (!vrltest::in_private_ipc_namespace())
            return;
        root_ = new vrltest::TempRoot;
        work_ = new vrltest::TempDir;
        device_node_ = make_doc_tree(work_->path());
        app_ = new vrltest::ServerApp;
        web_ = new WebServer;
        started_ = app_->start() && web_->start(work_->path(), 1);
    }
    static void TearDownTestSuite()
    {
        delete web_;
        delete app_;
        delete work_;
        delete root_;
        web_ = nullptr;
        app_ = nullptr;
        work_ = nullptr;
        root_ = nullptr;
    }
    void SetUp() override
    {
        REQUIRE_PRIVATE_IPC();
        ASSERT_TRUE(started_);
        ASSERT_TRUE(web_->alive());
    }
    void TearDown() override
    {
        if (web_) {
            EXPECT_TRUE(web_->alive()) << "the server survived the test";
        }
    }

    /* Status line, headers and body as curl received them. */
    static std::string fetch(const std::vector<std::string> &args, const std::string &target)
    {
        std::vector<std::string> all = {"-i", "--http1.0", "-H", "Expect:"};
        all.insert(all.end(), args.begin(), args.end());
        all.push_back(web_->url(target));
        return curl(all).out;
    }

    static vrltest::TempRoot *root_;
    static vrltest::TempDir *work_;
    static vrltest::ServerApp *app_;
    static WebServer *web_;
    static bool started_;
    static bool device_node_;
};
vrltest::TempRoot *Server::root_ = nullptr;
vrltest::TempDir *Server::work_ = nullptr;
vrltest::ServerApp *Server::app_ = nullptr;
WebServer *Server::web_ = nullptr;
bool Server::started_ = false;
bool Server::device_node_ = false;

TEST(ServerProgram, VersionLineOnly)
{
    RunResult r = run({ternhttpd_binary(), "--version"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "ternhttpd version 5.1.0-5\n");
}

TEST_F(Server, StaticFilesWithTheirContentTypes)
{
    struct Case {
        const char *target;
        const char *type;
        std::string body;
    } cases[] = {
        {"/index.html", "text/html", "<html><body>home</body></html>"},
        {"/", "text/html", "<html><body>home</body></html>"},
        {"/help", "text/html", "help page"},
        {"/style.css", "text/css", "#probe { width: 123px; }"},
        {"/app.js", "application/x-javascript", "window.appLoaded = true;"},
        {"/data.json", "application/json", "{\"a\":1}"},
        {"/notes.txt", "text/plain", "plain text"},
        {"/img.png", "image/png", PNG_1X1},
        {"/img.gif", "image/gif", GIF_1X1},
        {"/img.svg", "image/svg+xml", SVG_IMAGE},
        {"/images/thumbs/t.jpg", "image/svg+xml", SVG_IMAGE},
        {"/index.html?saveas=copy.html", "text/html", "<html><body>home</body></html>"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.target);
        std::string got = fetch({}, c.target);
        EXPECT_EQ(got.rfind("HTTP/1.0 200 OK\r\nContent-type: " + std::string(c.type) + "\r\n", 0), 0u) << got;
        EXPECT_EQ(body_of(got), c.body);
    }
    EXPECT_NE(fetch({}, "/index.html?saveas=copy.html").find("Content-Disposition: attachment; filename=copy.html\r\n"),
              std::string::npos);
}

TEST_F(Server, HeadAndLargeFiles)
{
    EXPECT_EQ(without_date(fetch({"-I"}, "/style.css")),
              "HTTP/1.0 200 OK\r\nContent-type: text/css\r\nCache-Control: max-age=60\r\nContent-Length: 24\r\n\r\n");

    std::string content;
    for (int i = 0; content.size() < 10000000; i++)
        content += "line " + std::to_string(i) + "\n";
    vrltest::write_file(work_->path() + "/cb/big.txt", content);
    std::string out = root_->path() + "/big.out";
    RunResult r = curl({"--http1.0", "-o", out, "-w", "%{http_code} %{content_type}", web_->url("/big.txt")});
    EXPECT_EQ(r.out, "200 text/plain");
    EXPECT_TRUE(vrltest::read_file(out) == content) << "the 10 MB file arrived whole";
}

TEST_F(Server, NothingOutsideTheTreeInAnySpelling)
{
    const char *targets[] = {
        "/../secret.txt",         "/%2e%2e/secret.txt",      "/%2E%2e/secret.txt",     "/%2E%2e%2fsecret.txt",
        "/.%2e/secret.txt",       "/%2e./secret.txt",        "/help/../../secret.txt", "/..%2fsecret.txt",
        "//../secret.txt",        "/%2e%2e%2f%2e%2e%2fsecret.txt", "/./%2e%2e/secret.txt",
        "/%2e%2e/secret.txt?saveas=x", "/%2e%2e/secret.txt&a=b",
    };
    for (const char *t : targets) {
        SCOPED_TRACE(t);
        std::string got = fetch({"--path-as-is"}, t);
        EXPECT_EQ(got.rfind("HTTP/1.0 404 Not Found\r\n", 0), 0u) << got;
        EXPECT_EQ(got.find("SECRET"), std::string::npos);
    }
    /* Spellings no client would send, on a raw connection. */
    const char *raws[] = {
        "GET ../secret.txt HTTP/1.0\r\n\r\n",
        "GET %2e%2e/secret.txt HTTP/1.0\r\n\r\n",
        "GET /%c0%ae%c0%ae/secret.txt HTTP/1.0\r\n\r\n",
        "GET /%2e%2e%00/secret.txt HTTP/1.0\r\n\r\n",
        "GET /%c2%2e%2e/../secret.txt HTTP/1.0\r\n\r\n",
    };
    for (const char *raw : raws) {
        SCOPED_TRACE(raw);
        RawResult r = raw_request(web_->port(), raw);
        ASSERT_EQ(r.replies.size(), 1u);
        EXPECT_EQ(r.replies[0].rfind("HTTP/1.0 404 Not Found\r\n", 0), 0u) << r.replies[0];
        EXPECT_EQ(r.replies[0].find("SECRET"), std::string::npos);
    }
}

TEST_F(Server, OnlyRegularFilesAreServedAndNoWorkerBlocks)
{
    std::vector<std::string> targets = {"/fifo.html"};
    if (device_node_)
        targets.push_back("/null.html");
    for (const std::string &t : targets) {
        SCOPED_TRACE(t);
        /* More requests than workers: none may hang on the node. */
        RawResult r = raw_request(web_->port(), "GET " + t + " HTTP/1.0\r\n\r\n", {"--timeout", "20"}, 8);
        ASSERT_EQ(r.replies.size(), 8u);
        for (size_t i = 0; i < r.replies.size(); i++) {
            EXPECT_EQ(r.states[i], "closed");
            EXPECT_EQ(r.replies[i].rfind("HTTP/1.0 404 Not Found\r\n", 0), 0u) << r.replies[i];
        }
    }
    EXPECT_EQ(body_of(fetch({}, "/help")), "help page");
}

TEST_F(Server, DynamicRequestsReachTheServerApplication)
{
    std::string got = fetch({}, "/extractor/x/y?a=%41&b=c+d");
    EXPECT_EQ(got.rfind(std::string(DYNAMIC_HEAD) + "Content-type: text/plain\r\n\r\n", 0), 0u) << got;
    auto echo = vrltest::parse_echo(answer_of(got));
    EXPECT_EQ(echo["request"], "/extractor/x/y");
    EXPECT_EQ(echo["parameters"], "a=A&b=c+d");
    EXPECT_EQ(echo["client"], "127.0.0.1");
    EXPECT_NE(echo["reqheader"].find("GET /extractor/x/y?a=%41&b=c+d HTTP/1.0\r\n"), std::string::npos);
    EXPECT_EQ(echo["attlen"], "0");

    EXPECT_EQ(fetch({"-I"}, "/extractor/x"), std::string(DYNAMIC_HEAD) + "Content-type: text/plain\r\n\r\n");
    EXPECT_EQ(vrltest::parse_echo(answer_of(fetch({}, "/zpl/q")))["request"], "/zpl/q");
}

TEST_F(Server, LargestDynamicAnswerIsDeliveredWhole)
{
    RawResult r = raw_request(web_->port(), "GET /extractor/testbed/bytes?n=3999999 HTTP/1.0\r\n\r\n");
    ASSERT_EQ(r.replies.size(), 1u);
    const std::string &reply = r.replies[0];
    const std::string head = "HTTP/1.0 200 OK\r\nAccept-Charset: utf-8\n"
                             "Cache-Control: max-age=0, no-store, no-cache, must-revalidate\n";
    ASSERT_EQ(reply.size(), head.size() + 3999999);
    EXPECT_EQ(reply.substr(0, head.size()), head);
    EXPECT_EQ(reply.substr(head.size(), 26), "abcdefghijklmnopqrstuvwxyz");
    EXPECT_EQ(reply.back(), static_cast<char>('a' + (3999999 - 1) % 26));
}

TEST_F(Server, PostBodiesOfEverySizeClass)
{
    vrltest::TempDir files;
    auto file_of = [&](const std::string &name, size_t size) {
        std::string path = files.path() + "/" + name;
        std::string content(size, 'p');
        for (size_t i = 0; i < size; i += 997)
            content[i] = static_cast<char>('A' + (i / 997) % 26);
        vrltest::write_file(path, content);
        return path;
    };
    struct Case {
        const char *name;
        std::vector<std::string> args;
        std::string content_len;  /* echo field; empty: no echo expected */
        std::string attname;
        const char *reply_text;   /* in the reply when there is no echo */
    } cases[] = {
        {"plain small", {"--data-binary", "@" + file_of("s.bin", 10)}, "10", "", ""},
        {"plain largest forwarded", {"--data-binary", "@" + file_of("m.bin", 999998)}, "999998", "", ""},
        {"plain too large for the channel", {"--data-binary", "@" + file_of("c.bin", 999999)}, "", "",
         "(Multipart) content too large (999999) max:1000000"},
        {"plain too large for memory", {"--data-binary", "@" + file_of("l.bin", 2000000)}, "", "", "File too large! Max 1004000"},
        {"plain upload class", {"--data-binary", "@" + file_of("u.bin", 9000000)}, "", "", "1004000"},
        {"multipart file", {"-F", "f=@" + file_of("up.txt", 5000)}, "", "up.txt", ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        std::string got = fetch(c.args, "/extractor/post");
        auto echo = vrltest::parse_echo(answer_of(got));
        if (!c.content_len.empty()) {
            EXPECT_EQ(echo["contentlen"], c.content_len) << got.substr(0, 400);
            EXPECT_EQ(echo["attlen"], c.content_len);
            EXPECT_EQ(echo["content"], echo["attachment"]);
            EXPECT_EQ(echo["content"], vrltest::read_file(c.args[1].substr(1)));
        } else if (!c.attname.empty()) {
            EXPECT_EQ(echo["attname"], c.attname);
            EXPECT_EQ(echo["attachment"], vrltest::read_file(files.path() + "/" + c.attname));
        } else {
            EXPECT_NE(got.find(c.reply_text), std::string::npos) << got.substr(0, 600);
        }
    }

    /* A file and a text field: the last part's body under the file's name. */
    std::string got = fetch({"-F", "f=@" + file_of("first.txt", 100), "-F", "t=last"}, "/extractor/post");
    auto echo = vrltest::parse_echo(answer_of(got));
    EXPECT_EQ(echo["attname"], "first.txt");
    EXPECT_EQ(echo["attachment"], "last");
}

TEST_F(Server, MalformedAndSlowRequests)
{
    static constexpr char NUL_HEADER[] = "GET /index.html HTTP/1.0\r\nX: a\0b\r\n\r\n";
    struct Case {
        const char *name;
        std::string request;
        std::vector<std::string> options;
        const char *reply_start; /* empty: no reply at all */
    } cases[] = {
        {"no protocol", "GET /index.html\r\n\r\n", {}, ""},
        {"unknown method", "BREW /index.html HTTP/1.0\r\n\r\n", {}, ""},
        {"lower-case method", "get /index.html HTTP/1.0\r\n\r\n", {}, ""},
        {"blank line first", "\r\nGET /index.html HTTP/1.0\r\n\r\n", {}, ""},
        {"NUL in the header", std::string(NUL_HEADER, sizeof NUL_HEADER - 1), {}, ""},
        {"oversized header", "GET /index.html HTTP/1.0\r\n" + std::string(1100000, 'h'), {}, ""},
        {"long header line", "GET /index.html HTTP/1.0\r\nX-Long: " + std::string(5000, 'l') + "\r\n\r\n", {},
         "HTTP/1.0 200 OK\r\n"},
        {"lone LF lines", "GET /index.html HTTP/1.0\nHost: x\n\n", {}, "HTTP/1.0 200 OK\r\n"},
        {"slow sender", "GET /index.html HTTP/1.0\r\nHost: slow\r\n\r\n", {"--piece", "1", "--gap", "0.05"},
         "HTTP/1.0 200 OK\r\n"},
        {"body longer than announced", "POST /extractor/p HTTP/1.0\r\nContent-Length: 3\r\n\r\nabcdef", {},
         "HTTP/1.0 400 Bad Request\nContent-type: text/html\r\nContent-Length: "},
        {"boundary without delimiter",
         "POST /extractor/p HTTP/1.0\r\nContent-Type: multipart/form-data; boundary=--zz\r\nContent-Length: 5\r\n\r\nhello",
         {}, "HTTP/1.0 400 Bad Request\nContent-type: text/html\r\nContent-Length: "},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        RawResult r = raw_request(web_->port(), c.request, c.options);
        ASSERT_EQ(r.replies.size(), 1u);
        EXPECT_NE(r.states[0], "timeout");
        if (*c.reply_start == '\0') {
            EXPECT_EQ(r.replies[0], "");
        } else {
            EXPECT_EQ(r.replies[0].rfind(c.reply_start, 0), 0u) << r.replies[0].substr(0, 300);
        }
    }
    EXPECT_NE(raw_request(web_->port(), cases[9].request).replies[0].find("### Expected 3 bytes as multipart - got 6"),
              std::string::npos);
    EXPECT_NE(raw_request(web_->port(), cases[10].request).replies[0].find("TERN multipart: incomplete document"),
              std::string::npos);
}

/* Tests with a server of their own. */
/* Replies the server writes itself say how long they are and when they
 * were made, so a client can tell a whole reply from a cut one. */
TEST_F(Server, OwnRepliesCarryTheirLengthAndDate)
{
    struct Case {
        const char *name;
        std::string request;
        const char *status;
    };
    const Case cases[] = {
        {"not found", "GET /nothere.html HTTP/1.0\r\n\r\n", "HTTP/1.0 404 "},
        {"body longer than announced", "POST /extractor/p HTTP/1.0\r\nContent-Length: 3\r\n\r\nabcdef",
         "HTTP/1.0 400 "},
        {"request path too long", "GET /extractor/" + std::string(250, 'r') + " HTTP/1.0\r\n\r\n", "HTTP/1.0 414 "},
        {"chunked body", "POST /extractor/p HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n",
         "HTTP/1.0 411 "},
        {"impossible answer length", "GET /extractor/testbed/bytes?n=4000000 HTTP/1.0\r\n\r\n", "HTTP/1.0 502 "},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        RawResult r = raw_request(web_->port(), c.request);
        ASSERT_EQ(r.replies.size(), 1u);
        const std::string &reply = r.replies[0];
        EXPECT_EQ(reply.rfind(c.status, 0), 0u) << reply.substr(0, 200);
        const size_t end = reply.find("\r\n\r\n");
        ASSERT_NE(end, std::string::npos) << reply.substr(0, 200);
        const std::string head = reply.substr(0, end + 2);
        const std::string body = reply.substr(end + 4);
        EXPECT_FALSE(body.empty());
        EXPECT_NE(head.find("\nContent-Length: " + std::to_string(body.size()) + "\r\n"), std::string::npos) << head;
        EXPECT_NE(without_date(reply), reply) << "no Date line: " << head;
    }
}

class OwnServer : public ::testing::Test {
protected:
    void SetUp() override
    {
        REQUIRE_PRIVATE_IPC();
        make_doc_tree(work_.path());
        ASSERT_TRUE(app_.start());
        ASSERT_TRUE(web_.start(work_.path(), 1));
    }
    vrltest::TempRoot root_;
    vrltest::TempDir work_;
    vrltest::ServerApp app_;
    WebServer web_;
};

TEST_F(OwnServer, UserSignalSwitchesToMaintenanceForGood)
{
    /* Signalled while it waits in accept (not while it reports). */
    std::this_thread::sleep_for(std::chrono::seconds(1));
    ASSERT_EQ(kill(web_.pid(), SIGUSR1), 0);
    EXPECT_NE(web_.wait_for("GOT SIGNAL 10", 5000), "");
    EXPECT_NE(web_.wait_for("From now on dynamic requests are ignored!", 5000), "");
    /* The interrupted accept is tried again on the same socket: the queue
     * of waiting connections is never thrown away by remaking it. */
    EXPECT_EQ(web_.wait_for("Connected - waiting for client requests", 1500), "");
    ASSERT_TRUE(vrltest::wait_until([&] { return vrltest::port_answers(web_.port()); }, 5000));

    struct Case {
        const char *target;
        const char *body; /* nullptr: no reply */
    } cases[] = {
        {"/extractor", "update in progress"},
        {"/extractor/core/data.xml", "update in progress"},
        {"/extractor/other", nullptr},
        {"/bin/x", "update in progress"},
        {"/help", "update in progress"},
    };
    for (int round = 0; round < 2; round++) {
        for (const auto &c : cases) {
            SCOPED_TRACE(c.target);
            RawResult r = raw_request(web_.port(), std::string("GET ") + c.target + " HTTP/1.0\r\n\r\n");
            ASSERT_EQ(r.replies.size(), 1u);
            if (c.body) {
                EXPECT_EQ(body_of(r.replies[0]), c.body);
            } else {
                EXPECT_EQ(r.replies[0], "");
            }
        }
    }
    EXPECT_TRUE(web_.alive());
}

TEST_F(OwnServer, BusyWorkersHoldNewConnectionsUntilTheSilentOnesAreDropped)
{
    /* Four clients send half a header and fall silent: every worker waits
     * on one until the receive time-out shows the stall. */
    std::vector<int> holders;
    for (int i = 0; i < 4; i++) {
        int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(static_cast<uint16_t>(web_.port()));
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr *>(&to), sizeof to), 0);
        ASSERT_EQ(::send(fd, "GET /index.html HTTP/1.0\r\n", 26, 0), 26);
        holders.push_back(fd);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(500)); /* all four handed over */

    RunResult fifth = curl({"--http1.0", "-s", web_.url("/help")});
    EXPECT_EQ(fifth.out, "help page");
    EXPECT_NE(web_.wait_for("No available thread!", 1000), "") << "printed while the fifth waited";
    for (int fd : holders) {
        char c;
        EXPECT_EQ(::recv(fd, &c, 1, 0), 0) << "dropped without reply";
        ::close(fd);
    }
}

TEST_F(OwnServer, StoppedProgramsLeaveNoIpcObjects)
{
    EXPECT_FALSE(vrltest::parse_echo(answer_of(curl({"--http1.0", "-s", "-i", web_.url("/extractor/e")}).out)).empty());
    web_.stop();
    app_.stop();
    vrltest::IpcObjects left = vrltest::ipc_objects();
    EXPECT_TRUE(left.semaphores.empty()) << vrltest::ipcs_listing();
    EXPECT_TRUE(left.segments.empty()) << vrltest::ipcs_listing();
}

} // namespace
