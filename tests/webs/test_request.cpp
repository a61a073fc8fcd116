/* Request reading: header lines, URL decoding, header and body reading
 * over a real socket, multipart split, error documents. */
#include "reply_text.h"
#include "webs/request.h"

#include "webs_testutil.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

using namespace webs;
using webstest::Pair;

namespace {

std::string decoded(const std::string &in)
{
    std::vector<char> buf(in.begin(), in.end());
    buf.push_back('\0');
    url_decode(buf.data());
    return buf.data();
}

struct DecodeCase {
    const char *in;
    const char *out;
};

TEST(UrlDecode, EscapesAndWhatStaysEncoded)
{
    const DecodeCase cases[] = {
        {"%41%2f", "A/"},
        {"%0d", "#"},
        {"%c3%a9", "\xc3\xa9"},
        {"%C3%A9", "\xc3\xa9"},
        {"%ff", "%ff"},
        {"a+b", "a+b"},
        {"ab%4", "ab%4"},
        {"x%4", "x%4"},
        {"%e2%82%ac", "\xe2\x82\xac"},
        {"%c3a", "\xc3" "a"},
        {"x%c3", "x%c3"},                      /* lead byte without continuation */
        {"%2e%2e", ".."},
        {"%2E%2e%2f", "../"},
        {"/%2e./x", "/../x"},
        {"%c0%ae%c0%ae", "%c0%ae%c0%ae"},      /* overlong dots stay encoded */
        {"%e0%80%ae", "\xe0\x80\xae"},
        {"%c2%00x", "\xc2#x"},                 /* no NUL or control byte comes out */
        {"%00", "#"},
        {"%2541", "%41"},                      /* decoded once, never twice */
        {"%c2%2541", "\xc2%41"},
        {"%zz%41", "%zzA"},
        {"", ""},
    };
    for (const DecodeCase &c : cases) {
        SCOPED_TRACE(c.in);
        EXPECT_EQ(decoded(c.in), c.out);
    }
    std::string s = "/a%20b";
    url_decode(s);
    EXPECT_EQ(s, "/a b");
}

struct LineCase {
    const char *line;
    bool ok;
    const char *method;
    const char *url;
};

TEST(HeaderLines, RequestLine)
{
    const LineCase cases[] = {
        {"GET /x HTTP/1.0\r\n", true, "GET", "/x"},
        {"HEAD /a/b?c=d HTTP/1.1\r\n", true, "HEAD", "/a/b?c=d"},
        {"POST /extractor/x HTTP/1.0\n", true, "POST", "/extractor/x"},
        {"GET /x\r\n", false, "", "old"},
        {"GET /abcdefgh\r\n", false, "GET", ""},
        {"GET /x FTP/1.0\r\n", false, "GET", ""},
        {"get /x HTTP/1.0\r\n", false, "", "old"},
        {"PUT /x HTTP/1.0\r\n", false, "", "old"},
        {"GET  HTTP/1.0\r\n", true, "GET", ""},
    };
    for (const LineCase &c : cases) {
        SCOPED_TRACE(c.line);
        std::string method, url = "old";
        EXPECT_EQ(parse_request_line(c.line, static_cast<int>(std::strlen(c.line)), &method, &url), c.ok);
        EXPECT_EQ(url, c.url);
        EXPECT_EQ(method, c.method);
    }
}

TEST(HeaderLines, ContentLength)
{
    struct Case {
        const char *line;
        bool ok;
        int value;
    } cases[] = {
        {"Content-Length: 12\r\n", true, 12},
        {"content-length: 0\r\n", true, 0},
        {"CONTENT-LENGTH: 7", true, 7},
        {"Content-Length:12\r\n", false, -1},
        {"Content-Length: 99999999999999\r\n", true, INT_MAX},
        {"Content-Length: -5\r\n", true, 0},
        {"X-Content-Length: 5\r\n", false, -1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.line);
        int v = -1;
        EXPECT_EQ(parse_content_length(c.line, static_cast<int>(std::strlen(c.line)), &v), c.ok);
        EXPECT_EQ(v, c.value);
    }
}

TEST(HeaderLines, Boundary)
{
    struct Case {
        const char *line;
        bool ok;
        const char *boundary;
    } cases[] = {
        /* The parameter whatever it looks like: the delimiter is "--" + it. */
        {"Content-Type: multipart/form-data; boundary=----abc\r\n", true, "----abc"},
        {"Content-Type: multipart/form-data; BOUNDARY=--x y\r\n", true, "--x"},
        {"Content-Type: multipart/form-data; boundary=abc\r\n", true, "abc"},
        {"content-type: multipart/form-data; boundary=3f9c0a1b2e; charset=x\r\n", true, "3f9c0a1b2e"},
        {"Content-Type: multipart/form-data; boundary=\"--q r\"\r\n", true, "--q r"},
        {"Content-Type: multipart/form-data; boundary=\r\n", false, ""},
        {"Content-Type: multipart/form-data; xboundary=abc\r\n", false, ""},
        {"X-Other: boundary=--abc\r\n", false, ""},
        {"boundary=--\r\n", false, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.line);
        std::string b;
        EXPECT_EQ(parse_boundary(c.line, static_cast<int>(std::strlen(c.line)), &b), c.ok);
        EXPECT_EQ(b, c.boundary);
    }
}

TEST(HeaderParse, FieldsHeaderLengthAndCompleteness)
{
    struct Case {
        std::string text;
        bool complete;
        std::string url;
        int content_length;
        std::string boundary;
        int header_length;
    } cases[] = {
        {"POST /up HTTP/1.0\r\nContent-Length: 5\r\nContent-Type: multipart/form-data; boundary=--zz\r\n\r\nhello",
         true, "/up", 5, "--zz", 90},
        {"GET /a HTTP/1.0\n\n", true, "/a", 0, "", 17},
        {"\r\nGET /a HTTP/1.0\r\n\r\n", false, "", 0, "", 2},                 /* blank line first */
        {"Host: x\r\n\r\n", false, "", 0, "", 11},                            /* no request line */
        {"GET /a HTTP/1.0\r\nContent-Length: 4\r\nContent-Length: 9\r\n\r\n", true, "/a", 9, "", 57},
        {std::string("GET /a HTTP/1.0\r\nX: a\0b\r\n\r\n", 27), false, "/a", 0, "", 0}, /* NUL ends */
        {"GET /a HTTP/1.0\r\nX: " + std::string(3000, 'v') + "\r\n\r\n", true, "/a", 0, "", 3024},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text.substr(0, 60));
        Server srv;
        ParsedRequest req;
        std::string buf = c.text;
        parse_header(srv, buf.c_str(), static_cast<int>(buf.size()), &req);
        EXPECT_EQ(req.header_complete, c.complete);
        EXPECT_EQ(req.url, c.url);
        EXPECT_EQ(req.content_length, c.content_length);
        EXPECT_EQ(req.boundary, c.boundary);
        EXPECT_EQ(req.header_length, c.header_length);
    }
}

