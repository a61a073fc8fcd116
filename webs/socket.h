/* socket.h - the web server's thin layer over stream sockets.
 *
 * One listening record (TcpServer) and one record per accepted connection
 * (TcpClient). No operation raises an error: each stores the system error
 * number and a failed flag in its record and answers false, so the caller
 * can tell a closed peer (receive false, count 0, not failed) from an error
 * (failed) and from a receive time-out (count negative, not failed).
 * Every connection remembers when it last moved data; the request reader
 * uses that to give up on clients that stop sending. Sends never raise
 * the broken-pipe signal. */
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace webs {

/* Widths of the listening record's texts. */
inline constexpr size_t TCP_HOST_LEN = 46;
inline constexpr size_t TCP_PORT_LEN = 5;
inline constexpr size_t TCP_DEVICE_LEN = 14;
inline constexpr int TCP_BACKLOG = 128;

struct TcpServer {
    uint8_t stream = 1;
    std::string host;   /* empty: all local addresses */
    std::string port;
    std::string device; /* empty: not bound to an interface */
    int socket = -1;
    int error = 0;
    uint8_t has_failed = 0;
    uint8_t closed = 1;
    uint8_t listening = 0; /* listen() done on the current socket */
    int timeout_secs = 30; /* applied to accepted connections */
    int timeout_usecs = 0;
};

struct TcpClient {
    uint8_t stream = 1;
    int socket = -1;
    uint8_t connected = 0;
    std::string address; /* numeric peer address */
    int error = 0;
    uint8_t failed = 0;
    uint8_t closed = 0;
    int timeout_secs = 0;
    int timeout_usecs = 0;
    int64_t last_activity_ms = 0; /* monotonic milliseconds */
    int64_t created_ms = 0;       /* monotonic milliseconds */

    TcpClient() = default;
    TcpClient(const TcpClient &) = delete;
    TcpClient &operator=(const TcpClient &) = delete;
    ~TcpClient(); /* closes a connection still open */
};

/* host and device may be null or empty; texts are cut to their widths. */
std::unique_ptr<TcpServer> TCPSRV_Create(const char *host, const char *port, const char *device,
                                         int stream);
bool TCPSRV_MakeSocket(TcpServer &srv);
/* Listens (backlog 128, once per socket) and accepts one connection; null
 * on failure. An
 * accept interrupted by a signal or given up by the peer answers null
 * without has_failed: the socket is fine and the caller tries again. */
std::unique_ptr<TcpClient> TCPSRV_ListenAndAccept(TcpServer &srv);
bool TCPSRV_Close(TcpServer &srv);
/* Milliseconds on the monotonic clock, the time base of connections. */
int64_t monotonic_ms();

/* A connection record over an already connected descriptor (taken over). */
std::unique_ptr<TcpClient> TCPCLI_Adopt(int fd, const char *address, int timeout_secs,
                                        int timeout_usecs);
/* Writes every byte; true only when all were written. A send that stops
 * part-way (its time-out ran out) marks the connection failed like an
 * error: nothing more may follow on it. */
bool TCPCLI_Send(TcpClient &cli, const char *bytes, size_t length);
/* One receive of at most max bytes; true when at least one byte arrived.
 * *count is the receive's result: 0 for a closed peer, negative on error. */
bool TCPCLI_Rcve(TcpClient &cli, char *buffer, size_t max, int *count);
bool TCPCLI_Close(TcpClient &cli);

} // namespace webs
