/* Software uploads: the part-boundary routines, and whole uploads streamed
 * over a socket pair in receives of chosen sizes, so that the closing
 * delimiter is split at every interesting place. */
#include "webs/upload.h"

#include "webs/request.h"
#include "testenv.h"

#include <cstring>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

using namespace webs;

namespace {

const std::string BOUNDARY = "----WebKitFormBoundaryQ7m"; /* as parsed: starts with "--" */

/* A request whose header (header_length bytes of the received ones in buf)
 * announced a multipart body of content_length bytes. */
Request upload_request(TcpClient &cli, char *buf, int received, int content_length, int header_length,
                       const std::string &url, const std::string &query)
{
    Request rq(cli, buf);
    rq.received = received;
    rq.parsed.content_length = content_length;
    rq.parsed.header_length = header_length;
    rq.parsed.boundary = BOUNDARY;
    rq.parsed.url = url;
    rq.query = query;
    return rq;
}

std::string part_header(const std::string &filename)
{
    return "Content-Disposition: form-data; name=\"file\"; filename=\"" + filename +
           "\"\r\nContent-Type: application/octet-stream\r\n\r\n";
}

/* Request header and body of a one-file form. */
std::string request_bytes(const std::string &filename, const std::string &content, const std::string &query,
                          size_t *header_length)
{
    const std::string body = "--" + BOUNDARY + "\r\n" + part_header(filename) + content + "\r\n--" + BOUNDARY +
                             "--\r\n";
    const std::string head = "POST /extractor/core/importExport/software?" + query +
                             " HTTP/1.0\r\nHost: x\r\nContent-Type: multipart/form-data; boundary=" + BOUNDARY +
                             "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n";
    *header_length = head.size();
    return head + body;
}

struct Outcome {
    std::string reply;
    bool stored = false;
    std::string file;
};

class UploadTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        vrltest::make_dirs(root.path() + "/root");
        vrltest::make_dirs(root.path() + "/opt/vrl/bin/cb");
        vrltest::write_file(root.path() + "/opt/vrl/bin/cb/save_progress.txt", "old");
    }

    /* Sends bytes after the first `first` (which the header reader already
     * holds) in pieces of the given sizes (the last size repeats). */
    Outcome upload(const std::string &bytes, size_t header_length, size_t first, std::vector<size_t> pieces,
                   const std::string &query)
    {
        int sv[2];
        EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
        std::unique_ptr<TcpClient> cli = TCPCLI_Adopt(sv[0], "127.0.0.1", 5, 0);
        Outcome out;
        std::thread client([&] {
            size_t pos = first, k = 0;
            while (pos < bytes.size()) {
                size_t n = std::min(pieces[std::min(k++, pieces.size() - 1)], bytes.size() - pos);
                if (::send(sv[1], bytes.data() + pos, n, MSG_NOSIGNAL) != static_cast<ssize_t>(n))
                    break;
                pos += n;
                /* One receive per piece: wait until the server took it. */
                for (int i = 0; i < 2000; i++) {
                    int queued = 0;
                    if (ioctl_pending(sv[0], &queued) && queued == 0)
                        break;
                    usleep(200);
                }
            }
            char buf[8192];
            ssize_t n;
            while ((n = ::read(sv[1], buf, sizeof buf)) > 0)
                out.reply.append(buf, static_cast<size_t>(n));
        });
        std::vector<char> buf(REQUEST_BUFFER_SIZE);
        std::memcpy(buf.data(), bytes.data(), first);
        const std::string url = "/extractor/core/importExport/software";
        const std::string query_text = query;
        Request rq = upload_request(*cli, buf.data(), static_cast<int>(first),
                                    static_cast<int>(bytes.size() - header_length), static_cast<int>(header_length),
                                    url, query_text);
        /* Its answer is always false; the reply and the stored file tell what happened. */
        read_multipart_software_upload(srv, rq);
        TCPCLI_Close(*cli);
        client.join();
        ::close(sv[1]);
        const std::string image = root.path() + "/root/software_image.tea";
        out.stored = vrltest::file_exists(image);
        if (out.stored)
            out.file = vrltest::read_file(image);
        return out;
    }
    static bool ioctl_pending(int fd, int *n);

    vrltest::TempRoot root;
    Server srv;
};

} // namespace

#include <sys/ioctl.h>
bool UploadTest::ioctl_pending(int fd, int *n) { return ioctl(fd, FIONREAD, n) == 0; }

