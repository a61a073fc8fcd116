/* dispatch.cpp - the request handler: reading, kinds, rate limit,
 * maintenance mode, static path rules, not-found reply. */
#include "webs/dispatch.h"

#include "debug/print.h"
#include "file/filetest.h"
#include "system/timeutil.h"
#include "webs/cgi.h"
#include "webs/remote_request.h"
#include "webs/request.h"
#include "webs/static_files.h"
#include "webs/upload.h"

#include <cstdio>
#include <cstring>
#include <strings.h>
#include <memory>
#include <new>

namespace webs {

namespace {

constexpr const char *THRESHOLD_MESSAGE =
    "The number of requests has exceeded threshold - there may be too many WEB-browsers!";
constexpr const char *EMPTY_ALARMLIST =
    "HTTP/1.0 200 OK\r\nContent-type: text/xml\r\n\r\n<?xml version=\"1.0\"?>\r\n"
    "<Alarms IPAddress=\"\" release=\"\"></Alarms>";
constexpr const char *MAINTENANCE_PAGE = "save_progress.html";

void set_state(Worker &w, Progress p)
{
    w.state.store(p, std::memory_order_relaxed);
    report3("[%d,%c]\n", w.thread_index, static_cast<char>(p));
}

bool has_dotdot_component(const std::string &path)
{
    for (size_t at = path.find(".."); at != std::string::npos; at = path.find("..", at + 1)) {
        bool starts = at == 0 || path[at - 1] == '/';
        bool ends = at + 2 == path.size() || path[at + 2] == '/';
        if (starts && ends)
            return true;
    }
    return false;
}

std::string html_escape(const std::string &text)
{
    std::string out;
    for (char c : text) {
        switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&quot;"; break;
        case '\'': out += "&#39;"; break;
        default: out += c;
        }
    }
    return out;
}

/* Replaces the reply buffer with text. */
void set_reply(Worker &w, const std::string &text)
{
    std::memcpy(w.reply.get(), text.data(), text.size());
    w.reply[text.size()] = '\0';
    w.reply_len = static_cast<int>(text.size());
}

bool starts_with(const std::string &s, const std::string &prefix) { return s.compare(0, prefix.size(), prefix) == 0; }

void send_refusal(TcpClient &cli, int status, const char *text)
{
    char doc[ERRDOC_SIZE];
    send_errmsg(cli, error_document_status(doc, sizeof doc, status, "%s", text));
}

void dynamic_request(Server &srv, Worker &w, Request &rq)
{
    TcpClient &cli = rq.client;
    const int thread_index = w.thread_index;
    const ParsedRequest &p = rq.parsed;
    const std::string &path = rq.path;
    bool pollstatus = path.size() >= 11 && path.ends_with("/pollstatus");
    char doc[ERRDOC_SIZE];
    if (!pollstatus && rate_exceeded(srv, monotonic_secs())) {
        if (srv.stats)
            srv.stats->note(thread_index, STAT_TOO_MANY, path, cli.address);
        send_errmsg(cli, error_document_short_status(doc, sizeof doc, 429, "%s", THRESHOLD_MESSAGE));
        return;
    }
    /* The security path and everything below it, in whatever spelling and
     * whatever the last segment, needs a login. */
    const std::string &security = srv.settings.security_path;
    if (!security.empty() && path_within(path, security)) {
        AuthRequest who{p.method, rq.target, cli.address};
        AuthFields f{p.username, p.realm, p.nonce, p.uri, p.response, p.opaque};
        if (!p.has_authorization || !verify_digest(srv.auth, f, who)) {
            report3("*** Replying with no authentication! ***\n");
            send_errmsg(cli, unauthorized_document(srv.auth, cli.address).c_str());
            return;
        }
        rq.parsed.authenticated = true;
    }
    report3("authenticated:%d file[%s]\n", p.authenticated ? 1 : 0, log_text(path).c_str());
    if (srv.stats)
        srv.stats->begin(thread_index, STAT_DYNAMIC, path, rq.query.c_str(), cli.address);
    char *reply = w.reply.get();
    const size_t capacity = reply_capacity(w.reply_buffer_size);
    std::memcpy(reply + STATUS_OK_LEN, DYNAMIC_HEAD_LINES, DYNAMIC_HEAD_LEN + 1);
    w.reply_len = STATUS_OK_LEN + DYNAMIC_HEAD_LEN;
    bool attached = p.attachment != nullptr;
    /* The server application gets the path that was checked. */
    int status = remote_forward(path.c_str(), rq.query.c_str(), p.attachment_name.c_str(), p.attachment_length,
                                p.attachment, rq.buf, p.header_length, rq.buf + p.header_length,
                                attached ? p.content_length : 0, reply, &w.reply_len, capacity,
                                cli.address.c_str(), w.instance_offset);
    if (status != 200)
        replace_status_line(reply, &w.reply_len, capacity, status);
    if (p.method == "HEAD") {
        const char *body = static_cast<const char *>(memmem(reply, static_cast<size_t>(w.reply_len), "\r\n\r\n", 4));
        if (body)
            w.reply_len = static_cast<int>(body - reply) + 4;
        else
            std::printf("!!!! Did not find body begin for HEAD method (%s)\n", log_text(path).c_str());
    }
}

/* The body behind the header: streamed to the software image, or read
 * into the request buffer. */
bool read_body(Server &srv, Request &rq)
{
    std::printf("Num_bytes: %d\n", rq.received);
    if (goes_to_upload(srv, rq))
        return read_multipart_software_upload(srv, rq);
    return read_multipart(srv, rq);
}

/* Maintenance mode: the url to serve instead, or nothing to send (false). */
bool maintenance_url(Server &srv, Worker &w, std::string &url, bool *caching, bool *answered)
{
    const std::string &prefix = srv.settings.dynamic_prefix;
    bool prefixed = starts_with(url, prefix);
    bool prefix_only = prefixed && url.size() <= prefix.size() + 1;
    bool core = prefixed && url.compare(prefix.size(), 5, "/core") == 0 &&
                (url.size() == prefix.size() + 5 || url[prefix.size() + 5] == '/');
    std::printf("\nCurrent request:%s\n", log_text(url).c_str());
    *answered = false;
    if (url.find("alarmlist") != std::string::npos) {
        set_reply(w, EMPTY_ALARMLIST);
        *answered = true;
        return true;
    }
    if (prefix_only || core) {
        url = MAINTENANCE_PAGE;
        *caching = false;
        return true;
    }
    if (prefixed)
        return false;
    if (!starts_with(url, "/main.js") && !starts_with(url, "/save_progress.txt")) {
        url = MAINTENANCE_PAGE;
        *caching = false;
    }
    return true;
}

void static_file(Server &srv, Worker &w, Request &rq, std::string url, bool caching)
{
    TcpClient &cli = rq.client;
    const int thread_index = w.thread_index;
    size_t amp = url.find('&');
    if (amp != std::string::npos)
        url.resize(amp);
    set_state(w, Progress::LookingUpFile);
    url_decode(url);
    std::string path = static_path(url);
    if (path.empty()) {
        err(">>> Illegal filename %s\n", log_text(url).c_str());
        set_reply(w, not_found_reply(std::string(DOC_ROOT) + url));
        return;
    }
    int fd = open_regular(path.c_str());
    if (fd >= 0) {
        set_state(w, Progress::ServingFile);
        if (srv.stats)
            srv.stats->begin(thread_index, STAT_STATIC, path, nullptr, cli.address);
        serve_file(cli, fd, path, w.reply.get(), &w.reply_len, w.reply_buffer_size, rq.parsed.method, rq.query,
                   caching);
        return;
    }
    if (srv.stats)
        srv.stats->note(thread_index, STAT_NOT_FOUND, path, cli.address);
    set_state(w, Progress::NotFound);
    set_reply(w, not_found_reply(path));
    if (url != "/favicon.ico")
        err("File not found (%d,%s)\n", thread_index, log_text(url).c_str());
}

} // namespace