TEST(ReadHeader, EndsAtTheBlankLineInAnyPieces)
{
    struct Case {
        const char *name;
        std::vector<std::string> pieces;
        bool complete;
    } cases[] = {
        {"crlf", {"GET / HTTP/1.0\r\n\r\n"}, true},
        {"lf", {"GET / HTTP/1.0\n\n"}, true},
        {"split crlf", {"GET / HTTP/1.0\r", "\n\r", "\n"}, true},
        {"lone cr is no blank line", {"GET / HTTP/1.0\r\r"}, false},
        {"bytes without end", {"GET / HTTP/1.0\r\nHost: x"}, false},
        {"nothing", {}, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Server srv;
        webstest::quick_limits(srv);
        Pair pair;
        std::thread browser([&] {
            for (const std::string &p : c.pieces) {
                pair.send(p);
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
            if (!c.complete)
                pair.finish();
        });
        std::vector<char> buf(REQUEST_BUFFER_SIZE);
        Request rq(*pair.server, buf.data());
        EXPECT_EQ(read_header(srv, 0, rq), c.complete);
        browser.join();
        if (!c.complete) {
            EXPECT_TRUE(pair.server->closed) << "a dropped request closes the connection";
        }
    }
}

TEST(ReadHeader, SilentAndTricklingClientsAreGivenUp)
{
    struct Case {
        const char *name;
        int gap_ms; /* between single bytes; 0: nothing after the first piece */
    } cases[] = {{"silent", 0}, {"trickle past the deadline", 300}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Server srv;
        webstest::quick_limits(srv);
        Pair pair;
        std::atomic<bool> done{false};
        std::thread browser([&] {
            pair.send("GET / HTTP/1.0\r\n");
            while (c.gap_ms > 0 && !done) {
                pair.send("X");
                std::this_thread::sleep_for(std::chrono::milliseconds(c.gap_ms));
            }
        });
        std::vector<char> buf(REQUEST_BUFFER_SIZE);
        Request rq(*pair.server, buf.data());
        EXPECT_FALSE(read_header(srv, 2, rq));
        done = true;
        browser.join();
        EXPECT_TRUE(pair.server->closed);
        EXPECT_EQ(srv.stuck_count.load(), 1);
    }
}

TEST(ReadHeader, AFullBufferWithoutBlankLineIsDroppedWithinItsBounds)
{
    Server srv;
    webstest::quick_limits(srv);
    srv.settings.read_deadline_secs = 60;
    Pair pair;
    std::thread browser([&] { pair.send(std::string(REQUEST_BUFFER_SIZE + 5000, 'h')); });
    std::vector<char> buf(REQUEST_BUFFER_SIZE);
    Request rq(*pair.server, buf.data());
    EXPECT_FALSE(read_header(srv, 0, rq));
    EXPECT_EQ(rq.received, REQUEST_MAX_BYTES);
    pair.hang_up();
    browser.join();
}

/* One body read: what the browser sends after the header, and the outcome. */
struct BodyCase {
    const char *name;
    int content_length;
    std::string body;   /* sent after the header */
    bool hang_up;       /* the browser closes after sending */
    bool ok;
    const char *reply;  /* text in the error document, when not ok */
    const char *status = ""; /* its status line */
};

TEST(ReadMultipart, BodySizeClasses)
{
    const std::string head = "POST /x HTTP/1.0\r\n\r\n";
    const BodyCase cases[] = {
        {"exact", 10, std::string(10, 'b'), false, true, ""},
        {"two extra bytes", 10, std::string(10, 'b') + "\r\n", false, true, ""},
        {"too many bytes", 10, std::string(13, 'b'), false, false, "### Expected 10 bytes as multipart - got 13",
         "HTTP/1.0 400 Bad Request\n"},
        {"peer closes early", 10, "bbb", true, false, "Rcve mp fails! peer closed socket", "HTTP/1.0 400 Bad Request\n"},
        {"stalls", 10, "bbb", false, false, "Rcve fails since client does not send data",
         "HTTP/1.0 408 Request Timeout\n"},
        {"largest in memory", REQUEST_MAX_BYTES - 1 - 20, std::string(REQUEST_MAX_BYTES - 1 - 20, 'm'), false, true, ""},
        {"too large: drained", 2000000, std::string(2000000, 'd'), false, false, "File too large! Max 1004000",
         "HTTP/1.0 413 Request Entity Too Large\n"},
        {"drain, peer closes", 2000000, std::string(600000, 'd'), true, false, "Rcve fails since peer closed socket",
         "HTTP/1.0 400 Bad Request\n"},
    };
    for (const BodyCase &c : cases) {
        SCOPED_TRACE(c.name);
        Server srv;
        webstest::quick_limits(srv);
        srv.settings.read_deadline_secs = 30;
        Pair pair;
        std::string reply;
        std::thread browser([&] {
            pair.send(c.body);
            if (c.hang_up) {
                pair.finish();
            }
            if (!c.ok)
                reply = pair.received();
        });
        std::vector<char> buf(REQUEST_BUFFER_SIZE);
        std::memcpy(buf.data(), head.data(), head.size());
        Request rq(*pair.server, buf.data());
        rq.received = static_cast<int>(head.size());
        rq.parsed.content_length = c.content_length;
        rq.parsed.header_length = static_cast<int>(head.size());
        rq.parsed.url = "/x";
        bool ok = read_multipart(srv, rq);
        EXPECT_EQ(ok, c.ok);
        if (ok) {
            EXPECT_EQ(std::string(buf.data() + head.size(), static_cast<size_t>(rq.received) - head.size()), c.body);
        }
        pair.close_server();
        browser.join();
        if (!c.ok) {
            EXPECT_NE(reply.find(c.reply), std::string::npos) << reply;
            EXPECT_EQ(reply.rfind(c.status, 0), 0u) << reply.substr(0, 60);
        }
    }
}

struct SplitCase {
    const char *name;
    std::string body;
    bool ok;
    std::string name_out;
    std::string attachment;
    const char *error;
};

std::string part(const std::string &headers, const std::string &content)
{
    return "------b1\r\n" + headers + "\r\n\r\n" + content + "\r\n";
}

TEST(SplitMultipart, LastPartAndLastFileName)
{
    const std::string file = part("Content-Disposition: form-data; name=\"f\"; filename=\"a.txt\"", "file\r\nbody");
    const std::string text = part("Content-Disposition: form-data; name=\"t\"", "text");
    const SplitCase cases[] = {
        {"one file", file + "------b1--\r\n", true, "a.txt", "file\r\nbody", ""},
        {"file then text", file + text + "------b1--\r\n", true, "a.txt", "text", ""},
        {"end with blank line", file + "------b1--\r\n\r\n", true, "a.txt", "file\r\nbody", ""},
        {"preamble", "junk\r\n" + file + "------b1--\r\n", true, "a.txt", "file\r\nbody", ""},
        {"no closing delimiter", file, false, "", "", "TERN multipart: incomplete document"},
        {"no delimiter at all", "just text", false, "", "", "TERN multipart: incomplete document"},
        {"part without blank line", "------b1\r\nContent-Disposition: x\r\nvalue\r\n------b1--\r\n", false, "", "",
         "Could not separate multipart header"},
        {"delimiters back to back", "------b1------b1------b1--\r\n", false, "", "", "Could not separate multipart header"},
        {"unterminated file name", part("Content-Disposition: form-data; filename=\"abc", "x") + "------b1--\r\n", true,
         "abc", "x", ""},
        {"long file name is cut", part("Content-Disposition: form-data; filename=\"" + std::string(3000, 'n') + "\"", "x") +
                                      "------b1--\r\n",
         true, std::string(REQ_FIELD_SIZE - 1, 'n'), "x", ""},
    };
    for (const SplitCase &c : cases) {
        SCOPED_TRACE(c.name);
        Pair pair;
        std::string name;
        const char *att = nullptr;
        int att_len = 0;
        bool ok = split_multipart(*pair.server, c.body.data(), static_cast<int>(c.body.size()), "----b1", &name, &att,
                                  &att_len);
        pair.close_server();
        std::string reply = pair.received();
        EXPECT_EQ(ok, c.ok);
        if (c.ok) {
            EXPECT_EQ(name, c.name_out);
            ASSERT_NE(att, nullptr);
            EXPECT_EQ(std::string(att, static_cast<size_t>(att_len)), c.attachment);
            EXPECT_EQ(reply, "");
        } else {
            EXPECT_NE(reply.find(c.error), std::string::npos) << reply;
        }
    }
}

TEST(ErrorDocuments, TemplatesAndMessageArea)
{
    char doc[ERRDOC_SIZE];
    const std::string plain = error_document(doc, sizeof doc, "File too large! Max %d\n", 1004000);
    EXPECT_NE(webstest::without_date(plain), plain) << "no Date line";
    EXPECT_EQ(webstest::without_date(plain),
              webstest::with_length("HTTP/1.0 200 OK\nContent-type: text/html\r\n",
                                    "<html>\n  <head>\n    <title>Error</title>\n"
                                    "    <meta http-equiv=\"Content-Type\" content=\"text/html; charset=utf-8\"></meta>\n"
                                    "  </head>\n  <body>\n    <h2>An error occurred:</h2>\n"
                                    "    <strong>File too large! Max 1004000\n</strong>\n  </body>\n</html>\n"));
    const std::string short_doc = error_document_short(doc, sizeof doc, "%s", "busy");
    EXPECT_EQ(webstest::without_date(short_doc),
              webstest::with_length("HTTP/1.0 200 OK\nContent-type: text/html\r\n",
                                    "<html>\n  <head>\n"
                                    "    <meta http-equiv=\"Content-Type\" content=\"text/html; charset=utf-8\"></meta>\n"
                                    "  </head>\n  <body>\n    <p>Error: busy</p>\n  </body>\n</html>\n"));

    const std::string huge(5000, 'z');
    std::string full = error_document(doc, sizeof doc, "%s", huge.c_str());
    EXPECT_NE(full.find(std::string(ERRMSG_AREA - 1, 'z') + "</strong>"), std::string::npos);
    EXPECT_EQ(full.find(std::string(ERRMSG_AREA, 'z')), std::string::npos);
    EXPECT_TRUE(full.ends_with("</html>\n"));
    const size_t body = full.find("\r\n\r\n") + 4;
    EXPECT_NE(full.find("\r\nContent-Length: " + std::to_string(full.size() - body) + "\r\n"), std::string::npos);

    /* A destination smaller than promised: the body is cut, its length stays true. */
    char small[300];
    const std::string cut = error_document(small, sizeof small, "%s", huge.c_str());
    EXPECT_LT(cut.size(), sizeof small);
    EXPECT_GT(cut.size(), sizeof small - 8); /* the length may need a digit less than first reckoned */
    const size_t cut_body = cut.find("\r\n\r\n") + 4;
    EXPECT_NE(cut.find("\r\nContent-Length: " + std::to_string(cut.size() - cut_body) + "\r\n"), std::string::npos)
        << cut;
}

TEST(SendErrmsg, ReachesTheClientAndSurvivesAGonePeer)
{
    Pair pair;
    send_errmsg(*pair.server, "HTTP/1.0 200 OK\n\r\nx");
    pair.close_server();
    EXPECT_EQ(pair.received(), "HTTP/1.0 200 OK\n\r\nx");

    Pair gone;
    gone.hang_up();
    send_errmsg(*gone.server, "HTTP/1.0 200 OK\n\r\nx");
    EXPECT_TRUE(gone.server->failed);
}

} // namespace
