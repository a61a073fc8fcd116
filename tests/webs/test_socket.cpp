/* Socket layer: listening socket (with and without a device), accept,
 * receive outcomes (data, closed peer, time-out), close once. */
#include "webs/socket.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

using namespace webs;

namespace {

/* A client connection to the listening record's port. */
int connect_to(const TcpServer &srv)
{
    sockaddr_in me{};
    socklen_t len = sizeof me;
    getsockname(srv.socket, reinterpret_cast<sockaddr *>(&me), &len);
    if (listen(srv.socket, TCP_BACKLOG) != 0)
        return -1;
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (::connect(fd, reinterpret_cast<sockaddr *>(&me), sizeof me) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

TEST(ListeningSocket, TextsAreCutAndDevicesAreOptional)
{
    auto cut = TCPSRV_Create(std::string(60, 'h').c_str(), "1234567", std::string(20, 'd').c_str(), 1);
    EXPECT_EQ(cut->host.size(), TCP_HOST_LEN);
    EXPECT_EQ(cut->port, "12345");
    EXPECT_EQ(cut->device.size(), TCP_DEVICE_LEN);
    EXPECT_EQ(cut->closed, 1);
    EXPECT_EQ(cut->timeout_secs, 30);

    struct Case {
        const char *device;
    } cases[] = {{""}, {"lo"}, {"nosuchdev0"}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.device);
        auto srv = TCPSRV_Create("127.0.0.1", "0", c.device, 1);
        ASSERT_TRUE(TCPSRV_MakeSocket(*srv)) << "a device the system refuses is only reported";
        EXPECT_EQ(srv->closed, 0);
        EXPECT_TRUE(TCPSRV_Close(*srv));
        EXPECT_TRUE(TCPSRV_Close(*srv)) << "closing twice is harmless";
    }
    auto bad = TCPSRV_Create("no.such.host.invalid", "0", nullptr, 1);
    EXPECT_FALSE(TCPSRV_MakeSocket(*bad));
    EXPECT_EQ(bad->has_failed, 1);
}

TEST(Connection, ReceiveOutcomesAndCloseOnce)
{
    auto srv = TCPSRV_Create("127.0.0.1", "0", nullptr, 1);
    srv->timeout_secs = 1;
    ASSERT_TRUE(TCPSRV_MakeSocket(*srv));
    int peer = connect_to(*srv);
    ASSERT_GE(peer, 0);
    auto cli = TCPSRV_ListenAndAccept(*srv);
    ASSERT_NE(cli, nullptr);
    EXPECT_EQ(cli->address, "127.0.0.1");
    EXPECT_EQ(cli->timeout_secs, 1);

    char buf[16];
    int count = 0;
    ASSERT_EQ(::send(peer, "abc", 3, 0), 3);
    EXPECT_TRUE(TCPCLI_Rcve(*cli, buf, sizeof buf, &count));
    EXPECT_EQ(count, 3);

    /* Nothing arrives: the time-out is neither data nor a failure. */
    EXPECT_FALSE(TCPCLI_Rcve(*cli, buf, sizeof buf, &count));
    EXPECT_LT(count, 0);
    EXPECT_EQ(cli->failed, 0);

    ASSERT_TRUE(TCPCLI_Send(*cli, "reply", 5));
    char got[8] = {};
    EXPECT_EQ(::recv(peer, got, sizeof got, 0), 5);

    ::close(peer);
    EXPECT_FALSE(TCPCLI_Rcve(*cli, buf, sizeof buf, &count));
    EXPECT_EQ(count, 0) << "a closed peer";
    EXPECT_EQ(cli->failed, 0);

    EXPECT_TRUE(TCPCLI_Close(*cli));
    EXPECT_TRUE(TCPCLI_Close(*cli));
    /* A closed record never touches its old descriptor number again. */
    EXPECT_FALSE(TCPCLI_Send(*cli, "x", 1));
    EXPECT_EQ(cli->failed, 1);
    EXPECT_TRUE(TCPSRV_Close(*srv));
}

TEST(Connection, SendToAGonePeerFailsWithoutSignal)
{
    auto srv = TCPSRV_Create("127.0.0.1", "0", nullptr, 1);
    srv->timeout_secs = 1;
    ASSERT_TRUE(TCPSRV_MakeSocket(*srv));
    int peer = connect_to(*srv);
    auto cli = TCPSRV_ListenAndAccept(*srv);
    ASSERT_NE(cli, nullptr);
    ::close(peer);
    /* The first sends may still be taken in part (a short write, not a
     * failure); once the peer's reset is in, a send fails outright. No
     * broken-pipe signal ends this process on the way. */
    std::string big(1 << 20, 'x');
    int refused = 0;
    for (int i = 0; i < 5; i++)
        refused += TCPCLI_Send(*cli, big.data(), big.size()) ? 0 : 1;
    EXPECT_GE(refused, 4);
    EXPECT_EQ(cli->failed, 1);
    TCPSRV_Close(*srv);
}

} // namespace