bool rate_exceeded(Server &srv, int64_t now)
{
    RateCounters &r = srv.rate;
    std::lock_guard<std::mutex> hold(r.lock);
    auto slot = [](int64_t s) { return static_cast<int>(((s % 10) + 10) % 10); };
    if (now - r.previous_check > 5) {
        std::memset(r.counts, 0, sizeof r.counts);
    } else {
        for (int64_t s = now + 1; s <= now + 5; s++)
            r.counts[slot(s)] = 0;
    }
    r.counts[slot(now)]++;
    int sum = 0;
    for (int64_t s = now; s > now - 5; s--)
        sum += r.counts[slot(s)];
    report3("Sum:%d  Threshold:%d\n", sum, 5 * srv.settings.threshold);
    r.previous_check = now;
    return sum > 5 * srv.settings.threshold;
}

bool normalise_path(std::string_view url, std::string *path)
{
    auto hex = [](char c) -> int {
        if (c >= '0' && c <= '9')
            return c - '0';
        if ((c | 0x20) >= 'a' && (c | 0x20) <= 'f')
            return (c | 0x20) - 'a' + 10;
        return -1;
    };
    std::string decoded;
    decoded.reserve(url.size());
    for (size_t i = 0; i < url.size(); i++) {
        char c = url[i];
        if (c == '%' && i + 2 < url.size() && hex(url[i + 1]) >= 0 && hex(url[i + 2]) >= 0) {
            c = static_cast<char>(hex(url[i + 1]) * 16 + hex(url[i + 2]));
            i += 2;
        }
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f)
            return false;
        decoded += c;
    }
    path->clear();
    size_t at = 0;
    while (at < decoded.size()) {
        size_t slash = decoded.find('/', at);
        size_t end = slash == std::string::npos ? decoded.size() : slash;
        std::string_view segment(decoded.data() + at, end - at);
        if (segment == "..")
            return false;
        if (!segment.empty() && segment != ".") {
            *path += '/';
            *path += segment;
        }
        at = end + 1;
    }
    if (path->empty() || (decoded.size() > 1 && decoded.back() == '/') ||
        (decoded.size() > 1 && decoded.ends_with("/.")))
        *path += '/';
    return true;
}

