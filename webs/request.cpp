/* request.cpp - header and body reading, header lines, multipart split,
 * URL decoding. */
#include "webs/request.h"

#include "debug/print.h"
#include "file/filebuf.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <poll.h>
#include <strings.h>
#include <vector>

namespace webs {

namespace {

/* A header field: kept to its room. */
void set_field(std::string *field, const char *text, size_t length)
{
    field->assign(text, std::min(length, REQ_FIELD_SIZE - 1));
}

/* Whether the blank line that ends a header lies in buf[0, received).
 * *scanned is where the first incomplete line starts, so a header
 * arriving in many pieces is scanned once. A CR at the very end may still
 * become a CR LF, so its line counts as incomplete. */
bool header_end_seen(const char *buf, int received, int *scanned)
{
    int i = *scanned;
    while (i < received) {
        int start = i;
        int j = start;
        while (j < received && buf[j] != '\r' && buf[j] != '\n')
            j++;
        if (j == received || (buf[j] == '\r' && j + 1 == received)) {
            *scanned = start;
            return false;
        }
        bool crlf = buf[j] == '\r' && buf[j + 1] == '\n';
        if (j == start && (buf[j] == '\n' || crlf))
            return true;
        i = j + (crlf ? 2 : 1);
    }
    *scanned = i;
    return false;
}

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

int hex_value(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    return (c | 0x20) - 'a' + 10;
}

/* An escape "%XX" at text[i] (within length): its value, else -1. */
int escape_at(const char *text, size_t length, size_t i)
{
    if (i + 2 >= length || text[i] != '%' || !is_hex(text[i + 1]) || !is_hex(text[i + 2]))
        return -1;
    return hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]);
}

bool send_error(TcpClient &cli, int status, const char *fmt, ...) __attribute__((format(printf, 3, 4)));
bool send_error(TcpClient &cli, int status, const char *fmt, ...)
{
    char msg[ERRMSG_AREA];
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(msg, sizeof msg, fmt, ap);
    va_end(ap);
    char doc[ERRDOC_SIZE];
    send_errmsg(cli, error_document_status(doc, sizeof doc, status, "%s", msg));
    return false;
}

/* A body of REQUEST_MAX_BYTES up to UPLOAD_MIN_BYTES: received and dropped. */
bool drain_body(Server &srv, TcpClient &cli, char *buf, int received, int content_length,
                int header_length)
{
    int64_t missing = static_cast<int64_t>(content_length) - (received - header_length);
    while (missing > 0) {
        int count = 0;
        switch (receive_within(srv, cli, buf + DRAIN_OFFSET, DRAIN_CHUNK, &count)) {
        case Step::Stalled:
            err(">>> Task stuck in read_multipart, socket=%d\n", cli.socket);
            return send_error(cli, 408, "Rcve fails since client does not send data");
        case Step::Closed:
            /* Answer before closing: a closed descriptor's number may
             * already belong to another worker's connection. */
            send_error(cli, 400, "Rcve fails since peer closed socket");
            TCPCLI_Close(cli);
            return false;
        case Step::Failed:
            return send_error(cli, 400, "Rcve fails flushing large file! error=%d\n", cli.error);
        case Step::Data:
            missing -= count;
            report3("flushing %d bytes, left:%lld\n", count, static_cast<long long>(std::max<int64_t>(missing, 0)));
            break;
        }
    }
    return send_error(cli, 413, "File too large! Max %d\n", REQUEST_BUFFER_SIZE);
}

/* Whether the header line (without its end) names a value of a field:
 * "Name:" case-insensitively, then the value contains word (any case). */
bool field_contains(const char *line, int length, const char *name, const char *word)
{
    const int nlen = static_cast<int>(std::strlen(name));
    if (length <= nlen || strncasecmp(line, name, static_cast<size_t>(nlen)) != 0)
        return false;
    const std::string value(line + nlen, static_cast<size_t>(length - nlen));
    const size_t wlen = std::strlen(word);
    for (size_t i = 0; i + wlen <= value.size(); i++)
        if (strncasecmp(value.c_str() + i, word, wlen) == 0)
            return true;
    return false;
}

} // namespace

