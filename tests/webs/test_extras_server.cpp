/* ternhttpd as a process beside the stand-in, with real clients: digest
 * login with curl and Python's urllib, software uploads with curl -F and a
 * raw client that splits the closing delimiter, programs under /bin, and
 * the timing report after requests from several client addresses. */
#include "doc_tree.h"
#include "ipc_namespace.h"
#include "serverapp.h"
#include "testenv.h"
#include "webs/auth.h"
#include "webs_process.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

using namespace webstest;

namespace {

const std::string SECURITY = "/extractor/core/setup/security";
const std::string SOFTWARE = "/extractor/core/importExport/software";

class Extras : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        if (!vrltest::in_private_ipc_namespace())
            return;
        root_ = new vrltest::TempRoot;
        work_ = new vrltest::TempDir;
        make_doc_tree(work_->path());
        for (const char *d : {"/var/opt/vrl", "/root", "/opt/vrl/bin/cb", "/opt/vrl/configs", "/tmp"})
            vrltest::make_dirs(root_->path() + d);
        const std::string users = work_->path() + "/users.txt";
        vrltest::write_file(users, "admin:s3cret-Pw\nop:other\n");
        script("env.sh", "printf 'Content-type: text/plain\\r\\n\\r\\n'\n"
                         "printf '%s|%s|%s|%s|%s\\n' \"$REQUEST_METHOD\" \"$REMOTE_ADDR\" \"$QUERY_STRING\" "
                         "\"$SCRIPT_NAME\" \"$SERVER_SOFTWARE\"\n");
        script("slow.sh", "printf 'Content-type: text/plain\\r\\n\\r\\n'\n"
                          "for i in 1 2 3; do printf 'line %s\\n' $i; /bin/sleep 0.2; done\n");
        script("quiet.sh", "exit 0\n");
        script("early.sh", "printf 'Content-type: text/plain\\r\\n\\r\\npartial'\nexit 4\n");
        app_ = new vrltest::ServerApp;
        web_ = new WebServer;
        started_ = app_->start({"--users", users}) && web_->start(work_->path(), 1);
        /* The first connection makes the listener fetch the users; every
         * later one is handed over after that fetch. */
        if (started_)
            curl({web_->url("/index.html")});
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
        if (!vrltest::in_private_ipc_namespace())
            GTEST_SKIP() << "no private IPC namespace";
        ASSERT_TRUE(started_);
    }
    static void script(const std::string &name, const std::string &body)
    {
        const std::string path = work_->path() + "/cb/bin/" + name;
        vrltest::write_file(path, "#!/bin/sh\n" + body);
        chmod(path.c_str(), 0755);
    }
    /* curl's status code and body. */
    static std::pair<int, std::string> fetch(std::vector<std::string> args)
    {
        const std::string body = work_->path() + "/curl.body";
        unlink(body.c_str());
        args.insert(args.end(), {"-o", body, "-w", "%{http_code}"});
        RunResult r = curl(args);
        return {std::atoi(r.out.c_str()), vrltest::file_exists(body) ? vrltest::read_file(body) : ""};
    }
    static std::string md5_of(const std::string &path)
    {
        return run({"md5sum", path}).out.substr(0, 32);
    }
    /* A file of size bytes whose first and last bytes are the given ones. */
    static std::string image_file(const std::string &name, size_t size, char first, char last)
    {
        const std::string path = work_->path() + "/" + name;
        std::string data(size, '\0');
        uint32_t x = static_cast<uint32_t>(size);
        for (size_t i = 0; i < size; i++) {
            x = x * 1664525u + 1013904223u;
            data[i] = static_cast<char>(x >> 24);
        }
        data.front() = first;
        data.back() = last;
        vrltest::write_file(path, data);
        return path;
    }
    static std::string stored_image() { return root_->path() + "/root/software_image.tea"; }

    static vrltest::TempRoot *root_;
    static vrltest::TempDir *work_;
    static vrltest::ServerApp *app_;
    static WebServer *web_;
    static bool started_;
};

vrltest::TempRoot *Extras::root_ = nullptr;
vrltest::TempDir *Extras::work_ = nullptr;
vrltest::ServerApp *Extras::app_ = nullptr;
WebServer *Extras::web_ = nullptr;
bool Extras::started_ = false;

} // namespace

