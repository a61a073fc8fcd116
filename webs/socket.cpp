/* socket.cpp - listening socket, accepted connections, send, receive, close. */
#include "webs/socket.h"

#include "debug/print.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

namespace webs {

namespace {

int64_t now_ms() { return monotonic_ms(); }

/* The system error of errno with a prefix, as perror() but through err(). */
void sys_error(const char *prefix, int error) { err("%s: %s\n", prefix, std::strerror(error)); }

// A receive that runs into the SO_RCVTIMEO limit reports one of these two values, so this test
// separates a time-out from a real error. POSIX allows the two numbers to differ, hence both are
// checked.
bool is_try_again(int error) { return error == EAGAIN || error == EWOULDBLOCK; }

std::string cut(const char *text, size_t width)
{
    // A null text becomes the empty string here, because building a std::string from a null
    // pointer is undefined.
    std::string s = text ? text : "";
    if (s.size() > width)
        s.resize(width);
    return s;
}

// Tries the addresses from getaddrinfo in turn and keeps the first one that binds. The record is
// marked closed until then, so TCPSRV_Close after a failed attempt returns early and touches no
// descriptor.
bool make_server_socket(TcpServer &srv, bool blocking)
{
    srv.closed = 1;
    srv.listening = 0;
    srv.has_failed = 0;
    const char *host = srv.host.empty() ? nullptr : srv.host.c_str();

    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = srv.stream ? SOCK_STREAM : SOCK_DGRAM;
    // With a null host this flag yields the wildcard address, which accepts on all local
    // addresses; without it the lookup would return loopback.
    if (!host)
        hints.ai_flags = AI_PASSIVE;
    addrinfo *list = nullptr;
    int rc = getaddrinfo(host, srv.port.c_str(), &hints, &list);
    if (rc != 0) {
        err(host ? "make_server_socket:getaddrinfo1 failed: host(%s) port(%s)\n"
                 : "make_server_socket:getaddrinfo2 failed: host(%s) port(%s)\n",
            host ? host : "", srv.port.c_str());
        err("%s: %s\n", host ? "make_server_socket:getaddrinfo1" : "make_server_socket:getaddrinfo2",
            gai_strerror(rc));
        srv.error = rc == EAI_SYSTEM ? errno : rc;
        srv.has_failed = 1;
        return false;
    }

    addrinfo *p = list;
    for (; p; p = p->ai_next) {
        std::printf("make_server_socket: trying family(%d) socktype(%d) protocol(%d)\n", p->ai_family,
                    p->ai_socktype, p->ai_protocol);
        int fd = ::socket(p->ai_family, p->ai_socktype | SOCK_CLOEXEC, p->ai_protocol);
        if (fd < 0) {
            srv.error = errno;
            srv.has_failed = 1;
            std::printf("Failed\n");
            sys_error("make_server_socket:socket", srv.error);
            continue;
        }
        int on = 1;
        // Lets bind succeed while connections of an earlier run still linger in TIME_WAIT. Failing
        // to set it is only logged.
        if (setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0)
            sys_error("setsockopt SO_REUSEADDR", errno);
        if (!blocking)
            fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
        if (!srv.device.empty() &&
            setsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, srv.device.c_str(),
                       static_cast<socklen_t>(srv.device.size() + 1)) != 0)
            sys_error("setsockopt SO_BINDTODEVICE", errno); /* served unbound */
        if (bind(fd, p->ai_addr, p->ai_addrlen) == 0) {
            srv.socket = fd;
            break;
        }
        // errno is saved before the logging and the close below, since either may overwrite it.
        srv.error = errno;
        sys_error("make_server_socket: bind", srv.error);
        ::close(fd);
    }
    freeaddrinfo(list);
    // p is null only if the loop ran out of candidates; a successful bind leaves it set. After
    // freeaddrinfo it may be compared but no longer dereferenced.
    if (!p) {
        srv.has_failed = 1;
        err("make_server_socket: p == NULL\n");
        return false;
    }
    // An earlier candidate may have set the flag before a later one bound, so success clears it.
    // srv.error is not cleared and is meaningful only together with has_failed.
    srv.has_failed = 0;
    srv.closed = 0;
    return true;
}

// The buffer has the IPv6 length, which also holds any IPv4 text. Other address families give an
// empty string, and the port is not included.
std::string peer_text(const sockaddr_storage &peer)
{
    char text[INET6_ADDRSTRLEN] = "";
    if (peer.ss_family == AF_INET)
        inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in &>(peer).sin_addr, text, sizeof text);
    else if (peer.ss_family == AF_INET6)
        inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6 &>(peer).sin6_addr, text, sizeof text);
    return text;
}

