/* fuzz_webs_request - one input as a request the web server receives:
 * read from a real socket until the header's blank line, its header lines
 * parsed, its first line taken as a multipart boundary and the rest split
 * as a multipart body, its request target URL-decoded and mapped into
 * the document tree, and normalised as a dynamic path. The checks are the guarantees the server relies on. */
#include "debug/print.h"
#include "webs/dispatch.h"
#include "webs/request.h"
#include "webs/server.h"
#include "webs/socket.h"

#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

std::vector<char> g_buf(webs::REQUEST_BUFFER_SIZE);

void check(bool ok, const char *what)
{
    if (!ok) {
        std::fprintf(stderr, "violated: %s\n", what);
        std::abort();
    }
}

/* Feeds the input through a socket pair to read_header. */
void read_from_socket(webs::Server &srv, const uint8_t *data, size_t size)
{
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0)
        return;
    auto cli = webs::TCPCLI_Adopt(fds[0], "127.0.0.1", 1, 0);
    std::thread peer([&] {
        size_t at = 0;
        while (at < size) {
            ssize_t n = ::send(fds[1], data + at, size - at, MSG_NOSIGNAL);
            if (n <= 0)
                break;
            at += static_cast<size_t>(n);
        }
        ::shutdown(fds[1], SHUT_WR);
    });
    webs::Request rq(*cli, g_buf.data());
    bool complete = webs::read_header(srv, 0, rq);
    const int received = rq.received;
    check(received >= 0 && received <= webs::REQUEST_MAX_BYTES, "received within the buffer");
    if (complete) {
        g_buf[static_cast<size_t>(received)] = '\0';
        webs::ParsedRequest req;
        webs::parse_header(srv, g_buf.data(), received, &req);
        check(req.header_length <= received, "header inside what arrived");
        check(req.url.size() < webs::REQ_FIELD_SIZE && req.boundary.size() < webs::REQ_FIELD_SIZE,
              "fields within their room");
        check(req.content_length >= 0, "no negative length");
    }
    ::shutdown(fds[0], SHUT_RDWR);
    peer.join();
    ::close(fds[1]);
}

void split(const uint8_t *data, size_t size)
{
    const char *text = reinterpret_cast<const char *>(data);
    const char *nl = static_cast<const char *>(std::memchr(text, '\n', size));
    if (!nl)
        return;
    std::string boundary(text, static_cast<size_t>(nl - text));
    std::string body(nl + 1, size - static_cast<size_t>(nl - text) - 1);
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0)
        return;
    ::shutdown(fds[1], SHUT_RD); /* error documents are dropped, never block */
    auto cli = webs::TCPCLI_Adopt(fds[0], "127.0.0.1", 1, 0);
    ::close(fds[1]);
    std::string name;
    const char *att = nullptr;
    int att_len = 0;
    if (webs::split_multipart(*cli, body.data(), static_cast<int>(body.size()), boundary, &name, &att, &att_len) &&
        att) {
        check(att >= body.data() && att_len >= 0 && att + att_len <= body.data() + body.size(),
              "attachment inside the body");
        check(name.size() < webs::REQ_FIELD_SIZE, "name within its room");
    }
}

void decode_and_map(const uint8_t *data, size_t size)
{
    std::string url(reinterpret_cast<const char *>(data), size);
    url.resize(std::strlen(url.c_str()));
    size_t before = url.size();
    webs::url_decode(url);
    check(url.size() <= before, "decoding never grows the text");
    if (before == url.size())
        check(url == std::string(reinterpret_cast<const char *>(data), before), "nothing decoded, nothing changed");
    std::string path = webs::static_path(url);
    if (path.empty())
        return;
    check(path.size() <= webs::STATIC_PATH_MAX, "path within its limit");
    check(path.rfind(webs::DOC_ROOT, 0) == 0, "path inside the tree");
    for (size_t at = path.find(".."); at != std::string::npos; at = path.find("..", at + 1))
        check(!((at == 0 || path[at - 1] == '/') && (at + 2 == path.size() || path[at + 2] == '/')),
              "no .. component");
}

/* The dynamic path as checked and forwarded: one spelling, no way around
 * the protected and internal subtrees. */
void normalise(const uint8_t *data, size_t size)
{
    const std::string url(reinterpret_cast<const char *>(data), size);
    std::string path;
    if (!webs::normalise_path(url, &path))
        return;
    check(!path.empty() && path[0] == '/', "an absolute path");
    check(path.find("//") == std::string::npos, "no empty segment");
    for (const char *dots : {"/./", "/../"})
        check(path.find(dots) == std::string::npos, "no dot segment");
    check(!path.ends_with("/..") && !path.ends_with("/."), "no dot segment at the end");
    for (unsigned char c : path)
        check(c >= 0x20 && c != 0x7f, "no control byte");
    if (path.find('%') == std::string::npos) {
        std::string again;
        check(webs::normalise_path(path, &again) && again == path, "normalising twice changes nothing");
    }
    const std::string root = "/extractor/core/setup/security";
    if (webs::path_within(path, root)) {
        std::string lower = path;
        for (char &c : lower)
            c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        check(lower.rfind(root, 0) == 0, "a protected path begins with the root");
    }
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    set_report_level(0);
    /* Keep the server's own messages out of the fuzzer's output. */
    if (!std::freopen("/dev/null", "w", stdout))
        return 0;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static webs::Server srv;
    srv.settings.stall_secs = 1;
    srv.settings.read_deadline_secs = 2;
    read_from_socket(srv, data, size);
    split(data, size);
    decode_and_map(data, size);
    normalise(data, size);
    return 0;
}