TEST_F(Extras, CurlDigestLogin)
{
    struct Case {
        const char *user;
        int status;
    } cases[] = {{"admin:s3cret-Pw", 200}, {"op:other", 200}, {"admin:wrong", 401}, {"ghost:s3cret-Pw", 401}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.user);
        auto [status, body] = fetch({"--digest", "-u", c.user, web_->url(SECURITY)});
        EXPECT_EQ(status, c.status) << body;
        if (c.status == 200)
            EXPECT_NE(body.find("request(" + std::to_string(SECURITY.size()) + ")=" + SECURITY), std::string::npos)
                << body;
        else
            EXPECT_NE(body.find("401 Unauthorized."), std::string::npos) << body;
    }
    /* Other urls need no login. */
    EXPECT_EQ(fetch({web_->url("/extractor/core/data.xml")}).first, 200);
}

TEST_F(Extras, PythonDigestHandlerLogin)
{
    const std::string prog =
        "import sys, urllib.request, urllib.error\n"
        "url = sys.argv[1]\n"
        "for user, pw in (('admin', 's3cret-Pw'), ('admin', 'nope')):\n"
        "    h = urllib.request.HTTPDigestAuthHandler()\n"
        "    h.add_password('Login is required', url, user, pw)\n"
        "    try:\n"
        "        r = urllib.request.build_opener(h).open(url, timeout=20)\n"
        "        print(r.status, 'request(' in r.read().decode('latin-1'))\n"
        "    except urllib.error.HTTPError as e:\n"
        "        print(e.code)\n";
    RunResult r = run({"python3", "-c", prog, web_->url(SECURITY)});
    EXPECT_EQ(r.out, "200 True\n401\n");
}

TEST_F(Extras, RefusedAuthorizationsGetANewChallenge)
{
    /* Take a nonce from a challenge, then answer it in ways that must fail. */
    RunResult first = curl({"-i", web_->url(SECURITY)});
    const size_t at = first.out.find("nonce=\"");
    ASSERT_NE(at, std::string::npos) << first.out;
    const std::string nonce = first.out.substr(at + 7, first.out.find('"', at + 7) - at - 7);
    auto header = [&](const std::string &n, const std::string &opaque, const std::string &response,
                      const std::string &extra) {
        return "Authorization: Digest username=\"admin\", realm=\"Login is required\", nonce=\"" + n + "\", uri=\"" +
               SECURITY + "\", " + extra + "response=\"" + response + "\", opaque=\"" + opaque + "\"";
    };
    auto response = [&](const std::string &n, const std::string &qop) {
        const std::string ha1 = webs::digest_ha1("md5", "admin", webs::AUTH_REALM, "s3cret-Pw", n, "");
        return qop.empty() ? webs::digest_response(ha1, n, "", "", "", "GET", SECURITY, "")
                           : webs::digest_response(ha1, n, "00000001", "abc", qop, "GET", SECURITY, "");
    };
    struct Case {
        const char *name;
        std::string header;
        int status;
    } cases[] = {
        {"unknown nonce", header("QRX1234", webs::build_stamp(), response("QRX1234", ""), ""), 401},
        {"wrong opaque", header(nonce, "Jan  1 2000:00:00:00", response(nonce, ""), ""), 401},
        {"qop style", header(nonce, webs::build_stamp(), response(nonce, "auth"), "qop=\"auth\", cnonce=\"abc\", nc=00000001, "),
         401},
        {"right", header(nonce, webs::build_stamp(), response(nonce, ""), ""), 200},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        RunResult r = curl({"-i", "-H", c.header, web_->url(SECURITY)});
        if (c.status == 401) {
            EXPECT_NE(r.out.find("HTTP/1.0 401 Unauthorized"), std::string::npos) << r.out;
            const size_t n = r.out.find("nonce=\"QRX");
            EXPECT_NE(n, std::string::npos) << r.out;
        } else {
            EXPECT_EQ(r.out.rfind("HTTP/1.0 200 OK", 0), 0u) << r.out;
        }
    }
}

