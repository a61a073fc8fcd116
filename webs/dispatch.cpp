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

#include <cstdio>
#include <cstring>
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

void set_state(int thread_index, std::atomic<char> *state, char letter)
{
    state->store(letter, std::memory_order_relaxed);
    report3("[%d,%c]\n", thread_index, letter);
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
void set_reply(char *reply, int *reply_len, const std::string &text)
{
    std::memcpy(reply, text.data(), text.size());
    reply[text.size()] = '\0';
    *reply_len = static_cast<int>(text.size());
}

bool starts_with(const std::string &s, const std::string &prefix) { return s.compare(0, prefix.size(), prefix) == 0; }

struct Request {
    ParsedRequest parsed;
    std::string query;
};

void dynamic_request(Server &srv, int thread_index, TcpClient &cli, const char *buf, Request &rq,
                     char *reply, int *reply_len, int instance_offset, int reply_size)
{
    (void)thread_index;
    const ParsedRequest &p = rq.parsed;
    bool pollstatus = p.url.size() >= 11 && p.url.ends_with("/pollstatus");
    char doc[ERRDOC_SIZE];
    if (!pollstatus && rate_exceeded(srv, monotonic_secs())) {
        if (srv.stats)
            srv.stats->note(thread_index, STAT_TOO_MANY, p.url, cli.address);
        send_errmsg(cli, error_document_short(doc, sizeof doc, "%s", THRESHOLD_MESSAGE));
        return;
    }
    if (!p.authenticated && !pollstatus && !srv.settings.security_path.empty() &&
        p.url == srv.settings.security_path) {
        report3("*** Replying with no authentication! ***\n");
        send_errmsg(cli, unauthorized_document(srv.auth).c_str());
        return;
    }
    report3("authenticated:%d file[%s]\n", p.authenticated ? 1 : 0, p.url.c_str());
    if (srv.stats)
        srv.stats->begin(thread_index, STAT_DYNAMIC, p.url, rq.query.c_str(), cli.address);
    std::memcpy(reply + STATUS_OK_LEN, DYNAMIC_HEAD_LINES, DYNAMIC_HEAD_LEN + 1);
    *reply_len = STATUS_OK_LEN + DYNAMIC_HEAD_LEN;
    bool attached = p.attachment != nullptr;
    remote_request(nullptr, p.url.c_str(), rq.query.c_str(), p.attachment_name.c_str(), p.attachment_length,
                   p.attachment, buf, p.header_length, buf + p.header_length,
                   attached ? p.content_length : 0, reply, reply_len, reply_capacity(reply_size),
                   cli.address.c_str(), instance_offset);
    if (p.method == "HEAD") {
        const char *body = static_cast<const char *>(memmem(reply, static_cast<size_t>(*reply_len), "\r\n\r\n", 4));
        if (body)
            *reply_len = static_cast<int>(body - reply) + 4;
        else
            std::printf("!!!! Did not find body begin for HEAD method (%s)\n", p.url.c_str());
    }
}

/* Maintenance mode: the url to serve instead, or nothing to send (false). */
bool maintenance_url(Server &srv, std::string &url, bool *caching, char *reply, int *reply_len,
                     bool *answered)
{
    const std::string &prefix = srv.settings.dynamic_prefix;
    bool prefixed = starts_with(url, prefix);
    bool prefix_only = prefixed && url.size() <= prefix.size() + 1;
    bool core = prefixed && url.compare(prefix.size(), 5, "/core") == 0 &&
                (url.size() == prefix.size() + 5 || url[prefix.size() + 5] == '/');
    std::printf("\nCurrent request:%s\n", url.c_str());
    *answered = false;
    if (url.find("alarmlist") != std::string::npos) {
        set_reply(reply, reply_len, EMPTY_ALARMLIST);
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

void static_file(Server &srv, int thread_index, TcpClient &cli, Request &rq, std::string url, bool caching,
                 char *reply, int *reply_len, int reply_size, std::atomic<char> *state)
{
    (void)srv;
    size_t amp = url.find('&');
    if (amp != std::string::npos)
        url.resize(amp);
    set_state(thread_index, state, 'O');
    url_decode(url);
    std::string path = static_path(url);
    if (path.empty()) {
        err(">>> Illegal filename %s\n", url.c_str());
        set_reply(reply, reply_len, not_found_reply(std::string(DOC_ROOT) + url));
        return;
    }
    int fd = open_regular(path.c_str());
    if (fd >= 0) {
        set_state(thread_index, state, 'P');
        if (srv.stats)
            srv.stats->begin(thread_index, STAT_STATIC, path, nullptr, cli.address);
        serve_file(cli, fd, path, reply, reply_len, reply_size, rq.parsed.method, rq.query, caching);
        return;
    }
    if (srv.stats)
        srv.stats->note(thread_index, STAT_NOT_FOUND, path, cli.address);
    set_state(thread_index, state, 'Q');
    set_reply(reply, reply_len, not_found_reply(path));
    if (url != "/favicon.ico")
        err("File not found (%d,%s)\n", thread_index, url.c_str());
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
    return "HTTP/1.0 404 Not Found\r\nContent-type: text/html\r\n\r\n<p>The requested file '" + html_escape(path) +
           "' could not be found!</p>";
}

bool handle_request(Server &srv, int thread_index, TcpClient &cli, char *reply, int *reply_len,
                    int instance_offset, int reply_size, std::atomic<char> *state)
{
    std::unique_ptr<char[]> buf(new (std::nothrow) char[REQUEST_BUFFER_SIZE]);
    if (!buf) {
        std::printf("Failed to malloc buf!\n");
        return false;
    }
    std::memcpy(reply, STATUS_OK, STATUS_OK_LEN + 1);
    *reply_len = 0;
    set_state(thread_index, state, 'H');

    int received = 0;
    if (!read_header(srv, thread_index, cli, buf.get(), &received))
        return false;
    report3("Got %d,%d bytes from read_header()\n", thread_index, received);
    buf[received] = '\0';
    if (get_report_level() >= 4)
        std::printf("-----bytes %d read:----\n%s----bytes end\n", received, buf.get());

    set_state(thread_index, state, 'I');
    Request rq;
    ParsedRequest &p = rq.parsed;
    parse_header(srv, buf.get(), received, &p);
    set_state(thread_index, state, 'J');
    if (!p.header_complete)
        return false;

    size_t question = p.url.find('?');
    if (question != std::string::npos) {
        rq.query = p.url.substr(question + 1);
        p.url.resize(question);
    }

    if (p.content_length != 0 && !p.boundary.empty()) {
        set_state(thread_index, state, 'K');
        if (!read_multipart(srv, cli, buf.get(), &received, p.content_length, p.header_length, p.boundary, p.url,
                            rq.query))
            return false;
        set_state(thread_index, state, 'L');
        buf[received] = '\0';
        if (!split_multipart(cli, buf.get() + p.header_length, p.content_length, p.boundary, &p.attachment_name,
                             &p.attachment, &p.attachment_length)) {
            p.attachment_name.clear();
            p.attachment = nullptr;
            p.attachment_length = 0;
        }
    } else if (p.content_length != 0) {
        set_state(thread_index, state, 'R');
        if (!read_multipart(srv, cli, buf.get(), &received, p.content_length, p.header_length, p.boundary, p.url,
                            rq.query))
            return false;
        buf[received] = '\0';
        p.attachment = buf.get() + p.header_length;
        p.attachment_length = p.content_length;
        p.attachment_name.clear();
    }

    set_state(thread_index, state, 'M');
    bool disabled = srv.dynamic_disabled.load(std::memory_order_relaxed);
    const std::string &prefix = srv.settings.dynamic_prefix;
    if (!disabled && (starts_with(p.url, "/zpl") || starts_with(p.url, prefix))) {
        set_state(thread_index, state, 'N');
        dynamic_request(srv, thread_index, cli, buf.get(), rq, reply, reply_len, instance_offset, reply_size);
    } else if (!disabled && starts_with(p.url, "/bin")) {
        *reply_len = 0;
        if (srv.stats)
            srv.stats->begin(thread_index, STAT_PROGRAM, p.url, rq.query.c_str(), cli.address);
        run_program(cli.socket, p.url, rq.query, cli.address);
    } else {
        std::string url = p.url;
        bool caching = true;
        if (disabled) {
            bool answered = false;
            if (!maintenance_url(srv, url, &caching, reply, reply_len, &answered))
                return false;
            if (answered)
                return true;
        }
        static_file(srv, thread_index, cli, rq, url, caching, reply, reply_len, reply_size, state);
    }
    if (get_report_level() >= 1) {
        std::string shown = p.url + "?" + rq.query;
        if (shown.size() > 80)
            shown.resize(80);
        std::printf("M(%d, %s) R(%-80s) ", thread_index, p.method.c_str(), shown.c_str());
    }
    return true;
}

} // namespace webs
