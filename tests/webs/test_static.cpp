/* Static files: content types, save-as names, regular-file opening and
 * serve_file over a real socket, including chunked sending. */
#include "webs/static_files.h"

#include "debug/print.h"
#include "testenv.h"
#include "webs/server.h"
#include "webs_testutil.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace webs;
using webstest::Pair;

namespace {

TEST(ContentType, ByExactExtension)
{
    struct Case {
        const char *path;
        const char *type; /* nullptr: no extension */
        bool known;
    } cases[] = {
        {"cb//index.html", "text/html", true},
        {"cb//a.css", "text/css", true},
        {"cb//a.js", "application/x-javascript", true},
        {"cb//a.tga", "image/tga", true},
        {"cb//a.jpg", "image/jpeg", true},
        {"cb//a.gif", "image/gif", true},
        {"cb//a.png", "image/png", true},
        {"cb//a.bmp", "image/bmp", true},
        {"cb//a.ico", "image/x-icon", true},
        {"cb//a.pdf", "application/pdf", true},
        {"cb//a.hangme", "", true},
        {"cb//a.xml", "text/xml", true},
        {"cb//a.xsl", "text/xml", true},
        {"cb//a.swf", "application/x-shockwave-flash", true},
        {"cb//a.svg", "image/svg+xml", true},
        {"cb//a.svgz", "image/svg+xml", true},
        {"cb//a.txt", "text/plain", true},
        {"cb//a.json", "application/json", true},
        {"cb//a.tgz", "application/x-gzip", true},
        {"cb//a.ts", "video/mp2t", true},
        {"cb//a.HTML", "text/plain", false},
        {"cb//a.csv", "text/plain", false},
        {"cb//a.tar.gz", "text/plain", false},
        {"cb//dir.d/file", "text/plain", false},
        {"cb//noext", nullptr, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.path);
        bool known = !c.known;
        const char *t = content_type(c.path, &known);
        if (c.type)
            EXPECT_STREQ(t, c.type);
        else
            EXPECT_EQ(t, nullptr);
        EXPECT_EQ(known, c.known);
    }
}

TEST(SaveAs, NameFromQuery)
{
    struct Case {
        const char *query;
        const char *name;
    } cases[] = {
        {"saveas=report.csv", "report.csv"},
        {"saveas=..my file", "my"},
        {"a=1&saveas=x.y&b=2", "x.y"},
        {"saveas=", ""},
        {"other=1", ""},
        {"saveas=../../etc/passwd", "etc"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.query);
        EXPECT_EQ(saveas_name(c.query), c.name);
    }
}

class StaticFiles : public ::testing::Test {
protected:
    void SetUp() override { set_report_level(0); }
    void TearDown() override { set_report_level(2); }

    std::string make(const std::string &name, const std::string &content)
    {
        std::string path = dir_.path() + "/" + name;
        vrltest::write_file(path, content);
        return path;
    }

    /* serve_file as the worker runs it: what the browser receives in all. */
    std::string serve(const std::string &path, const std::string &method, const std::string &query, bool caching,
                      int reply_size = MIN_REPLY_BUFFER_SIZE, int *left = nullptr, const std::string &shown = "")
    {
        int fd = open_regular(path.c_str());
        EXPECT_GE(fd, 0);
        std::vector<char> reply(reply_capacity(reply_size));
        std::memcpy(reply.data(), STATUS_OK, STATUS_OK_LEN);
        Pair pair;
        std::string got;
        std::thread browser([&] { got = pair.received(); });
        int len = 0;
        serve_file(*pair.server, fd, shown.empty() ? path : shown, reply.data(), &len, reply_size, method, query,
                   caching);
        EXPECT_EQ(fcntl(fd, F_GETFD), -1) << "the file is closed";
        if (left)
            *left = len;
        TCPCLI_Send(*pair.server, reply.data(), static_cast<size_t>(len));
        pair.close_server();
        browser.join();
        return webstest::without_date(got);
    }