TEST_F(Extras, CurlUploadsAreStoredExactly)
{
    struct Case {
        const char *name;
        size_t size;
        char first, last;
    } cases[] = {
        {"1 MB", 1u << 20, '\r', '\n'},
        {"20 MB", 20u << 20, '\n', '-'},
        {"100 MB", 100u << 20, '-', '\r'},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string file = image_file("up.tea2", c.size, c.first, c.last);
        unlink(stored_image().c_str());
        auto [status, body] = fetch({"-H", "Expect:", "-F", "file=@" + file + ";filename=firmware.tea2",
                                     web_->url(SOFTWARE + "?swupl=1")});
        EXPECT_EQ(status, 200);
        EXPECT_NE(body.find("<strong>" + std::to_string(c.size) + " bytes saved to disk</strong>"), std::string::npos)
            << body.substr(0, 400);
        ASSERT_TRUE(vrltest::file_exists(stored_image()));
        EXPECT_EQ(md5_of(stored_image()), md5_of(file));
        unlink(file.c_str());
    }
}

TEST_F(Extras, UploadsWithoutSwuplAreDrainedAndRefused)
{
    const std::string file = image_file("big.tea2", 9u << 20, 'a', 'b');
    unlink(stored_image().c_str());
    auto [status, body] = fetch({"-H", "Expect:", "-F", "file=@" + file + ";filename=firmware.tea2",
                                 web_->url(SOFTWARE + "?probe&1")});
    EXPECT_NE(body.find("This file is too large. Max 1004000"), std::string::npos) << body;
    EXPECT_FALSE(vrltest::file_exists(stored_image()));
    /* A name that is no image, with swupl. */
    auto [status2, body2] = fetch({"-H", "Expect:", "-F", "file=@" + file + ";filename=firmware.tea.bak",
                                   web_->url(SOFTWARE + "?swupl")});
    EXPECT_NE(body2.find("Please upload a valid .tea or .tea2 file"), std::string::npos) << body2;
    EXPECT_FALSE(vrltest::file_exists(stored_image()));
    unlink(file.c_str());
}

TEST_F(Extras, RawClientSplitsTheClosingDelimiter)
{
    const std::string file = image_file("raw.tea2", 3u << 20, '\n', '-');
    const std::string want = md5_of(file);
    /* Offsets from the CR LF that begins the closing delimiter. */
    for (int cut : {-2, 0, 1, 2, 3, 4, 12, 33, 37}) {
        SCOPED_TRACE(cut);
        unlink(stored_image().c_str());
        RunResult r = run({"python3", UPLOAD_CLIENT_PY, std::to_string(web_->port()), file, "swupl", std::to_string(cut)});
        EXPECT_NE(r.out.find(std::to_string(3u << 20) + " bytes saved to disk"), std::string::npos) << r.out;
        EXPECT_EQ(md5_of(stored_image()), want);
    }
    unlink(file.c_str());
}

