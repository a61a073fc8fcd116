/* ternhttpd against clients that misbehave on purpose or by accident:
 * internal and protected urls in every spelling, replayed logins, slow and
 * broken uploads, clients that stop reading, impossible answers of the
 * server application. Each test runs its own server with short limits set
 * through the environment. */
#include "doc_tree.h"
#include "ipc_namespace.h"
#include "reply_text.h"
#include "serverapp.h"
#include "testenv.h"
#include "webs_process.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <chrono>
#include <netinet/in.h>
#include <sys/socket.h>
#include <csignal>
#include <dirent.h>
#include <future>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

using namespace webstest;

namespace {

const std::string SECURITY = "/extractor/core/setup/security";
const std::string SOFTWARE = "/extractor/core/importExport/software?swupl=1";

/* A connection to the server that has sent nothing yet. */
int connect_loopback(int port)
{
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(port));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr *>(&to), sizeof to) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

using Clock = std::chrono::steady_clock;
double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

class Hostile : public ::testing::Test {
protected:
    void SetUp() override { REQUIRE_PRIVATE_IPC(); }

    /* The stand-in and a server with the given environment. */
    void start(const std::vector<std::string> &env = {}, int report_level = 1)
    {
        make_doc_tree(work_.path());
        for (const char *d : {"/var/opt/vrl", "/root", "/opt/vrl/bin/cb", "/opt/vrl/configs", "/tmp"})
            vrltest::make_dirs(root_.path() + d);
        const std::string users = work_.path() + "/users.txt";
        vrltest::write_file(users, "admin:s3cret-Pw\n");
        ASSERT_TRUE(app_.start({"-v", "--users", users}));
        ASSERT_TRUE(web_.start(work_.path(), report_level, env));
        /* The first connection makes the listener fetch the users. */
        curl({web_.url("/index.html")});
        ASSERT_NE(app_.wait_for("request /extractor/internal/getusers", 5000), "");
    }
    void TearDown() override
    {
        if (web_.pid() > 0) {
            EXPECT_TRUE(web_.alive()) << "the server survived the test";
        }
    }
    /* curl's status code and body. */
    std::pair<int, std::string> fetch(std::vector<std::string> args, const std::string &target)
    {
        const std::string body = work_.path() + "/curl.body";
        unlink(body.c_str());
        args.insert(args.end(), {"--path-as-is", "-o", body, "-w", "%{http_code}", web_.url(target)});
        RunResult r = curl(args);
        return {std::atoi(r.out.c_str()), vrltest::file_exists(body) ? vrltest::read_file(body) : ""};
    }
    RunResult hostile(const std::vector<std::string> &args)
    {
        std::vector<std::string> argv = {"python3", HOSTILE_CLIENT_PY};
        argv.insert(argv.end(), args.begin(), args.end());
        return run(argv);
    }
    std::string image_path() const { return root_.path() + "/root/software_image.tea"; }
    /* Files beside the image other than the image itself. */
    std::vector<std::string> leftovers() const
    {
        std::vector<std::string> names;
        DIR *d = opendir((root_.path() + "/root").c_str());
        for (dirent *e; d && (e = readdir(d));) {
            std::string n = e->d_name;
            if (n != "." && n != ".." && n != "software_image.tea")
                names.push_back(n);
        }
        if (d)
            closedir(d);
        return names;
    }
    /* A multipart upload request of the image under file_name. */
    static std::string upload_request(const std::string &image, const std::string &file_name,
                                      const std::string &boundary = "----hostile7")
    {
        const std::string body = "--" + boundary +
                                 "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"" + file_name +
                                 "\"\r\nContent-Type: application/octet-stream\r\n\r\n" + image + "\r\n--" +
                                 boundary + "--\r\n";
        return "POST " + SOFTWARE + " HTTP/1.0\r\nContent-Type: multipart/form-data; boundary=" + boundary +
               "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    }
    static std::string image_bytes(size_t size)
    {
        std::string data(size, '\0');
        uint32_t x = 7;
        for (char &c : data) {
            x = x * 1664525u + 1013904223u;
            c = static_cast<char>(x >> 24);
        }
        return data;
    }

    vrltest::TempRoot root_;
    vrltest::TempDir work_;
    vrltest::ServerApp app_;
    WebServer web_;
};

TEST_F(Hostile, InternalUrlsAreRefusedInEverySpelling)
{
    start();
    const char *targets[] = {
        "/extractor/internal/getusers",     "/extractor//internal/getusers",   "/extractor/./internal/getusers",
        "/extractor/%69nternal/getusers",   "/extractor/internal%2fgetusers",  "/extractor/INTERNAL/getusers",
        "/extractor/internal/getusers?a=1", "/extractor/x/../internal/getusers", "/extractor/internal",
        "/extractor/internal/",
    };
    for (const char *t : targets) {
        SCOPED_TRACE(t);
        auto [code, body] = fetch({}, t);
        EXPECT_EQ(code, 404) << body;
        EXPECT_EQ(body.find("s3cret"), std::string::npos) << body;
    }
    EXPECT_EQ(app_.wait_for("internal", 500), "") << "no client request reached the stand-in";
    /* The server's own refresh still gets the accounts: a login works. */
    EXPECT_EQ(fetch({"--digest", "-u", "admin:s3cret-Pw"}, SECURITY).first, 200);
}

TEST_F(Hostile, TheSecurityPathAndBelowNeedALoginInEverySpelling)
{
    start();
    const char *targets[] = {
        "/extractor/core/setup/security",       "/extractor/core/setup/security/?adminuser=evil",
        "/extractor/core/setup/securit%79",     "/extractor//core/setup/security",
        "/extractor/core/setup/./security",     "/extractor/core/setup/SECURITY",
        "/extractor/core/setup/security/users", "/extractor/core/setup/security/pollstatus",
        "/extractor/core/setup/security/",
    };
    for (const char *t : targets) {
        SCOPED_TRACE(t);
        auto [code, body] = fetch({}, t);
        EXPECT_EQ(code, 401) << body;
    }
    EXPECT_EQ(app_.wait_for("security", 500), "") << "nothing reached the stand-in";
    /* Neighbours are not protected, and a login opens the subtree. */
    EXPECT_EQ(fetch({}, "/extractor/core/setup/securityx").first, 200);
    EXPECT_EQ(fetch({"--digest", "-u", "admin:s3cret-Pw"}, SECURITY + "/?adminuser=x").first, 200);
}

TEST_F(Hostile, ALoginIsForItsRequestItsMethodAndItsClient)
{
    start({}, 3);
    const std::string evil = SECURITY + "/?adminuser=evil";
    RunResult r = hostile({"digest", std::to_string(web_.port()), "admin", "s3cret-Pw", "GET", SECURITY,
                           "--send", "GET", SECURITY, "127.0.0.1",   /* the login itself */
                           "--send", "POST", SECURITY, "127.0.0.1",  /* computed for GET */
                           "--send", "GET", evil, "127.0.0.1",       /* for another url */
                           "--send", "GET", SECURITY, "127.0.0.2",   /* from elsewhere */
                           "--send", "GET", SECURITY, "127.0.0.1"}); /* the browser again */
    EXPECT_EQ(r.out.substr(0, r.out.find("response=")), "200\n401\n401\n401\n200\n");
    const std::string response = r.out.substr(r.out.find("response=") + 9, 32);
    ASSERT_EQ(response.size(), 32u);
    const std::string log = web_.output_for(1000);
    EXPECT_NE(log.find("DIGEST AUTH:"), std::string::npos);
    EXPECT_EQ(log.find(response), std::string::npos) << "the response was logged";
}

TEST_F(Hostile, CrawlingUploadsAreCutAndGenuineSlowOnesPass)
{
    start({"TERNHTTPD_STALL_SECS=2", "TERNHTTPD_READ_DEADLINE_SECS=2", "TERNHTTPD_UPLOAD_MIN_RATE=1000"});
    /* One byte every 0.5 s: within the idle rule, far below the rate. */
    const std::string crawl = upload_request(image_bytes(400), "a.tea");
    auto t0 = Clock::now();
    RawResult r = raw_request(web_.port(), crawl, {"--piece", "1", "--gap", "0.5", "--timeout", "20"});
    EXPECT_NE(r.states.at(0), "timeout");
    EXPECT_LT(seconds_since(t0), 12.0);
    EXPECT_FALSE(vrltest::file_exists(image_path()));

    /* 5,000 bytes a second for about four seconds: past the deadline, above the rate. */
    const std::string image = image_bytes(20000);
    r = raw_request(web_.port(), upload_request(image, "b.tea"), {"--piece", "500", "--gap", "0.1"});
    EXPECT_NE(r.replies.at(0).find("20000 bytes saved to disk"), std::string::npos) << r.replies[0].substr(0, 300);
    EXPECT_TRUE(vrltest::read_file(image_path()) == image);
}

TEST_F(Hostile, PartHeaderInPiecesIsNotTakenForImageData)
{
    start();
    const std::string image = image_bytes(300);
    for (int piece : {7, 60}) {
        SCOPED_TRACE(piece);
        unlink(image_path().c_str());
        RawResult r = raw_request(web_.port(), upload_request(image, "split.tea2"),
                                  {"--piece", std::to_string(piece), "--gap", "0.01"});
        EXPECT_NE(r.replies.at(0).find("300 bytes saved to disk"), std::string::npos) << r.replies[0].substr(0, 300);
        EXPECT_TRUE(vrltest::read_file(image_path()) == image);
    }
}

TEST_F(Hostile, BrokenOrOversizedUploadsLeaveTheStoredImage)
{
    start({"TERNHTTPD_STALL_SECS=2", "TERNHTTPD_UPLOAD_MAX_BYTES=5000"});
    vrltest::write_file(image_path(), "THE STORED IMAGE");
    const std::string whole = upload_request(image_bytes(3000), "c.tea");
    struct Case {
        const char *name;
        std::string request;
        std::vector<std::string> options;
        const char *status; /* empty: no reply expected */
    } cases[] = {
        {"client leaves half-way", whole, {"--stop-after", "1500", "--timeout", "1"}, ""},
        {"client falls silent half-way", whole, {"--stop-after", "1500"}, "HTTP/1.0 408 "},
        {"larger than the limit", upload_request(image_bytes(6000), "d.tea"), {}, "HTTP/1.0 413 "},
        {"no closing delimiter", whole.substr(0, whole.size() - 25), {}, "HTTP/1.0 400 "},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::string request = c.request;
        if (std::string(c.name) == "no closing delimiter") {
            /* A shorter body announced as such. */
            size_t at = request.find("Content-Length: ") + 16;
            size_t end = request.find("\r\n", at);
            size_t head = request.find("\r\n\r\n") + 4;
            request.replace(at, end - at, std::to_string(request.size() - head));
        }
        RawResult r = raw_request(web_.port(), request, c.options);
        if (*c.status) {
            EXPECT_EQ(r.replies.at(0).rfind(c.status, 0), 0u) << r.replies[0].substr(0, 200);
        }
        EXPECT_EQ(vrltest::read_file(image_path()), "THE STORED IMAGE");
        /* The worker may still be finishing the broken one. */
        EXPECT_TRUE(vrltest::wait_until([&] { return leftovers().empty(); }, 5000)) << leftovers().front();
    }
}

TEST_F(Hostile, SilentClientsAreDroppedWhenTheirIdleAllowanceRunsOut)
{
    /* The receive time-out stays at 30 s; the idle allowance alone decides. */
    start({"TERNHTTPD_STALL_SECS=2"});
    std::vector<int> holders;
    for (int i = 0; i < 4; i++) {
        int fd = connect_loopback(web_.port());
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::send(fd, "GET /index.html HTTP/1.0\r\n", 26, 0), 26);
        holders.push_back(fd);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    auto t0 = Clock::now();
    EXPECT_EQ(curl({"--http1.0", web_.url("/help")}).out, "help page");
    EXPECT_LT(seconds_since(t0), 8.0) << "a fifth client waited for the 30 s receive time-out";
    for (int fd : holders)
        ::close(fd);
}

TEST_F(Hostile, PausedDownloadIsCutNeverCorrupted)
{
    start({"TERNHTTPD_TIMEOUT_SECS=1"});
    std::string content(24000000, '\0');
    for (size_t i = 0; i < content.size(); i++)
        content[i] = static_cast<char>('a' + (i / 7) % 26);
    vrltest::write_file(work_.path() + "/cb/big.txt", content);
    const std::string out = work_.path() + "/paused.out";
    hostile({"pause", std::to_string(web_.port()), "/big.txt", "4", out});
    const std::string got = vrltest::read_file(out);
    const size_t head = got.find("\r\n\r\n") + 4;
    ASSERT_GT(head, 4u);
    EXPECT_NE(without_date(got.substr(0, head)).find("Content-Length: 24000000\r\n"), std::string::npos);
    EXPECT_LT(got.size() - head, content.size()) << "the paused client cannot have everything";
    EXPECT_TRUE(got.compare(head, std::string::npos, content, 0, got.size() - head) == 0)
        << "what arrived is the start of the file and nothing else";
    EXPECT_EQ(got.find("HTTP/1.0", 1), std::string::npos);
}

TEST_F(Hostile, ProgramOutputToClientsThatDoNotReadEndsSoon)
{
    start({"TERNHTTPD_TIMEOUT_SECS=1"});
    const std::string prog = work_.path() + "/cb/bin/flood.sh";
    vrltest::write_file(prog, "#!/bin/sh\nprintf 'Content-type: text/plain\\r\\n\\r\\n'\nexec head -c 200000000 /dev/zero\n");
    chmod(prog.c_str(), 0755);
    auto holders = std::async(std::launch::async, [&] {
        return hostile({"hold", std::to_string(web_.port()), "/bin/flood.sh", "4", "8"});
    });
    EXPECT_NE(web_.wait_for("client does not take the output", 15000), "");
    auto t0 = Clock::now();
    EXPECT_EQ(curl({"--http1.0", web_.url("/help")}).out, "help page");
    EXPECT_LT(seconds_since(t0), 10.0);
    holders.wait();
}

TEST_F(Hostile, ImpossibleAnswerLengthIsAFailureAndTheChannelStaysUsable)
{
    start();
    for (const char *n : {"4000000", "-5"}) {
        SCOPED_TRACE(n);
        auto [code, body] = fetch({}, std::string("/extractor/testbed/bytes?n=") + n);
        EXPECT_EQ(code, 502);
        EXPECT_NE(body.find("Invalid answer from the server application."), std::string::npos) << body;
        ASSERT_TRUE(web_.alive());
        /* The channel is free at once, not after the 15 s wait for it. */
        auto t0 = Clock::now();
        auto [after_code, after] = fetch({}, "/extractor/after");
        EXPECT_EQ(after_code, 200);
        EXPECT_NE(after.find("request(16)=/extractor/after\n"), std::string::npos) << after;
        EXPECT_LT(seconds_since(t0), 5.0);
    }
}

TEST_F(Hostile, FailuresCarryAFailureStatus)
{
    start();
    vrltest::TempDir files;
    const std::string big = files.path() + "/big.bin";
    vrltest::write_file(big, std::string(2000000, 'b'));
    EXPECT_EQ(fetch({"--data-binary", "@" + big, "-H", "Expect:"}, "/extractor/post").first, 413);
    EXPECT_EQ(fetch({"-H", "Content-Type: multipart/form-data; boundary=zz", "--data-binary", "hello"}, "/extractor/p")
                  .first,
              400);
    /* Past the request rate (a Python loop: fast enough to pass 75 in 5 s). */
    RunResult r = run({"python3", "-c",
                       "import urllib.request, urllib.error\n"
                       "codes = []\n"
                       "for i in range(90):\n"
                       "    try:\n"
                       "        codes.append(urllib.request.urlopen('" + web_.url("/extractor/r") + "').status)\n"
                       "    except urllib.error.HTTPError as e:\n"
                       "        codes.append(e.code)\n"
                       "print(codes.count(200), codes.count(429))\n"});
    EXPECT_EQ(r.out, "75 15\n");
}

TEST_F(Hostile, AFailedMultipartSplitEndsTheRequest)
{
    start();
    RawResult r = raw_request(
        web_.port(),
        "POST /extractor/p HTTP/1.0\r\nContent-Type: multipart/form-data; boundary=zz\r\nContent-Length: 5\r\n\r\nhello");
    EXPECT_EQ(r.replies.at(0).rfind("HTTP/1.0 400 Bad Request\n", 0), 0u) << r.replies[0];
    EXPECT_NE(r.replies[0].find("TERN multipart: incomplete document"), std::string::npos);
    EXPECT_EQ(r.replies[0].find("HTTP/1.0", 1), std::string::npos) << "nothing after the error document";
    EXPECT_EQ(app_.wait_for("/extractor/p", 500), "") << "the request was not forwarded";
}

TEST_F(Hostile, ChunkedBodiesAreRefusedAndContinueIsAnswered)
{
    start();
    RawResult r = raw_request(web_.port(), "POST /extractor/c HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n",
                              {"--timeout", "5"});
    EXPECT_EQ(r.states.at(0), "closed");
    EXPECT_EQ(r.replies[0].rfind("HTTP/1.0 411 Length Required\n", 0), 0u) << r.replies[0];
    EXPECT_EQ(app_.wait_for("/extractor/c", 500), "");

    RunResult c = hostile({"continue", std::to_string(web_.port()), "/extractor/e", "hello"});
    EXPECT_EQ(c.out.substr(0, c.out.find('\n')), "continue") << c.out;
    EXPECT_NE(c.out.find("content(5)=hello"), std::string::npos) << c.out;
}

TEST_F(Hostile, ControlBytesFromClientsAreEscapedInTheLog)
{
    start();
    const std::string image = image_bytes(100);
    raw_request(web_.port(), upload_request(image, "x\nFORGED LINE\n.tea"));
    raw_request(web_.port(), "GET /nothere\x1b[31m.html HTTP/1.0\r\n\r\n");
    const std::string log = web_.output_for(1500);
    EXPECT_EQ(log.find("\nFORGED LINE"), std::string::npos) << log;
    EXPECT_NE(log.find("x\\x0aFORGED LINE\\x0a.tea"), std::string::npos) << log;
    EXPECT_EQ(log.find('\x1b'), std::string::npos);
    EXPECT_NE(log.find("nothere\\x1b[31m.html"), std::string::npos) << log;
}

TEST_F(Hostile, AnyBoundaryAndLengthsOnReplies)
{
    start();
    /* Python requests: its boundary does not start with "--". */
    const std::string image = work_.path() + "/py.tea";
    vrltest::write_file(image, image_bytes(5000));
    RunResult r = run({"python3", "-c",
                       "import requests, sys\n"
                       "r = requests.post(sys.argv[1], files={'file': ('py.tea', open(sys.argv[2], 'rb'))})\n"
                       "print(r.status_code, '5000 bytes saved to disk' in r.text)\n",
                       web_.url(SOFTWARE), image});
    EXPECT_EQ(r.out, "200 True\n");
    EXPECT_TRUE(vrltest::read_file(image_path()) == vrltest::read_file(image));

    RunResult head = curl({"-sI", "--http1.0", web_.url("/style.css")});
    EXPECT_NE(head.out.find("Content-Length: 24\r\n"), std::string::npos) << head.out;
    EXPECT_NE(head.out.find("\r\nDate: "), std::string::npos) << head.out;
}

} // namespace