void apply_timeouts(int fd, int secs, int usecs)
{
    // A zero timeval means no time-out to the kernel, so 0/0 leaves a fresh socket blocking
    // without limit.
    if (secs == 0 && usecs == 0)
        return;
    struct timeval tv{};
    tv.tv_sec = secs;
    tv.tv_usec = usecs;
    if (setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0)
        sys_error("setsockopt SO_RCVTIMEO", errno);
    if (setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv) != 0)
        sys_error("setsockopt SO_RCVTIMEO", errno);
}

} // namespace

// The closed flag guards against a second close: after TCPCLI_Close the number may already belong
// to another connection.
TcpClient::~TcpClient()
{
    if (!closed && socket >= 0)
        ::close(socket);
}

// Only fills in the record; no socket exists until TCPSRV_MakeSocket, which must succeed before
// TCPSRV_ListenAndAccept is called.
std::unique_ptr<TcpServer> TCPSRV_Create(const char *host, const char *port, const char *device,
                                         int stream)
{
    auto srv = std::make_unique<TcpServer>();
    srv->stream = stream ? 1 : 0;
    srv->host = cut(host, TCP_HOST_LEN);
    srv->port = cut(port, TCP_PORT_LEN);
    srv->device = cut(device, TCP_DEVICE_LEN);
    return srv;
}

int64_t monotonic_ms()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    // Whole seconds are widened to 64 bits before multiplying so that the product can't overflow a
    // narrower time_t. For example, 12 s and 345678901 ns give 12000 + 345 = 12345.
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

bool TCPSRV_MakeSocket(TcpServer &srv) { return make_server_socket(srv, true); }

std::unique_ptr<TcpClient> TCPSRV_ListenAndAccept(TcpServer &srv)
{
    // The flag makes listen run once per socket; make_server_socket resets it, so a newly made
    // socket listens again.
    if (!srv.listening) {
        if (listen(srv.socket, TCP_BACKLOG) != 0) {
            srv.error = errno;
            sys_error("listen", srv.error);
            srv.has_failed = 1;
            return nullptr;
        }
        srv.listening = 1;
    }
    // sockaddr_storage is large enough for either family, which matters because the listening
    // socket may be IPv4 or IPv6.
    sockaddr_storage peer{};
    socklen_t len = sizeof peer;
    int fd = accept4(srv.socket, reinterpret_cast<sockaddr *>(&peer), &len, SOCK_CLOEXEC);
    if (fd < 0) {
        srv.error = errno;
        sys_error("accept", srv.error);
        if (!is_try_again(srv.error) && srv.error != EINTR && srv.error != ECONNABORTED)
            srv.has_failed = 1;
        return nullptr;
    }
    std::string address = peer_text(peer);
    report3("Connected to client %s\n", address.c_str());
    return TCPCLI_Adopt(fd, address.c_str(), srv.timeout_secs, srv.timeout_usecs);
}

bool TCPSRV_Close(TcpServer &srv)
{
    if (srv.closed)
        return true;
    report1("Closing main socket....\n");
    // Marked before the close, so a failing close is not repeated by a later call on a number that
    // may have been reused.
    srv.closed = 1;
    if (::close(srv.socket) != 0) {
        srv.error = errno;
        srv.has_failed = 1;
        sys_error("closesocket", srv.error);
        return false;
    }
    return true;
}

