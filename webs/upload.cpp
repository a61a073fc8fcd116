/* upload.cpp - multipart software uploads streamed to the image file. */
#include "webs/upload.h"

#include "debug/print.h"
#include "webs/webs_paths.h"
#include "webs/identify.h"
#include "webs/request.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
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

enum class Rcv { Data, Closed, Failed };

/* One receive of at most max bytes into at. */
Rcv receive(TcpClient &cli, char *at, size_t max, int *count)
{
    *count = 0;
    if (TCPCLI_Rcve(cli, at, max, count))
        return Rcv::Data;
    return (*count == 0 && !cli.failed) ? Rcv::Closed : Rcv::Failed;
}

void send_error(TcpClient &cli, const char *fmt, int value)
{
    char doc[ERRDOC_SIZE];
    error_document(doc, sizeof doc, fmt, value);
    send_errmsg(cli, doc);
}

void send_error_text(TcpClient &cli, const char *text)
{
    char doc[ERRDOC_SIZE];
    error_document(doc, sizeof doc, "%s", text);
    send_errmsg(cli, doc);
}

/* What went wrong while reading the body; the reply (if any) is sent. */
void receive_failed(TcpClient &cli, Rcv r)
{
    if (r == Rcv::Closed) {
        /* Nothing is sent after the close: the descriptor may already
         * belong to another connection. */
        TCPCLI_Close(cli);
        report1("Rcve fails since peer closed socket\n");
    } else {
        send_error(cli, "Rcve fails flushing large file! error=%d\n", cli.error);
    }
}

/* Receives and drops the body bytes still to come. */
bool drain(TcpClient &cli, char *buf, int64_t *body_got, int64_t content_length)
{
    while (*body_got < content_length) {
        int n = 0;
        const size_t want = static_cast<size_t>(std::min<int64_t>(UPLOAD_CHUNK, content_length - *body_got));
        Rcv r = receive(cli, buf, want, &n);
        if (r != Rcv::Data) {
            receive_failed(cli, r);
            return false;
        }
        *body_got += n;
        report3("Received %d bytes, left:%d\n", n, static_cast<int>(content_length - *body_got));
    }
    return true;
}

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
        report3("Correcting multipart_header_start start:[%.20s]\n", data + p);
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

bool read_multipart_software_upload(Server &srv, TcpClient &cli, char *buf, int received, int content_length,
                                    int header_length, const std::string &boundary, const std::string &url,
                                    const std::string &query)
{
    const bool software = query.find("swupl") != std::string::npos;
    const size_t probe = query.find("probe&");
    report1("read_multipart_software_upload request:%s device:%s isSw?:%s  isMXC?:%s\n", url.c_str(),
            probe == std::string::npos ? "" : query.c_str() + probe, software ? "yes" : "no", "no");
    buf[received] = '\0';
    report3("BUF:\n[%s]\n", buf);

    size_t have = static_cast<size_t>(received);
    int64_t body_got = received - header_length;
    long start = find_part_start(boundary, have, buf);
    /* The first part may not have arrived yet: receive more behind it. */
    while (start < 0 && body_got < content_length && have < static_cast<size_t>(REQUEST_MAX_BYTES)) {
        report3("header_start == NULL!\n");
        int n = 0;
        Rcv r = receive(cli, buf + have, std::min<size_t>(UPLOAD_CHUNK, REQUEST_MAX_BYTES - have), &n);
        if (r != Rcv::Data) {
            receive_failed(cli, r);
            return false;
        }
        have += static_cast<size_t>(n);
        body_got += n;
        start = find_part_start(boundary, have, buf);
    }

    std::string name;
    long header_end = static_cast<long>(have) - 1;
    if (start >= 0) {
        header_end = get_multipart_header_end(boundary, start, have, buf);
        report3("multipart_header start=%d end=%d headerlen:%d\n", static_cast<int>(start),
                static_cast<int>(header_end), static_cast<int>(header_end - start + 1));
        const size_t hlen = static_cast<size_t>(std::max(header_end - start + 1, 0L));
        report3("MULTI_PART:\n[%.*s]\n", static_cast<int>(hlen), buf + start);
        name = part_file_name(buf + start, hlen);
        if (!name.empty())
            report1("Attachment name=%s\n", name.c_str());
    }

    if (!software || !is_software_image_name(name)) {
        if (!drain(cli, buf, &body_got, content_length))
            return false;
        if (software)
            send_error_text(cli, "Invalid software image file.<br/><br>Please upload a valid .tea or .tea2 file</br>");
        else
            send_error(cli, "This file is too large. Max %d\n", REQUEST_BUFFER_SIZE);
        return false;
    }

    report1("\n\n********** GOT SOFTWARE UPLOAD IMAGE **********\n");
    unlink(vrl_path(PATH_SAVE_PROGRESS).c_str());
    const std::string image_path = vrl_path(PATH_SOFTWARE_IMAGE);
    int fd = open(image_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
        std::perror("failed to open software image file for writing");
        return false;
    }

    /* The bytes after the part header go to the buffer start: the first held bytes. */
    size_t held = have - static_cast<size_t>(header_end + 1);
    std::memmove(buf, buf + header_end + 1, held);
    const size_t keep_max = boundary.size() + 3; /* "\r\n--" + boundary, less one byte */
    int64_t written = 0;
    bool write_failed = false;
    bool done = false;

    auto put = [&](size_t n) {
        if (n == 0 || write_failed)
            return;
        if (!write_all(fd, buf, n)) {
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
            done = true;
        } else if (body_got >= content_length) {
            put(held);
            done = true;
        } else {
            const size_t keep = std::min(held, keep_max);
            put(held - keep);
            std::memmove(buf, buf + held - keep, keep);
            held = keep;
        }
    };

    consume();
    while (!done) {
        int n = 0;
        Rcv r = receive(cli, buf + held, std::min<size_t>(UPLOAD_CHUNK, REQUEST_MAX_BYTES - held), &n);
        if (r != Rcv::Data) {
            close(fd);
            receive_failed(cli, r);
            return false;
        }
        body_got += n;
        held += static_cast<size_t>(n);
        consume();
        report3("Received %d bytes, wrote:%d total on disk:%d left:%d\n", n, static_cast<int>(written),
                static_cast<int>(written), static_cast<int>(content_length - body_got));
    }
    /* The closing delimiter's tail: read, so the reply is not lost to a reset. */
    const bool drained = drain(cli, buf, &body_got, content_length);
    if (close(fd) != 0)
        write_failed = true;
    if (!drained)
        return false;
    if (write_failed) {
        send_error_text(cli, "********** error writing bytes to disk**********");
        return false;
    }
    report1("File saved successfully %d bytes\n", static_cast<int>(written));
    std::fflush(stdout);
    int hardware = 0, model = 0;
    identify_image(vrl_path(PATH_SW_SAVEFILE).c_str(), &hardware, &model);
    char message[ERRMSG_AREA];
    std::snprintf(message, sizeof message, "%d bytes saved to disk", static_cast<int>(written));
    send_errmsg(cli, upload_complete_document(message, srv.settings.dynamic_prefix).c_str());
    return false;
}

} // namespace webs