TEST(UploadBoundaries, PartStart)
{
    const std::string head = "POST /x HTTP/1.0\r\nContent-Type: multipart/form-data; boundary=" + BOUNDARY + "\r\n\r\n";
    const std::string body = "--" + BOUNDARY + "\r\n" + part_header("a.tea") + "DATA";
    struct Case {
        const char *name;
        std::string data;
        long want;
    } cases[] = {
        {"after the header's parameter", head + body, static_cast<long>(head.size() + 2 + BOUNDARY.size() + 2)},
        {"body alone", body, static_cast<long>(2 + BOUNDARY.size() + 2)},
        {"no boundary", head + "nothing here", -1},
        {"parameter only", head, -1},
        {"quoted occurrence is noted", "x \"" + BOUNDARY + "\" y\r\n" + body,
         static_cast<long>(3 + BOUNDARY.size() + 5 + 2 + BOUNDARY.size() + 2)},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(find_part_start(BOUNDARY, c.data.size(), c.data.data()), c.want);
    }
}

TEST(UploadBoundaries, HeaderAndDataEnd)
{
    struct Case {
        const char *name;
        std::string data; /* part header, then file bytes */
        long header_end;
    } headers[] = {
        {"plain", part_header("a.tea") + "abc", static_cast<long>(part_header("a.tea").size() - 1)},
        {"file starts with CR LF", part_header("a.tea") + "\r\n\r\nabc", static_cast<long>(part_header("a.tea").size() - 1)},
        {"file starts with LF", part_header("a.tea") + "\nabc", static_cast<long>(part_header("a.tea").size() - 1)},
        {"bare LF header", "Content-Disposition: x\n\n\rabc", 23},
        {"no blank line yet", "Content-Disposition: x\r\nContent-Ty", 23},
    };
    for (const Case &c : headers) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(get_multipart_header_end(BOUNDARY, 0, c.data.size(), c.data.data()), c.header_end);
    }

    const std::string close = "\r\n--" + BOUNDARY + "--\r\n";
    struct End {
        const char *name;
        std::string data;
        long want;
    } ends[] = {
        {"plain", "abc" + close, 3},
        {"data ends with dashes", "abc--" + close, 5},
        {"data ends with CR LF pairs", "abc\r\n\r\n" + close, 7},
        {"boundary text inside data is not a delimiter", "a" + BOUNDARY + "b\r\n" + BOUNDARY + close,
         static_cast<long>(1 + BOUNDARY.size() + 3 + BOUNDARY.size())},
        {"delimiter cut short", "abc\r\n--" + BOUNDARY.substr(0, 5), -1},
        {"empty data", close, 0},
    };
    for (const End &e : ends) {
        SCOPED_TRACE(e.name);
        EXPECT_EQ(find_data_end(BOUNDARY, e.data.data(), e.data.size()), e.want);
    }

    EXPECT_EQ(part_file_name(part_header("fw 1.tea2").data(), part_header("fw 1.tea2").size()), "fw 1.tea2");
    EXPECT_EQ(part_file_name("name=\"x\"", 8), "");
    struct Name {
        const char *name;
        bool image;
    } names[] = {{"firmware.tea2", true}, {"firmware.tea", true},  {"a.tea.bak", false},
                 {"a.teapot", false},     {"a.tea2x", false},       {"", false},
                 {"../../etc/x.tea", true}, {"x.tea22", false}};
    for (const Name &n : names) {
        SCOPED_TRACE(n.name);
        EXPECT_EQ(is_software_image_name(n.name), n.image);
    }
}