Step receive_within(Server &srv, TcpClient &cli, char *at, size_t max, int *count, int64_t upload_bytes)
{
    *count = 0;
    if (max == 0)
        return Step::Closed; /* a full buffer: as good as a closed peer */
    for (;;) {
        if (is_stalled(srv, cli, upload_bytes))
            return Step::Stalled;
        /* Wait only for what is left of the idle allowance (and of the
         * deadline), so a silent client is noticed when it runs out. */
        const int64_t now = monotonic_ms();
        int64_t wait = static_cast<int64_t>(srv.settings.stall_secs) * 1000 - (now - cli.last_activity_ms);
        if (upload_bytes < 0)
            wait = std::min(wait, static_cast<int64_t>(srv.settings.read_deadline_secs) * 1000 - (now - cli.created_ms));
        pollfd p{cli.socket, POLLIN, 0};
        int ready = ::poll(&p, 1, static_cast<int>(std::clamp<int64_t>(wait, 1, 60000)));
        if (ready < 0 && errno != EINTR) {
            cli.error = errno;
            cli.failed = 1;
            return Step::Failed;
        }
        if (ready <= 0)
            continue;
        if (TCPCLI_Rcve(cli, at, max, count))
            return Step::Data;
        if (cli.failed)
            return Step::Failed;
        if (*count == 0)
            return Step::Closed;
        /* A receive time-out after a wake-up: look at the clock again. */
    }
}

bool is_stalled(Server &srv, TcpClient &cli, int64_t upload_bytes)
{
    const ServerSettings &s = srv.settings;
    const int64_t now = monotonic_ms();
    const int64_t idle = now - cli.last_activity_ms;
    const int64_t elapsed = now - cli.created_ms;
    bool overdue = elapsed >= static_cast<int64_t>(s.read_deadline_secs) * 1000;
    /* A genuine upload over a slow link may take long; one that crawls
     * below the minimum rate may not hold a worker past the deadline. */
    if (overdue && upload_bytes >= 0)
        overdue = upload_bytes < s.upload_min_rate * elapsed / 1000;
    if (idle < static_cast<int64_t>(s.stall_secs) * 1000 && !overdue)
        return false;
    std::printf("dt=%d%s\n", static_cast<int>(idle / 1000), overdue ? " (overdue)" : "");
    srv.stuck_count.fetch_add(1, std::memory_order_relaxed);
    return true;
}

bool read_header(Server &srv, int thread_index, Request &rq)
{
    TcpClient &cli = rq.client;
    char *buf = rq.buf;
    int *received = &rq.received;
    int scanned = 0;
    for (;;) {
        report3("TCPCLI_Rcve(%d,%d)\n", thread_index, *received);
        int count = 0;
        Step step = receive_within(srv, cli, buf + *received, static_cast<size_t>(REQUEST_MAX_BYTES - *received), &count);
        if (step == Step::Stalled)
            break;
        if (step == Step::Closed) {
            /* The peer closed, or the buffer is full (a receive of 0 bytes). */
            TCPCLI_Close(cli);
            return false;
        }
        if (step == Step::Failed) {
            report3("TCPCLI_Rcve(%d) fails\n", thread_index);
            return false;
        }
        report3("Got %d,%d bytes from read()\n", thread_index, count);
        *received += count;
        if (header_end_seen(buf, *received, &scanned))
            return true;
    }
    TCPCLI_Close(cli);
    err(">>> Task %d stuck in read_header, socket=%d\n", thread_index, cli.socket);
    return false;
}

bool parse_request_line(const char *line, int length, std::string *method, std::string *url)
{
    if (length < 11)
        return false;
    size_t skip;
    if (std::strncmp(line, "GET ", 4) == 0)
        skip = 4;
    else if (std::strncmp(line, "HEAD ", 5) == 0)
        skip = 5;
    else if (std::strncmp(line, "POST ", 5) == 0)
        skip = 5;
    else
        return false;
    set_field(method, line, skip - 1);
    size_t end = skip;
    while (end < static_cast<size_t>(length) && line[end] != ' ')
        end++;
    if (static_cast<size_t>(length) - end < 5 || std::strncmp(line + end, " HTTP", 5) != 0) {
        url->clear();
        return false;
    }
    set_field(url, line + skip, end - skip);
    return true;
}

bool parse_content_length(const char *line, int length, int *value)
{
    if (length < 17 || strncasecmp(line, "content-length: ", 16) != 0)
        return false;
    /* Digits only: a sign or an overlong number cannot make a negative length. */
    long long v = 0;
    for (int i = 16; i < length && line[i] >= '0' && line[i] <= '9'; i++)
        v = std::min<long long>(v * 10 + (line[i] - '0'), INT_MAX);
    *value = static_cast<int>(v);
    return true;
}

