/* upload.cpp - multipart software uploads streamed to the image file. */
#include "webs/upload.h"

#include "debug/print.h"
#include "webs/error_doc.h"
#include "webs/identify.h"
#include "webs/webs_paths.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace webs {

namespace {

const char UPLOAD_COMPLETE_FMT[] =
    "HTTP/1.0 200 OK\nContent-type: text/html\r\n\r\n<html>\n  <head>\n    <title>Software upload completed</title>\n"
    "    <meta http-equiv=\"Content-Type\" content=\"text/html; charset=utf-8\"></meta>\n"
    "    <script language='JavaScript' src='/main.js'></script>\n  </head>\n  <body>\n"
    "    <h2>Software image uploaded successfully</h2>\n    <strong>%s</strong>\n      <br><br>\n"
    "     <input type='button' class='normalbutton' value='Update software' id='submit' "
    "onClick=\"if(window.confirm('This will begin the software update.\\n\\nThe extractor will be unresponsive for "
    "up to a minute\\n\\n Are you sure you want to continue?')){parent.request_submit('appTabiframe', "
    "'/%s/core/importExport/software/', '&submitflash=submit');}else{parent.request_submit('appTabiframe', "
    "'/%s/core/data.xml', '');}\"></input> \n  </body>\n</html>\n";

void send_error(TcpClient &cli, int status, const char *fmt, int value)
{
    char doc[ERRDOC_SIZE];
    error_document_status(doc, sizeof doc, status, fmt, value);
    send_errmsg(cli, doc);
}

void send_error_text(TcpClient &cli, int status, const char *text)
{
    char doc[ERRDOC_SIZE];
    error_document_status(doc, sizeof doc, status, "%s", text);
    send_errmsg(cli, doc);
}

/* What went wrong while reading the body; the reply (if any) is sent. */
void receive_failed(TcpClient &cli, Step r)
{
    if (r == Step::Closed) {
        /* Nothing is sent after the close: the descriptor may already
         * belong to another connection. */
        TCPCLI_Close(cli);
        report1("Rcve fails since peer closed socket\n");
    } else if (r == Step::Stalled) {
        err(">>> Task stuck in software upload, socket=%d\n", cli.socket);
        send_error_text(cli, 408, "Rcve fails since client does not send data");
    } else {
        send_error(cli, 400, "Rcve fails flushing large file! error=%d\n", cli.error);
    }
}

/* Receives and drops the body bytes still to come. */
bool drain(Server &srv, TcpClient &cli, char *buf, int64_t *body_got, int64_t content_length)
{
    while (*body_got < content_length) {
        int n = 0;
        const size_t want = static_cast<size_t>(std::min<int64_t>(UPLOAD_CHUNK, content_length - *body_got));
        Step r = receive_within(srv, cli, buf, want, &n, *body_got);
        if (r != Step::Data) {
            receive_failed(cli, r);
            return false;
        }
        *body_got += n;
        report3("Received %d bytes, left:%d\n", n, static_cast<int>(content_length - *body_got));
    }
    return true;
}

/* The index of the last byte of the blank line ending the part header
 * that starts at start, or -1 while it has not arrived. */
long part_header_end(long start, size_t length, const char *data)
{
    for (size_t i = static_cast<size_t>(std::max(start, 0L)); i < length; i++) {
        if (data[i] != '\n')
            continue;
        if (i >= 3 && static_cast<long>(i) - 3 >= start && std::memcmp(data + i - 3, "\r\n\r\n", 4) == 0)
            return static_cast<long>(i);
        if (i >= 1 && static_cast<long>(i) - 1 >= start && data[i - 1] == '\n')
            return static_cast<long>(i);
    }
    return -1;
}

/* The image's temporary file beside it: renamed into place only when the
 * whole part arrived, removed on every other way out. */
class TempImage {
public:
    explicit TempImage(const std::string &final_path) : final_(final_path), path_(final_path + ".XXXXXX")
    {
        fd_ = mkostemp(path_.data(), O_CLOEXEC);
        if (fd_ < 0)
            path_.clear();
    }
    ~TempImage()
    {
        if (fd_ >= 0)
            ::close(fd_);
        if (!path_.empty())
            unlink(path_.c_str());
    }
    TempImage(const TempImage &) = delete;
    TempImage &operator=(const TempImage &) = delete;