TEST_F(Extras, ProgramsUnderBin)
{
    struct Case {
        const char *target;
        int status;
        std::string body;
    } cases[] = {
        {"/bin/env.sh?a=1&b=2", 200, "GET|127.0.0.1|a=1&b=2|/bin/env.sh|ternhttpd\n"},
        {"/bin/slow.sh", 200, "line 1\nline 2\nline 3\n"},
        {"/bin/quiet.sh", 404, "The document was not found\r\n"},
        {"/bin/early.sh", 200, "partial"},
        {"/bin/missing.sh", 404, "The document was not found\r\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.target);
        auto [status, body] = fetch({web_->url(c.target)});
        EXPECT_EQ(status, c.status);
        EXPECT_EQ(body, c.body);
    }
    /* ".." is never run: the connection closes without a reply. */
    RunResult r = run({"curl", "-s", "--path-as-is", "-o", "/dev/null", "-w", "%{http_code}",
                       web_->url("/bin/../bin/env.sh")});
    EXPECT_EQ(r.out, "000");
    RunResult raw = curl({"-i", web_->url("/bin/env.sh")});
    EXPECT_EQ(raw.out.rfind("HTTP/1.1 200 OK\r\nServer: ternhttpd\r\nContent-type: text/plain\r\n\r\n", 0), 0u)
        << raw.out;
}

TEST_F(Extras, TimingReportFromSeveralClients)
{
    const std::string timing = root_->path() + "/var/opt/vrl/wstiming.txt_0";
    /* Start from a fresh report: deleting the file resets the tables at the
     * next report, which comes at most every 11 seconds. */
    auto report_after = [&](const std::string &iface) {
        /* Ends with a request that reports, once 11 s have passed. */
        const std::string before = vrltest::file_exists(timing) ? vrltest::read_file(timing) : "";
        for (int i = 0; i < 150; i++) {
            curl({"--interface", iface, web_->url("/notes.txt")});
            if (vrltest::file_exists(timing) && vrltest::read_file(timing) != before) {
                /* The server rewrites the report in place: read it once it
                 * has stopped changing, not half written. */
                std::string now = vrltest::read_file(timing), again;
                for (int k = 0; k < 50; k++, now = again) {
                    usleep(200000);
                    again = vrltest::read_file(timing);
                    if (!again.empty() && again == now)
                        return;
                }
                return;
            }
            usleep(100000);
        }
    };
    unlink(timing.c_str());
    report_after("127.0.0.9"); /* the report found no file: tables start afresh */
    ASSERT_TRUE(vrltest::file_exists(timing));

    for (const char *iface : {"127.0.0.2", "127.0.0.3"}) {
        curl({"--interface", iface, web_->url("/index.html")});
        curl({"--interface", iface, web_->url("/extractor/core/data.xml")});
        curl({"--interface", iface, web_->url("/nothere.html")});
        curl({"--interface", iface, web_->url("/bin/env.sh")});
    }
    curl({"--interface", "127.0.0.3", web_->url("/mxc/fwd?10.0.0.7/extractor/core/data.xml")});
    report_after("127.0.0.4");
    const std::string text = vrltest::read_file(timing);
    const std::string dashes(96, '-');
    EXPECT_EQ(text.rfind("\nOne entry for MXC and per device that MXC forwards to :\n" + dashes + "\nToomany:0  fnf:", 0),
              0u)
        << text;
    EXPECT_NE(text.find("             (local)  TOT: Dyn("), std::string::npos) << text;
    EXPECT_NE(text.find(" #2 >0) Stat("), std::string::npos) << text; /* two dynamic requests */
    EXPECT_NE(text.find("\nOne entry per client that accesses MXC [freak = response > 10sec] :\n" + dashes +
                        "\n                       ipa   DYN   avg  #req  #freak     STAT   avg  #req  #freak     CGI "
                        "  avg  #req  #freak\n"),
              std::string::npos)
        << text;
    /* Each client: one dynamic, two static (file and not found), one program;
     * the forwarded url is a static not-found request of 127.0.0.3. */
    for (const auto &[addr, stat] : {std::pair{"127.0.0.2", 2}, std::pair{"127.0.0.3", 3}}) {
        SCOPED_TRACE(addr);
        const size_t at = text.find(std::string(27 - std::strlen(addr), ' ') + addr + "       ");
        ASSERT_NE(at, std::string::npos) << text;
        const std::string line = text.substr(at, text.find('\n', at) - at);
        int v[9];
        ASSERT_EQ(std::sscanf(line.c_str() + 27, "%d %d %d %d %d %d %d %d %d", &v[0], &v[1], &v[2], &v[3], &v[4],
                              &v[5], &v[6], &v[7], &v[8]),
                  9)
            << line;
        EXPECT_EQ(v[1], 1) << line;
        EXPECT_EQ(v[4], stat) << line;
        EXPECT_EQ(v[7], 1) << line;
    }
    EXPECT_EQ(text.substr(text.size() - dashes.size() - 1), dashes + "\n");
}

TEST_F(Extras, NoPasswordInTheServersOutput)
{
    /* A server of its own at the highest report level. */
    WebServer loud;
    ASSERT_TRUE(loud.start(work_->path(), 4));
    curl({loud.url("/index.html")}); /* the user refresh follows this connection */
    auto [status, body] = fetch({"--digest", "-u", "admin:s3cret-Pw", loud.url(SECURITY)});
    EXPECT_EQ(status, 200) << body;
    /* Everything the server printed so far is read by this search. */
    EXPECT_EQ(loud.wait_for("s3cret-Pw", 3000), "");
}