bool path_within(std::string_view path, std::string_view root)
{
    if (path.size() < root.size() || strncasecmp(path.data(), root.data(), root.size()) != 0)
        return false;
    return path.size() == root.size() || path[root.size()] == '/' || root.ends_with('/');
}

std::string static_path(const std::string &decoded_url)
{
    std::string path = std::string(DOC_ROOT) + decoded_url;
    /* A cut path would name another file: refused instead. */
    if (path.size() > STATIC_PATH_MAX)
        return {};
    if (is_directory(path.c_str())) {
        path += "/index.html";
        if (path.size() > STATIC_PATH_MAX)
            return {};
    }
    if (has_dotdot_component(path))
        return {};
    return path;
}

std::string not_found_reply(const std::string &path)
{
    const std::string body = "<p>The requested file '" + html_escape(path) + "' could not be found!</p>";
    return "HTTP/1.0 404 Not Found\r\nContent-type: text/html\r\n" + length_and_date(body.size()) + "\r\n" + body;
}

bool handle_request(Server &srv, Worker &w, Request &rq)
{
    TcpClient &cli = rq.client;
    const int thread_index = w.thread_index;
    std::memcpy(w.reply.get(), STATUS_OK, STATUS_OK_LEN + 1);
    w.reply_len = 0;
    set_state(w, Progress::ReadingHeader);

    if (!read_header(srv, thread_index, rq))
        return false;
    report3("Got %d,%d bytes from read_header()\n", thread_index, rq.received);
    rq.buf[rq.received] = '\0';
    if (get_report_level() >= 4)
        std::printf("-----bytes %d read:----\n%s----bytes end\n", rq.received,
                    log_text(without_digest_response(rq.buf), true).c_str());

    set_state(w, Progress::ParsingHeader);
    ParsedRequest &p = rq.parsed;
    parse_header(srv, rq.buf, rq.received, &p);
    set_state(w, Progress::HeaderParsed);
    if (!p.header_complete)
        return false;

    rq.target = p.url;
    size_t question = p.url.find('?');
    if (question != std::string::npos) {
        rq.query = p.url.substr(question + 1);
        p.url.resize(question);
    }

    if (p.chunked) {
        /* Bodies come with their length or not at all; nothing more is read. */
        send_refusal(cli, 411, "Length Required: send the body with a Content-Length");
        return false;
    }
    if (p.content_length != 0 && p.expect_continue && p.http11 && rq.received == p.header_length) {
        static constexpr char CONTINUE[] = "HTTP/1.1 100 Continue\r\n\r\n";
        if (!TCPCLI_Send(cli, CONTINUE, sizeof CONTINUE - 1))
            return false;
    }

    if (p.content_length != 0 && !p.boundary.empty()) {
        set_state(w, Progress::ReadingMultipart);
        if (!read_body(srv, rq))
            return false;
        set_state(w, Progress::SplittingMultipart);
        rq.buf[rq.received] = '\0';
        /* The error document has gone out: nothing may follow it. */
        if (!split_multipart(cli, rq.buf + p.header_length, p.content_length, p.boundary, &p.attachment_name,
                             &p.attachment, &p.attachment_length))
            return false;
    } else if (p.content_length != 0) {
        set_state(w, Progress::ReadingBody);
        if (!read_body(srv, rq))
            return false;
        rq.buf[rq.received] = '\0';
        p.attachment = rq.buf + p.header_length;
        p.attachment_length = p.content_length;
        p.attachment_name.clear();
    }

    set_state(w, Progress::Dispatching);
    bool disabled = srv.dynamic_disabled.load(std::memory_order_relaxed);
    const std::string &prefix = srv.settings.dynamic_prefix;
    if (!disabled && (starts_with(p.url, "/zpl") || starts_with(p.url, prefix))) {
        set_state(w, Progress::Dynamic);
        /* Checks and the server application see one spelling of the path. */
        if (!normalise_path(p.url, &rq.path)) {
            err(">>> Refused dynamic url %s\n", log_text(p.url).c_str());
            set_reply(w, not_found_reply(p.url));
        } else if (path_within(rq.path, prefix + "/internal")) {
            /* Only the server itself asks for these (the user accounts). */
            err(">>> Refused internal url %s from %s\n", log_text(p.url).c_str(), cli.address.c_str());
            set_reply(w, not_found_reply(p.url));
        } else {
            dynamic_request(srv, w, rq);
        }
    } else if (!disabled && starts_with(p.url, "/bin")) {
        w.reply_len = 0;
        if (srv.stats)
            srv.stats->begin(thread_index, STAT_PROGRAM, p.url, rq.query.c_str(), cli.address);
        run_program(cli.socket, p.url, rq.query, cli.address);
    } else {
        std::string url = p.url;
        bool caching = true;
        if (disabled) {
            bool answered = false;
            if (!maintenance_url(srv, w, url, &caching, &answered))
                return false;
            if (answered)
                return true;
        }
        static_file(srv, w, rq, url, caching);
    }
    if (get_report_level() >= 1) {
        std::string shown = p.url + "?" + rq.query;
        if (shown.size() > 80)
            shown.resize(80);
        std::printf("M(%d, %s) R(%-80s) ", thread_index, p.method.c_str(), log_text(shown).c_str());
    }
    return true;
}

} // namespace webs