    int fd() const { return fd_; }
    /* Closes and moves the file into place; false (file removed) on failure. */
    bool commit()
    {
        const bool closed = ::close(fd_) == 0;
        fd_ = -1;
        if (!closed || rename(path_.c_str(), final_.c_str()) != 0)
            return false;
        path_.clear();
        return true;
    }

private:
    std::string final_;
    std::string path_;
    int fd_ = -1;
};

bool write_all(int fd, const char *bytes, size_t length)
{
    while (length > 0) {
        ssize_t n = ::write(fd, bytes, length);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        bytes += n;
        length -= static_cast<size_t>(n);
    }
    return true;
}

bool is_crlf(char c) { return c == '\r' || c == '\n'; }

} // namespace

long find_part_start(const std::string &boundary, size_t length, const char *data)
{
    const size_t bl = boundary.size();
    report3("Boundary:%s length:%d\n", boundary.c_str(), static_cast<int>(length));
    if (bl == 0 || length <= bl)
        return -1;
    const bool trace = get_report_level() >= 3;
    size_t base = 0; /* start of the data searched: after a boundary parameter */
    long last = -1;
    bool at_delimiter = false;
    for (size_t i = base; i < length - bl; i++) {
        if (trace)
            report3("Parsing char at index:%d left:%d\t%c\n", static_cast<int>(i), static_cast<int>(length - i), data[i]);
        if (data[i] != boundary[0] || std::memcmp(data + i, boundary.data(), bl) != 0)
            continue;
        report3("Found boundary tag at index:%d\n", static_cast<int>(i));
        if (i >= base + 2 && data[i - 2] == '-' && data[i - 1] == '-') {
            last = static_cast<long>(i);
            at_delimiter = true;
            break;
        }
        if ((i > base && data[i - 1] == '=') || i - base <= 1) {
            report3("**OK! Got first_boundary_tag. Looking for the end tag. Bytes remaining: %d boundary_len: %d\n",
                    static_cast<int>(length - i - bl), static_cast<int>(bl));
            base = i + bl;
            last = -1;
            i = base - 1;
            continue;
        }
        last = static_cast<long>(i);
    }
    if (last < 0)
        return -1;
    if (at_delimiter)
        report3(" Found it! Breaking.\n");
    size_t p = static_cast<size_t>(last) + bl;
    while (p < length && (is_crlf(data[p]) || data[p] == '-')) {
        report3("Correcting multipart_header_start start:[%.*s]\n", static_cast<int>(std::min<size_t>(20, length - p)),
                data + p);
        p++;
    }
    return static_cast<long>(p);
}

long get_multipart_header_end(const std::string &boundary, long start, size_t length, const char *data)
{
    (void)boundary;
    report3("** get_multipart_header_end START **\n");
    long end = -1;
    long last_crlf = start - 1;
    int run = 0;
    /* The header ends with its blank line: the first CR LF CR LF (or a bare
     * LF LF). File bytes after it are never taken for header, whatever they are. */
    for (size_t i = static_cast<size_t>(std::max(start, 0L)); i < length && end < 0; i++) {
        if (!is_crlf(data[i])) {
            run = 0;
            continue;
        }
        last_crlf = static_cast<long>(i);
        run++;
        report3("Header_end got /r or /n consecutive_counter=%d\n", run);
        if ((run >= 4 && std::memcmp(data + i - 3, "\r\n\r\n", 4) == 0) ||
            (run >= 2 && data[i] == '\n' && data[i - 1] == '\n'))
            end = static_cast<long>(i);
    }
    if (end >= 0)
        report3("Header end: THE END!\n");
    report3("** get_multipart_header_end END **\n");
    return end >= 0 ? end : last_crlf;
}

long find_data_end(const std::string &boundary, const char *data, size_t length)
{
    if (boundary.empty())
        return -1;
    const std::string delimiter = "\r\n--" + boundary;
    const void *hit = memmem(data, length, delimiter.data(), delimiter.size());
    return hit ? static_cast<long>(static_cast<const char *>(hit) - data) : -1;
}

