#include "capture.h"
#include "reply_text.h"
#include "channel_peer.h"
#include "debug/print.h"
#include "ipc_namespace.h"
#include "serverapp.h"
#include "system/sema.h"
#include "testenv.h"
#include "webs/remote_request.h"

#include <cstring>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

using testing::HasSubstr;
using testing::StartsWith;
using vrltest::captureStdout;
using vrltest::capturedStdout;

namespace {

/* What the dispatcher puts before a dynamic answer. */
const std::string kFixedLines = "HTTP/1.0 200 OK\r\n"
                                "Accept-Charset: utf-8\n"
                                "Cache-Control: max-age=0, no-store, no-cache, must-revalidate\n";

/* One call of remote_request with every argument at hand. */
struct Call {
    std::string request = "/extractor/core/data.xml";
    std::string parameters;
    std::string attname;
    std::string attachment;
    int attlen = -2; /* -2: attachment.size() */
    std::string header;
    int header_len = -2;
    std::string content;
    int content_len = -2;
    std::string client = "127.0.0.1";
    std::vector<char> reply = std::vector<char>(webs::REMOTE_REPLY_BUFFER_SIZE);
    int status = 0; /* of the last run */

    static int len(int given, const std::string &s) { return given == -2 ? static_cast<int>(s.size()) : given; }