    vrltest::TempDir dir_;
};

TEST_F(StaticFiles, HeaderBlockAndBody)
{
    std::string page = make("page.html", "<p>x</p>");
    std::string noext = make("README", "plain");
    std::string nocache = make("nocache.txt", "n");
    struct Case {
        const char *name;
        std::string path, shown, method, query;
        bool caching;
        std::string expect;
    } cases[] = {
        {"get", page, "", "GET", "", true,
         "HTTP/1.0 200 OK\r\nContent-type: text/html\r\nCache-Control: max-age=60\r\nContent-Length: 8\r\n\r\n<p>x</p>"},
        {"head", page, "", "HEAD", "", true, "HTTP/1.0 200 OK\r\nContent-type: text/html\r\nCache-Control: max-age=60\r\nContent-Length: 8\r\n\r\n"},
        {"no caching", page, "", "GET", "", false,
         "HTTP/1.0 200 OK\r\nContent-type: text/html\r\nCache-Control: no-cache\r\nContent-Length: 8\r\n\r\n<p>x</p>"},
        {"nocache dir", nocache, "cb//nocache/n.txt", "GET", "", true,
         "HTTP/1.0 200 OK\r\nContent-type: text/plain\r\nCache-Control: no-cache\r\nContent-Length: 1\r\n\r\nn"},
        {"no extension", noext, "cb//README", "GET", "", true, "HTTP/1.0 200 OK\r\nContent-type: text/plain\r\nContent-Length: 5\r\n\r\nplain"},
        {"save as", page, "", "GET", "saveas=report.csv", true,
         "HTTP/1.0 200 OK\r\nContent-type: text/html\r\nCache-Control: max-age=60\r\n"
         "Content-Disposition: attachment; filename=report.csv\r\nContent-Length: 8\r\n\r\n<p>x</p>"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(serve(c.path, c.method, c.query, c.caching, MIN_REPLY_BUFFER_SIZE, nullptr, c.shown), c.expect);
    }
}

TEST_F(StaticFiles, ReportLevelAboveOneSendsNoCache)
{
    std::string page = make("p.css", "c");
    set_report_level(2);
    EXPECT_NE(serve(page, "GET", "", true).find("Cache-Control: no-cache\r\n"), std::string::npos);
}

TEST_F(StaticFiles, LongSaveAsNameKeepsTheHeaderBlockWithinItsRoom)
{
    std::string page = make("p.html", "x");
    std::string got = serve(page, "GET", "saveas=" + std::string(600, 'q') + ".csv", true);
    size_t end = got.find("\r\n\r\n");
    ASSERT_NE(end, std::string::npos);
    EXPECT_LE(end + 4 - STATUS_OK_LEN, FILE_HEADER_BLOCK);
    EXPECT_NE(got.find("filename=qqq"), std::string::npos);
    EXPECT_TRUE(got.ends_with("\r\n\r\nx"));
}

TEST_F(StaticFiles, ThumbnailsAreSniffed)
{
    struct Case {
        std::string first;
        const char *type;
    } cases[] = {{"<svg/>", "image/svg+xml"}, {"\x89PNG", "image/png"}, {"\xff\xd8", "image/jpeg"}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.type);
        std::string file = make("t.jpg", c.first);
        std::string got = serve(file, "GET", "", true, MIN_REPLY_BUFFER_SIZE, nullptr, "cb//images/thumbs/t.jpg");
        EXPECT_EQ(got.rfind(std::string("HTTP/1.0 200 OK\r\nContent-type: ") + c.type + "\r\n", 0), 0u) << got;
        EXPECT_TRUE(got.ends_with("\r\n\r\n" + c.first)) << "the whole file is sent from its start";
    }
    std::string other = make("o.jpg", "<svg/>");
    EXPECT_NE(serve(other, "GET", "", true, MIN_REPLY_BUFFER_SIZE, nullptr, "cb//images/o.jpg").find("image/jpeg"),
              std::string::npos);
}

TEST_F(StaticFiles, LargeFilesGoInChunksOfTheReplyBuffer)
{
    std::string content(10000000, '\0');
    for (size_t i = 0; i < content.size(); i++)
        content[i] = static_cast<char>('a' + i % 23);
    std::string big = make("big.txt", content);
    int left = 0;
    std::string got = serve(big, "GET", "", true, MIN_REPLY_BUFFER_SIZE, &left);
    const std::string head =
        "HTTP/1.0 200 OK\r\nContent-type: text/plain\r\nCache-Control: max-age=60\r\nContent-Length: 10000000\r\n\r\n";
    EXPECT_EQ(got.size(), head.size() + content.size());
    EXPECT_TRUE(got == head + content) << "bytes differ";
    /* Two full buffers went out; the worker sends the rest. */
    EXPECT_EQ(left, static_cast<int>(head.size() + webstest::DATE_LINE_LEN + content.size()) - 2 * MIN_REPLY_BUFFER_SIZE);

    std::string exact = make("exact.txt", std::string(MIN_REPLY_BUFFER_SIZE, 'e'));
    got = serve(exact, "GET", "", true);
    EXPECT_EQ(got.size(), head.size() - 1 + MIN_REPLY_BUFFER_SIZE) << "Content-Length: 4000000";
}

TEST_F(StaticFiles, EmptyFileThatFillsSoonIsSentWithItsContent)
{
    std::string path = make("late.txt", "");
    std::thread writer([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(120));
        std::string tmp = path + ".new";
        vrltest::write_file(tmp, "arrived");
        ::rename(tmp.c_str(), path.c_str());
    });
    std::string got = serve(path, "GET", "", true);
    writer.join();
    EXPECT_TRUE(got.ends_with("\r\n\r\narrived")) << got;

    std::string empty = make("empty.txt", "");
    EXPECT_TRUE(serve(empty, "GET", "", true).ends_with("max-age=60\r\nContent-Length: 0\r\n\r\n"));
}

TEST_F(StaticFiles, OnlyRegularFilesOpen)
{
    std::string regular = make("r.html", "r");
    std::string fifo = dir_.path() + "/f.html";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);
    std::string link = dir_.path() + "/l.html";
    ASSERT_EQ(symlink(regular.c_str(), link.c_str()), 0);
    struct Case {
        std::string path;
        bool opens;
    } cases[] = {
        {regular, true}, {link, true}, {fifo, false}, {dir_.path(), false},
        {"/dev/null", false}, {dir_.path() + "/missing", false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.path);
        int fd = open_regular(c.path.c_str());
        EXPECT_EQ(fd >= 0, c.opens);
        if (fd >= 0) {
            EXPECT_EQ(fcntl(fd, F_GETFL) & O_NONBLOCK, 0);
            ::close(fd);
        }
    }
}

} // namespace