std::string part_file_name(const char *header, size_t length)
{
    const std::string_view h(header, length);
    size_t p = h.find("filename=");
    if (p == std::string_view::npos)
        return "";
    p += 9;
    if (p < h.size() && h[p] == '"')
        p++;
    const size_t q = h.find('"', p);
    return std::string(h.substr(p, q == std::string_view::npos ? std::string_view::npos : q - p));
}

bool is_software_image_name(const std::string &name)
{
    const size_t p = name.rfind(".tea");
    return p != std::string::npos && name.size() - p <= 5;
}

std::string upload_complete_document(const std::string &message, const std::string &dynamic_prefix)
{
    const std::string word = dynamic_prefix.substr(dynamic_prefix.empty() || dynamic_prefix[0] != '/' ? 0 : 1);
    const std::string msg = message.substr(0, ERRMSG_AREA - 1);
    std::vector<char> doc(sizeof UPLOAD_COMPLETE_FMT + msg.size() + 2 * word.size() + 1);
    std::snprintf(doc.data(), doc.size(), UPLOAD_COMPLETE_FMT, msg.c_str(), word.c_str(), word.c_str());
    return doc.data();
}

bool goes_to_upload(const Server &srv, const Request &rq)
{
    const std::string &url = rq.parsed.url;
    const int64_t total = static_cast<int64_t>(rq.parsed.header_length) + rq.parsed.content_length;
    const size_t prefix = srv.settings.dynamic_prefix.size();
    bool software = url.size() >= prefix && url.compare(prefix, std::string::npos, "/core/importExport/software") == 0;
    return software || total >= UPLOAD_MIN_BYTES;
}