TEST_F(UploadTest, ImagesAreStoredByteExact)
{
    std::string middle(300000, '\0');
    for (size_t i = 0; i < middle.size(); i++)
        middle[i] = static_cast<char>((i * 131) >> 3);
    struct Case {
        const char *name;
        std::string content;
    } cases[] = {
        {"ordinary", "IMAGE" + middle + "END"},
        {"CR first and last", "\r" + middle + "\r"},
        {"LF first and last", "\n" + middle + "\n"},
        {"CR LF first and last", "\r\n\r\n" + middle + "\r\n\r\n"},
        {"dashes first and last", "--" + middle + "--"},
        {"ends like a delimiter prefix", middle + "\r\n--" + BOUNDARY.substr(0, 10)},
        {"empty", ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        size_t hl = 0;
        const std::string bytes = request_bytes("firmware.tea2", c.content, "swupl=1&probe&10.0.0.1", &hl);
        const Outcome out = upload(bytes, hl, std::min<size_t>(bytes.size(), hl + 1000), {65536}, "swupl=1&probe&10.0.0.1");
        ASSERT_TRUE(out.stored);
        EXPECT_TRUE(out.file == c.content) << out.file.size() << " vs " << c.content.size();
        EXPECT_NE(out.reply.find("<strong>" + std::to_string(c.content.size()) + " bytes saved to disk</strong>"),
                  std::string::npos)
            << out.reply;
        EXPECT_FALSE(vrltest::file_exists(root.path() + "/opt/vrl/bin/cb/save_progress.txt"));
    }
}

TEST_F(UploadTest, DelimiterSplitAcrossReceives)
{
    std::string content(200000, 'x');
    content.back() = '-';
    content.front() = '\n';
    size_t hl = 0;
    const std::string bytes = request_bytes("fw.tea", content, "swupl", &hl);
    const size_t delim = bytes.size() - (2 + 2 + BOUNDARY.size() + 4); /* the CR LF before the closing delimiter */
    /* Receives end at these offsets from the delimiter's start. */
    for (long cut : {-1L, 0L, 1L, 2L, 3L, 4L, 10L, static_cast<long>(BOUNDARY.size() + 3), static_cast<long>(BOUNDARY.size() + 5)}) {
        SCOPED_TRACE(cut);
        const size_t first = hl + 500;
        const size_t before = delim + cut - first;
        /* One piece up to the cut, then tiny pieces, then the rest. */
        const Outcome out = upload(bytes, hl, first, {before, 3, 1, 100000}, "swupl");
        ASSERT_TRUE(out.stored);
        EXPECT_TRUE(out.file == content) << out.file.size();
        EXPECT_NE(out.reply.find("200000 bytes saved to disk"), std::string::npos);
    }
}

TEST_F(UploadTest, OtherBodiesAreDrainedAndRefused)
{
    struct Case {
        const char *name, *filename, *query, *want;
    } cases[] = {
        {"no swupl", "firmware.tea2", "probe&x", "This file is too large. Max 1004000"},
        {"not an image name", "firmware.tea.bak", "swupl", "Invalid software image file.<br/><br>Please upload a valid .tea or .tea2 file</br>"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        size_t hl = 0;
        const std::string bytes = request_bytes(c.filename, std::string(2'000'000, 'q'), c.query, &hl);
        const Outcome out = upload(bytes, hl, hl + 100, {70000}, c.query);
        EXPECT_FALSE(out.stored);
        EXPECT_NE(out.reply.find(c.want), std::string::npos) << out.reply;
    }
}

TEST_F(UploadTest, ClientLeavingEndsTheUploadWithoutReply)
{
    size_t hl = 0;
    const std::string bytes = request_bytes("fw.tea", std::string(500000, 'a'), "swupl", &hl);
    /* Announce the whole body but send only part of it. */
    const std::string cut = bytes.substr(0, bytes.size() - 1000);
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    std::unique_ptr<TcpClient> cli = TCPCLI_Adopt(sv[0], "127.0.0.1", 5, 0);
    std::thread client([&] {
        ::send(sv[1], cut.data() + hl + 10, cut.size() - hl - 10, MSG_NOSIGNAL);
        shutdown(sv[1], SHUT_WR);
    });
    std::vector<char> buf(REQUEST_BUFFER_SIZE);
    std::memcpy(buf.data(), bytes.data(), hl + 10);
    Request rq = upload_request(*cli, buf.data(), static_cast<int>(hl + 10), static_cast<int>(bytes.size() - hl),
                                static_cast<int>(hl), "/extractor/core/importExport/software", "swupl");
    /* Its answer is always false; the client's side and the stored file tell what happened. */
    read_multipart_software_upload(srv, rq);
    client.join();
    EXPECT_TRUE(cli->closed);
    char c;
    EXPECT_EQ(::read(sv[1], &c, 1), 0); /* nothing was sent */
    ::close(sv[1]);
    EXPECT_FALSE(vrltest::file_exists(root.path() + "/root/software_image.tea")) << "a cut upload stores nothing";
}

TEST(UploadPage, NamesTheSizeAndThePrefix)
{
    const std::string doc = upload_complete_document("5 bytes saved to disk", "/extractor");
    EXPECT_EQ(doc.rfind("HTTP/1.0 200 OK\nContent-type: text/html\r\n\r\n<html>\n", 0), 0u);
    EXPECT_NE(doc.find("<strong>5 bytes saved to disk</strong>"), std::string::npos);
    EXPECT_NE(doc.find("'/extractor/core/importExport/software/', '&submitflash=submit');}else{parent.request_submit("
                       "'appTabiframe', '/extractor/core/data.xml', '');}\"></input> \n  </body>\n</html>\n"),
              std::string::npos);
}