// The returned record owns fd and closes it when destroyed, so the caller must not close it as
// well.
std::unique_ptr<TcpClient> TCPCLI_Adopt(int fd, const char *address, int timeout_secs,
                                        int timeout_usecs)
{
    apply_timeouts(fd, timeout_secs, timeout_usecs);
    auto cli = std::make_unique<TcpClient>();
    cli->socket = fd;
    cli->connected = 1;
    cli->address = address ? address : "";
    cli->timeout_secs = timeout_secs;
    cli->timeout_usecs = timeout_usecs;
    // Both stamps start equal, so idle time counts from the adoption even if the client never
    // sends a byte.
    cli->created_ms = cli->last_activity_ms = now_ms();
    return cli;
}

// The loop goes round again only after EINTR; a short count ends it as a failure. With length
// 10000 and a send that takes 4000, sent becomes 4000, 4000 is less than the 10000 remaining, and
// the call fails with ETIMEDOUT. A length of 0 on an open connection succeeds without a system
// call.
bool TCPCLI_Send(TcpClient &cli, const char *bytes, size_t length)
{
    if (cli.closed) {
        /* The descriptor's number may be another connection's by now. */
        cli.error = EBADF;
        cli.failed = 1;
        return false;
    }
    size_t sent = 0;
    while (sent < length) {
        size_t remaining = length - sent;
        // MSG_NOSIGNAL turns a write to a gone peer into an EPIPE error; otherwise SIGPIPE would
        // by default end the whole process.
        ssize_t n = ::send(cli.socket, bytes + sent, remaining, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        // Unlike in TCPCLI_Rcve, a time-out before any byte went out (EAGAIN) also marks the
        // connection failed.
        if (n < 0) {
            cli.error = errno;
            std::printf("send(%d, %zu, %zu)\n", cli.socket, sent, remaining);
            std::printf("send ret %zd\n", n);
            sys_error("send", cli.error);
            cli.failed = 1;
            return false;
        }
        if (n > 0)
            cli.last_activity_ms = now_ms();
        sent += static_cast<size_t>(n);
        if (static_cast<size_t>(n) < remaining) {
            /* A blocking send returns early only when its time-out ran out.
             * What the client got ends mid-reply: anything sent after it
             * would land in the middle of its data. */
            err("##### CLI:send does not send all bytes ##### (%zu out of %zu)\n", sent, length);
            cli.error = ETIMEDOUT;
            cli.failed = 1;
            return false;
        }
    }
    return true;
}

// max must be above 0, since recv with a zero length returns 0 and would look like a closed peer,
// and it must fit an int because *count is one.
bool TCPCLI_Rcve(TcpClient &cli, char *buffer, size_t max, int *count)
{
    // Cleared first, so that a flag left by an earlier call can't make a time-out or an orderly
    // close look like an error.
    cli.failed = 0;
    if (cli.closed) {
        cli.error = EBADF;
        cli.failed = 1;
        *count = -1;
        return false;
    }
    ssize_t n = ::recv(cli.socket, buffer, max, 0);
    *count = static_cast<int>(n);
    if (n < 0) {
        cli.error = errno;
        // A time-out leaves failed at 0 with *count at -1, so the caller may try again. Other
        // errors, EINTR included, set the flag.
        if (!is_try_again(cli.error))
            cli.failed = 1;
        char prefix[400];
        std::snprintf(prefix, sizeof prefix, "recv socket:%d errno:%d failed:%d client:%s", cli.socket,
                      cli.error, cli.failed, cli.address.c_str());
        sys_error(prefix, cli.error);
        return false;
    }
    // An orderly close by the peer leaves error and last_activity_ms untouched; only received
    // bytes count as activity.
    if (n == 0)
        return false;
    cli.last_activity_ms = now_ms();
    return true;
}

bool TCPCLI_Close(TcpClient &cli)
{
    if (cli.closed)
        return true;
    // Set before the close so that neither a second call nor the destructor closes the number
    // again, even when close reports an error.
    cli.closed = 1;
    if (::close(cli.socket) != 0) {
        cli.error = errno;
        cli.failed = 1;
        sys_error("closesocket", cli.error);
        return false;
    }
    return true;
}

} // namespace webs