bool parse_boundary(const char *line, int length, std::string *boundary)
{
    /* The boundary parameter of a Content-Type line, quoted or not; the
     * delimiter in the body is "--" followed by it, whatever it looks like. */
    static constexpr char KEY[] = "boundary=";
    constexpr int KEY_LEN = sizeof KEY - 1;
    if (length < 12 || strncasecmp(line, "content-type:", 13) != 0)
        return false;
    for (int i = 13; i + KEY_LEN <= length; i++) {
        if (strncasecmp(line + i, KEY, KEY_LEN) != 0 || (line[i - 1] != ';' && line[i - 1] != ' ' && line[i - 1] != '\t'))
            continue;
        int start = i + KEY_LEN;
        int end = start;
        if (start < length && line[start] == '"') {
            start++;
            end = start;
            while (end < length && line[end] != '"' && line[end] != '\r' && line[end] != '\n')
                end++;
        } else {
            while (end < length && line[end] != ' ' && line[end] != '\t' && line[end] != '\r' && line[end] != '\n' &&
                   line[end] != '\f' && line[end] != '\v' && line[end] != ';')
                end++;
        }
        if (end == start)
            return false;
        set_field(boundary, line + start, static_cast<size_t>(end - start));
        return true;
    }
    return false;
}

void parse_header(Server &srv, const char *buf, int received, ParsedRequest *req)
{
    (void)srv;
    int longest = std::max(3, std::min(HEADER_LINE_MAX, received - 1));
    FBUF *fb = FB_OpenRam(buf, longest, longest + 4096);
    while (!FB_Eof(fb)) {
        int len = 0;
        const char *line = FB_GetLine(fb, &len);
        if (len <= 0)
            break;
        if (get_report_level() >= 4)
            std::printf("Line:%s\n", log_text(without_digest_response(std::string_view(line, static_cast<size_t>(len)))).c_str());
        if ((len == 1 && line[0] == '\n') || (len == 2 && line[0] == '\r' && line[1] == '\n')) {
            report4("Found end-of header!\n");
            req->header_complete = !req->url.empty();
            req->header_length = static_cast<int>(FB_Tell(fb));
            break;
        }
        if (parse_request_line(line, len, &req->method, &req->url))
            req->http11 = std::string_view(line, static_cast<size_t>(len)).find(" HTTP/1.1") != std::string_view::npos;
        if (field_contains(line, len, "expect:", "100-continue"))
            req->expect_continue = true;
        if (strncasecmp(line, "transfer-encoding:", 18) == 0 && !field_contains(line, len, "transfer-encoding:", "identity"))
            req->chunked = true;
        if (parse_content_length(line, len, &req->content_length))
            std::printf("Content-length:%d\n", req->content_length);
        if (parse_boundary(line, len, &req->boundary))
            report3("Boundary:(%s)\n", req->boundary.c_str());
        if (!srv.settings.security_path.empty()) {
            /* Checked by the dispatcher, which knows the client and what is asked. */
            AuthFields f;
            if (parse_authorization(line, static_cast<size_t>(len), &f))
                req->has_authorization = true;
            if (!f.username.empty() || !f.response.empty()) {
                req->username = f.username;
                req->realm = f.realm;
                req->nonce = f.nonce;
                req->uri = f.uri;
                req->response = f.response;
                req->opaque = f.opaque;
            }
        }
    }
    FB_Close(fb);
}

bool read_multipart(Server &srv, Request &rq)
{
    TcpClient &cli = rq.client;
    char *buf = rq.buf;
    int *received = &rq.received;
    const int content_length = rq.parsed.content_length;
    const int header_length = rq.parsed.header_length;
    int64_t total = static_cast<int64_t>(header_length) + content_length;
    if (total >= REQUEST_MAX_BYTES)
        return drain_body(srv, cli, buf, *received, content_length, header_length);

    for (;;) {
        int body = *received - header_length;
        if (body >= content_length && body <= content_length + 2)
            return true;
        if (body > content_length) {
            /* No dump of the request: its header may carry a login. */
            send_error(cli, 400, "### Expected %d bytes as multipart - got %d\n", content_length, body);
            return false;
        }
        int count = 0;
        switch (receive_within(srv, cli, buf + *received, static_cast<size_t>(REQUEST_MAX_BYTES - *received), &count)) {
        case Step::Stalled:
            err(">>> Task stuck in read_multipart [2], socket=%d\n", cli.socket);
            return send_error(cli, 408, "Rcve fails since client does not send data");
        case Step::Closed:
            send_error(cli, 400, "Rcve mp fails! peer closed socket\n");
            TCPCLI_Close(cli);
            return false;
        case Step::Failed:
            send_error(cli, 400, "Rcve mp fails! error=%d\n", cli.error);
            err("Rcve mp failed: %s\n", std::strerror(cli.error));
            return false;
        case Step::Data:
            report3("Got %d bytes from read2()\n", count);
            *received += count;
            break;
        }
    }
}

