/* webs_testutil.h - a connection of the web server over a socket pair.
 *
 * The server side is a TcpClient record as a worker would hold it; the test
 * plays the browser on the other end: it writes request bytes and reads
 * what the server sent until the server side is closed. */
#pragma once

#include "reply_text.h"
#include "webs/server.h"
#include "webs/socket.h"

#include <memory>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace webstest {

struct Pair {
    std::unique_ptr<webs::TcpClient> server;
    int peer = -1;

    explicit Pair(int timeout_secs = 2)
    {
        int fds[2];
        if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) == 0) {
            server = webs::TCPCLI_Adopt(fds[0], "127.0.0.1", timeout_secs, 0);
            peer = fds[1];
        }
    }
    ~Pair()
    {
        if (peer >= 0)
            ::close(peer);
    }
    Pair(const Pair &) = delete;
    Pair &operator=(const Pair &) = delete;

    void send(const std::string &bytes) const
    {
        size_t at = 0;
        while (at < bytes.size()) {
            ssize_t n = ::send(peer, bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL);
            if (n <= 0)
                return;
            at += static_cast<size_t>(n);
        }
    }
    /* The browser stops sending (half close). */
    void finish() const { ::shutdown(peer, SHUT_WR); }
    /* The browser goes away. */
    void hang_up()
    {
        ::close(peer);
        peer = -1;
    }
    /* Everything the server sent until it closed its side. */
    std::string received() const
    {
        std::string out;
        char buf[65536];
        for (;;) {
            ssize_t n = ::recv(peer, buf, sizeof buf, 0);
            if (n <= 0)
                return out;
            out.append(buf, static_cast<size_t>(n));
        }
    }
    void close_server() { webs::TCPCLI_Close(*server); }
};

/* A server context with short limits, so stalls show in a few seconds.
 * Idle time is counted in whole calendar seconds, so a limit of 2 means at
 * least one real second without data. */
inline void quick_limits(webs::Server &srv)
{
    srv.settings.timeout_secs = 1;
    srv.settings.stall_secs = 2;
    srv.settings.read_deadline_secs = 4;
}

} // namespace webstest