bool read_multipart_software_upload(Server &srv, Request &rq)
{
    TcpClient &cli = rq.client;
    char *buf = rq.buf;
    const int received = rq.received;
    const int content_length = rq.parsed.content_length;
    const int header_length = rq.parsed.header_length;
    const std::string &boundary = rq.parsed.boundary;
    const std::string &url = rq.parsed.url;
    const std::string &query = rq.query;
    const bool software = query.find("swupl") != std::string::npos;
    const size_t probe = query.find("probe&");
    report1("read_multipart_software_upload request:%s device:%s isSw?:%s  isMXC?:%s\n", log_text(url).c_str(),
            probe == std::string::npos ? "" : log_text(query.substr(probe)).c_str(), software ? "yes" : "no", "no");
    buf[received] = '\0';
    if (get_report_level() >= 3)
        std::printf("BUF:\n[%s]\n", log_text(without_digest_response(std::string_view(buf, static_cast<size_t>(received))), true).c_str());

    if (software && content_length > srv.settings.upload_max_bytes) {
        /* Refused before a byte of it is read: nothing is stored. */
        send_error(cli, 413, "This file is too large. Max %d\n", static_cast<int>(std::min<int64_t>(srv.settings.upload_max_bytes, INT32_MAX)));
        return false;
    }

    size_t have = static_cast<size_t>(received);
    int64_t body_got = received - header_length;
    long start = find_part_start(boundary, have, buf);
    long header_end = start >= 0 ? part_header_end(start, have, buf) : -1;
    /* The first part and its header may come in any number of pieces:
     * receive more behind them until the header's blank line is here. */
    while (header_end < 0 && body_got < content_length && have < static_cast<size_t>(REQUEST_MAX_BYTES)) {
        report3("header_start == NULL!\n");
        int n = 0;
        Step r = receive_within(srv, cli, buf + have, std::min<size_t>(UPLOAD_CHUNK, REQUEST_MAX_BYTES - have), &n,
                                body_got);
        if (r != Step::Data) {
            receive_failed(cli, r);
            return false;
        }
        have += static_cast<size_t>(n);
        body_got += n;
        if (start < 0)
            start = find_part_start(boundary, have, buf);
        if (start >= 0)
            header_end = part_header_end(start, have, buf);
    }

    std::string name;
    if (header_end >= 0) {
        report3("multipart_header start=%d end=%d headerlen:%d\n", static_cast<int>(start),
                static_cast<int>(header_end), static_cast<int>(header_end - start + 1));
        const size_t hlen = static_cast<size_t>(header_end - start + 1);
        name = part_file_name(buf + start, hlen);
        if (!name.empty())
            report1("Attachment name=%s\n", log_text(name).c_str());
    }

    if (!software || !is_software_image_name(name)) {
        if (!drain(srv, cli, buf, &body_got, content_length))
            return false;
        if (software)
            send_error_text(cli, 400, "Invalid software image file.<br/><br>Please upload a valid .tea or .tea2 file</br>");
        else
            send_error(cli, 413, "This file is too large. Max %d\n", REQUEST_BUFFER_SIZE);
        return false;
    }

    report1("\n\n********** GOT SOFTWARE UPLOAD IMAGE **********\n");
    unlink(vrl_path(PATH_SAVE_PROGRESS).c_str());
    const std::string image_path = vrl_path(PATH_SOFTWARE_IMAGE);
    TempImage image(image_path);
    if (image.fd() < 0) {
        std::perror("failed to open software image file for writing");
        send_error_text(cli, 500, "********** error writing bytes to disk**********");
        return false;
    }

    /* The bytes after the part header go to the buffer start: the first held bytes. */
    size_t held = have - static_cast<size_t>(header_end + 1);
    std::memmove(buf, buf + header_end + 1, held);
    const size_t keep_max = boundary.size() + 3; /* "\r\n--" + boundary, less one byte */
    int64_t written = 0;
    bool write_failed = false;
    bool too_large = false;
    bool done = false;
    bool delimited = false;

    auto put = [&](size_t n) {
        if (n == 0 || write_failed || too_large)
            return;
        if (written + static_cast<int64_t>(n) > srv.settings.upload_max_bytes) {
            too_large = true;
            return;
        }
        if (!write_all(image.fd(), buf, n)) {
            report1("\n\n********** error writing bytes to disk**********\n");
            write_failed = true;
            return;
        }
        written += static_cast<int64_t>(n);
    };
    /* Writes what is certainly file data; bytes that may start the closing
     * delimiter stay held until the next receive shows what they are. */
    auto consume = [&]() {
        const long end = find_data_end(boundary, buf, held);
        if (end >= 0) {
            put(static_cast<size_t>(end));
            done = delimited = true;
        } else if (body_got >= content_length) {
            done = true; /* the body ended without its delimiter */
        } else {
            const size_t keep = std::min(held, keep_max);
            put(held - keep);
            std::memmove(buf, buf + held - keep, keep);
            held = keep;
        }
    };

    consume();
    while (!done && !too_large) {
        int n = 0;
        Step r = receive_within(srv, cli, buf + held, std::min<size_t>(UPLOAD_CHUNK, REQUEST_MAX_BYTES - held), &n,
                                body_got);
        if (r != Step::Data) {
            receive_failed(cli, r);
            return false;
        }
        body_got += n;
        held += static_cast<size_t>(n);
        consume();
        report3("Received %d bytes, wrote:%d total on disk:%d left:%d\n", n, static_cast<int>(written),
                static_cast<int>(written), static_cast<int>(content_length - body_got));
    }
    if (too_large) {
        send_error(cli, 413, "This file is too large. Max %d\n", static_cast<int>(std::min<int64_t>(srv.settings.upload_max_bytes, INT32_MAX)));
        return false;
    }
    /* The closing delimiter's tail: read, so the reply is not lost to a reset. */
    if (!drain(srv, cli, buf, &body_got, content_length))
        return false;
    if (!delimited) {
        send_error_text(cli, 400, "TERN multipart: incomplete document");
        return false;
    }
    if (write_failed || !image.commit()) {
        send_error_text(cli, 500, "********** error writing bytes to disk**********");
        return false;
    }
    report1("File saved successfully %d bytes\n", static_cast<int>(written));
    std::fflush(stdout);
    int hardware = 0, model = 0;
    identify_image(vrl_path(PATH_SW_SAVEFILE).c_str(), &hardware, &model);
    char message[ERRMSG_AREA];
    std::snprintf(message, sizeof message, "%lld bytes saved to disk", static_cast<long long>(written));
    send_errmsg(cli, upload_complete_document(message, srv.settings.dynamic_prefix).c_str());
    return false;
}

} // namespace webs