bool split_multipart(TcpClient &cli, const char *body, int length, const std::string &boundary,
                     std::string *name, const char **attachment, int *attachment_length)
{
    report3("Checking multipart....\n");
    name->clear();
    *attachment = nullptr;
    *attachment_length = 0;
    const int blen = static_cast<int>(boundary.size());
    char doc[ERRDOC_SIZE];
    int p = 0;
    for (;;) {
        if (p >= length)
            return true;
        if (p == length - 4 && std::memcmp(body + p, "--\r\n", 4) == 0) {
            report3("Controlled end of multipart!\n");
            return true;
        }
        if (p == length - 6 && std::memcmp(body + p, "--\r\n\r\n", 6) == 0) {
            report3("Controlled end of multipart [2]!\n");
            return true;
        }
        int d = -1;
        for (int i = std::max(p, 2); blen > 0 && i < length - blen; i++) {
            if (body[i - 2] == '-' && body[i - 1] == '-' && std::memcmp(body + i, boundary.data(), blen) == 0) {
                d = i - 2;
                break;
            }
        }
        if (d < 0) {
            err("Incomplete document\n");
            err("Unrecognized new multipart at pos:%d  len=%d\n", p, length);
            send_errmsg(cli, error_document_status(doc, sizeof doc, 400, "TERN multipart: incomplete document\n"));
            return false;
        }
        if (p == 0) {
            p = d + blen + 2;
            continue;
        }
        const char *part = body + p + 2;
        int part_len = std::max(0, d - p - 4);
        if (get_report_level() >= 4)
            std::printf("multipart:---------\n%.*s----end----\n", part_len, part);
        const char *sep = static_cast<const char *>(memmem(part, static_cast<size_t>(part_len), "\r\n\r\n", 4));
        if (!sep) {
            send_errmsg(cli, error_document_status(doc, sizeof doc, 400, "Could not separate multipart header\n"));
            return false;
        }
        int head_len = static_cast<int>(sep - part);
        if (get_report_level() >= 4)
            std::printf("mp header:---------%.*s----h end----\n", head_len, part);
        static constexpr char FILENAME[] = "filename=\"";
        const char *fn = static_cast<const char *>(memmem(part, static_cast<size_t>(head_len), FILENAME, sizeof FILENAME - 1));
        if (fn) {
            fn += sizeof FILENAME - 1;
            const char *head_end = part + head_len;
            const char *q = static_cast<const char *>(std::memchr(fn, '"', static_cast<size_t>(head_end - fn)));
            set_field(name, fn, static_cast<size_t>((q ? q : head_end) - fn));
        }
        *attachment = sep + 4;
        *attachment_length = part_len - 4 - head_len;
        if (get_report_level() >= 4)
            std::printf("mp body:---------%.*s----mp  body----\n", *attachment_length, *attachment);
        p = d + blen + 2;
    }
}

void url_decode(char *text)
{
    size_t length = std::strlen(text);
    size_t i = 0;
    while (length >= 2 && i < length - 2) {
        int v = escape_at(text, length, i);
        size_t consumed = 0;
        unsigned char out[3];
        size_t produced = 0;
        if (v >= 32 && v <= 127) {
            out[0] = static_cast<unsigned char>(v);
            produced = 1;
            consumed = 3;
        } else if (v >= 0 && v < 32) {
            out[0] = '#';
            produced = 1;
            consumed = 3;
        } else if ((v >= 194 && v <= 223) || (v >= 224 && v <= 239)) {
            /* A UTF-8 lead byte: its continuations follow as escapes or as
             * plain characters. Without them the escape stays. */
            size_t need = v <= 223 ? 1 : 2;
            size_t at = i + 3;
            out[0] = static_cast<unsigned char>(v);
            produced = 1;
            for (size_t k = 0; k < need && at < length; k++) {
                int c = escape_at(text, length, at);
                if (c >= 0) {
                    /* Never a control byte or NUL out of a continuation. */
                    out[produced++] = static_cast<unsigned char>(c < 32 ? '#' : c);
                    at += 3;
                } else {
                    out[produced++] = static_cast<unsigned char>(text[at]);
                    at += 1;
                }
            }
            if (produced == need + 1)
                consumed = at - i;
            else
                produced = 0;
        }
        if (consumed > 0) {
            std::memcpy(text + i, out, produced);
            std::memmove(text + i + produced, text + i + consumed, length - (i + consumed) + 1);
            length -= consumed - produced;
            i += produced; /* decoded bytes are not decoded again */
            continue;
        }
        i++;
    }
}

void url_decode(std::string &text)
{
    std::vector<char> buf(text.begin(), text.end());
    buf.push_back('\0');
    url_decode(buf.data());
    text.assign(buf.data());
}

} // namespace webs