    std::string run()
    {
        std::memcpy(reply.data(), kFixedLines.c_str(), kFixedLines.size() + 1);
        int reply_len = static_cast<int>(kFixedLines.size());
        /* The header is not zero-terminated where the length ends. */
        std::string header_buf = header + "JUNK";
        status = webs::remote_forward(request.c_str(), parameters.c_str(), attname.c_str(), len(attlen, attachment),
                                      attachment.data(), header_buf.data(), len(header_len, header), content.data(),
                                      len(content_len, content), reply.data(), &reply_len, reply.size(),
                                      client.c_str(), 0);
        EXPECT_EQ(reply[static_cast<size_t>(reply_len)], '\0');
        return std::string(reply.data(), static_cast<size_t>(reply_len));
    }
};

std::string echo_body(const std::string &reply)
{
    return reply.compare(0, kFixedLines.size(), kFixedLines) == 0 ? reply.substr(kFixedLines.size()) : std::string();
}

class WebChannel : public testing::Test {
protected:
    void SetUp() override
    {
        REQUIRE_PRIVATE_IPC();
        set_report_level(1);
        ASSERT_TRUE(app.start());
    }
    vrltest::TempRoot root;
    vrltest::ServerApp app;
};

TEST_F(WebChannel, FieldsAtTheirLimitAreForwardedAndOneMoreGetsTheErrorDocument)
{
    struct Case {
        const char *name;
        std::function<void(Call &)> set;
        const char *echo_field; /* nullptr: rejected */
        size_t echo_size;
        std::string message;
        const char *status = "HTTP/1.0 413 Request Entity Too Large\n";
    };
    const std::string r199 = "/" + std::string(198, 'r');
    const std::string r200 = "/" + std::string(199, 'r');
    const std::vector<Case> cases = {
        {"request 199", [&](Call &c) { c.request = r199; }, "request", 199, ""},
        {"request 200", [&](Call &c) { c.request = r200; }, nullptr, 0, "Request too long (" + r200 + "): 200",
         "HTTP/1.0 414 Request-URI Too Long\n"},
        {"parameters 1999", [](Call &c) { c.parameters = std::string(1999, 'p'); }, "parameters", 1999, ""},
        {"parameters 2000", [](Call &c) { c.parameters = std::string(2000, 'p'); }, nullptr, 0,
         "Parameters too long (/extractor/core/data.xml): 2000", "HTTP/1.0 414 Request-URI Too Long\n"},
        {"attname 99", [](Call &c) { c.attname = std::string(99, 'n'); }, "attname", 99, ""},
        {"attname 100", [](Call &c) { c.attname = std::string(100, 'n'); }, nullptr, 0,
         "Attachmentname too long (/extractor/core/data.xml): 100"},
        {"attachment 999999", [](Call &c) { c.attachment = std::string(999999, 'a'); }, "attachment", 999999, ""},
        {"attachment 1000000", [](Call &c) { c.attachment = std::string(1000000, 'a'); }, nullptr, 0,
         "Attachment too large (1000000) max:1000000"},
        {"attachment -1", [](Call &c) { c.attlen = -1; }, nullptr, 0, "Attachment too large (-1) max:1000000"},
        {"header 3998", [](Call &c) { c.header = std::string(3998, 'h'); }, "reqheader", 3998, ""},
        {"header 3999", [](Call &c) { c.header = std::string(3999, 'h'); }, nullptr, 0,
         "Reqheader too large (3999) max:4000"},
        {"header -1", [](Call &c) { c.header_len = -1; }, nullptr, 0, "Reqheader too large (-1) max:4000"},
        {"content 999998", [](Call &c) { c.content = std::string(999998, 'c'); }, "content", 999998, ""},
        {"content 999999", [](Call &c) { c.content = std::string(999999, 'c'); }, nullptr, 0,
         "(Multipart) content too large (999999) max:1000000"},
        {"content -1", [](Call &c) { c.content_len = -1; }, nullptr, 0,
         "(Multipart) content too large (-1) max:1000000"},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        Call c;
        k.set(c);
        captureStdout();
        std::string reply = c.run();
        std::string out = capturedStdout();
        if (k.echo_field) {
            auto echo = vrltest::parse_echo(echo_body(reply));
            EXPECT_EQ(echo[k.echo_field].size(), k.echo_size);
            EXPECT_EQ(c.status, 200);
        } else {
            /* The whole reply is the error document, the fixed lines gone. */
            EXPECT_THAT(reply, StartsWith(std::string(k.status) + "Content-type: text/html\r\nContent-Length: "));
            EXPECT_THAT(reply, HasSubstr("<strong>" + k.message + "\n</strong>"));
            EXPECT_EQ(reply.size(), std::strlen(c.reply.data()));
            EXPECT_THAT(out, HasSubstr(k.message));
        }
    }
    EXPECT_EQ(sema_getcount(SHMEM_SEMAPHORE_ID), 1);
}

TEST_F(WebChannel, EveryFieldReachesTheServerApplicationWithParametersDecoded)
{
    Call c;
    c.parameters = "a=%41&path=%2fetc&keep=a+b";
    c.attname = "image.tea";
    c.attachment = std::string("\0\1\2bin\xff", 7);
    c.header = "POST /extractor/core/data.xml HTTP/1.0\r\nHost: probe\r\n\r\n";
    c.content = std::string("x=1\0y", 5);
    c.client = "192.0.2.7";
    const std::string reply = c.run();
    auto echo = vrltest::parse_echo(echo_body(reply));
    ASSERT_FALSE(echo.empty()) << reply;
    EXPECT_EQ(echo["request"], c.request);
    EXPECT_EQ(echo["parameters"], "a=A&path=/etc&keep=a+b");
    EXPECT_EQ(echo["attname"], "image.tea");
    EXPECT_EQ(echo["attlen"], "7");
    EXPECT_EQ(echo["attachment"], c.attachment);
    EXPECT_EQ(echo["reqheader"], c.header);
    EXPECT_EQ(echo["contentlen"], "5");
    EXPECT_EQ(echo["content"], c.content);
    EXPECT_EQ(echo["client"], "192.0.2.7");
    EXPECT_EQ(echo["owner"], "ws" + std::to_string(getppid()) + ":" + std::to_string(getpid()) + ",sem:1122");
}

TEST_F(WebChannel, AnswersFromNothingToTheLargestArriveWhole)
{
    for (int n : {0, 1, SHMEM_MAX_RESPONSE - 1}) {
        SCOPED_TRACE(n);
        Call c;
        c.request = "/extractor/testbed/bytes";
        c.parameters = "n=" + std::to_string(n);
        const std::string reply = c.run();
        ASSERT_EQ(reply.size(), kFixedLines.size() + static_cast<size_t>(n));
        EXPECT_EQ(reply.substr(0, kFixedLines.size()), kFixedLines);
        if (n > 0) {
            EXPECT_EQ(reply[kFixedLines.size()], 'a');
            EXPECT_EQ(reply.back(), static_cast<char>('a' + (n - 1) % 26));
        }
    }
}

TEST_F(WebChannel, AnswersOfImpossibleLengthFailAndFreeTheChannel)
{
    for (int n : {SHMEM_MAX_RESPONSE, -5}) {
        SCOPED_TRACE(n);
        Call c;
        c.request = "/extractor/testbed/bytes";
        c.parameters = "n=" + std::to_string(n);
        std::vector<char> reply(webs::REMOTE_REPLY_BUFFER_SIZE);
        std::memcpy(reply.data(), kFixedLines.c_str(), kFixedLines.size() + 1);
        int reply_len = static_cast<int>(kFixedLines.size());
        EXPECT_EQ(webs::remote_forward(c.request.c_str(), c.parameters.c_str(), "", 0, nullptr, nullptr, 0, nullptr, 0,
                                       reply.data(), &reply_len, reply.size(), "127.0.0.1", 0),
                  502);
        EXPECT_EQ(webstest::without_date(std::string(reply.data(), static_cast<size_t>(reply_len))),
                  webstest::with_length(kFixedLines + "Content-type: text/html\r\n",
                                        "<p>Invalid answer from the server application.</p>"));
        EXPECT_EQ(sema_getcount(SHMEM_SEMAPHORE_ID), 1) << "the channel is free again";
    }
    Call after;
    EXPECT_EQ(vrltest::parse_echo(echo_body(after.run()))["request"], "/extractor/core/data.xml");
}

TEST_F(WebChannel, WorkersSharingTheChannelEachGetTheirOwnAnswer)
{
    constexpr int kThreads = 4, kRounds = 5;
    std::vector<std::string> wrong[kThreads];
    std::vector<std::thread> workers;
    for (int t = 0; t < kThreads; ++t) {
        workers.emplace_back([t, &wrong] {
            Call c;
            for (int r = 0; r < kRounds; ++r) {
                c.parameters = "worker=" + std::to_string(t) + "&round=" + std::to_string(r);
                const std::string got = vrltest::parse_echo(echo_body(c.run()))["parameters"];
                if (got != c.parameters)
                    wrong[t].push_back(c.parameters + " got '" + got + "'");
            }
        });
    }
    for (std::thread &w : workers)
        w.join();
    for (int t = 0; t < kThreads; ++t)
        EXPECT_EQ(wrong[t], std::vector<std::string>{}) << "worker " << t;
    EXPECT_EQ(sema_getcount(SHMEM_SEMAPHORE_ID), 1);
}

/* The two waits of the web client, at their real length: slow. */
class WebChannelSlow : public testing::Test {
protected:
    void SetUp() override
    {
        REQUIRE_PRIVATE_IPC();
        set_report_level(1);
    }
    vrltest::TempRoot root;
    vrltest::DeadPeer peer; /* the channel exists, nobody answers */
};

TEST_F(WebChannelSlow, NoAnswerGivesTheTimeoutPageAndFreesTheChannel)
{
    Call c;
    captureStdout();
    const std::string reply = c.run();
    const std::string out = capturedStdout();
    EXPECT_NE(webstest::without_date(reply), reply) << "no Date line";
    EXPECT_EQ(webstest::without_date(reply), webstest::with_length(kFixedLines + "Content-type: text/html\r\n",
                                                                   "<p>Timeout. Is server application down?</p>"));
    EXPECT_EQ(c.status, 504);
    EXPECT_THAT(out, HasSubstr("Could not get semaphore - returning errdoc"));
    EXPECT_THAT(out, HasSubstr("Server down?"));
    EXPECT_EQ(peer.record().inuse, 0);
    EXPECT_EQ(sema_getcount(SHMEM_SEMAPHORE_ID), 1);
}

TEST_F(WebChannelSlow, ChannelHeldElsewhereGivesTheBusyPage)
{
    ASSERT_EQ(sema_take(SHMEM_SEMAPHORE_ID, 1, 1000), 1);
    Call c;
    captureStdout();
    const std::string reply = c.run();
    const std::string out = capturedStdout();
    EXPECT_EQ(webstest::without_date(reply),
              webstest::with_length(kFixedLines + "Content-type: text/html\r\n",
                                    "<p>Unable to process dynamic request - is server down?</p>"));
    EXPECT_EQ(c.status, 503);
    EXPECT_THAT(out, HasSubstr("Cannot take semaphore!"));
    EXPECT_EQ(sema_getcount(SHMEM_SERVER_BEGIN_ID), 0); /* the server application was not woken */
}

} // namespace
