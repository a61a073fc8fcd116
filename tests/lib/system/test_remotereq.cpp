/*
 * Drives remote_exchange, the client side of a channel with one shared request record, against the
 * server application, a silent peer and peers scripted by the test. SHMEM_SEMAPHORE_ID admits one
 * client at a time, SHMEM_SERVER_BEGIN_ID wakes the peer and SHMEM_SERVER_DONE_ID tells the client
 * that its answer is ready. At rest their counts are 1, 0 and 0, so the tests read them to see
 * what an exchange left behind. Probe supplies the request and keeps the answer. The cases go from
 * a normal answer through timeouts, late answers and killed clients to missing semaphores.
 */
#include "capture.h"
#include "channel_peer.h"
#include "debug/print.h"
#include "ipc_namespace.h"
#include "serverapp.h"
#include "system/remotereq.h"
#include "system/sema.h"
#include "testenv.h"

#include <csignal>
#include <cstring>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/sem.h>
#include <string>
#include <unistd.h>

using testing::HasSubstr;
using testing::Not;
using vrltest::captureStdout;
using vrltest::capturedStdout;
using vrltest::DeadPeer;
using vrltest::ScriptedPeer;
using vrltest::ServerApp;

namespace {

struct Counts {
    int access, begin, done;
};

// These are three separate reads and no snapshot, so the result means something only while no
// exchange is running.
Counts counts()
{
    return {sema_getcount(SHMEM_SEMAPHORE_ID), sema_getcount(SHMEM_SERVER_BEGIN_ID),
            sema_getcount(SHMEM_SERVER_DONE_ID)};
}

std::string owner_of_this_process(const std::string &prefix)
{
    // The prefix runs straight into the parent's process id: term1 with parent 50 and process 51
    // gives term150:51,sem:1122.
    return prefix + std::to_string(getppid()) + ":" + std::to_string(getpid()) + ",sem:1122";
}

/* A client that sends request/parameters and keeps the answer. */
struct Probe {
    std::string request = "/probe";
    std::string parameters;
    std::string answer;
    bool filled = false;
    bool answered = false;
    // Its callbacks capture this Probe by address, so a copied or moved Probe would go on writing
    // into the old object.
    RemoteClient client;

    explicit Probe(const char *prefix = "term1", int answer_timeout_ms = 5000)
    {
        client.owner_prefix = prefix;
        client.busy_format = "BUSY(%s) count %d\n";
        client.timeout_message = "NO ANSWER\n";
        client.give_assertion = "give failed";
        client.answer_timeout_ms = answer_timeout_ms;
        client.fill = [this](RemoteRequest &d) {
            // The flag shows whether the exchange got as far as writing the record, which a client
            // turned away as busy must not do.
            filled = true;
            std::snprintf(d.request, sizeof d.request, "%s", request.c_str());
            std::snprintf(d.parameters, sizeof d.parameters, "%s", parameters.c_str());
            // The record is shared by successive requests, so both lengths are set here and do not
            // depend on what it held before.
            d.attlen = 0;
            d.contentlen = 0;
        };
        client.take_answer = [this](const RemoteRequest &d) {
            answered = true;
            // The answer is taken by its length and needs no NUL; a length above
            // SHMEM_MAX_RESPONSE is cut to that value.
            answer.assign(d.response, static_cast<size_t>(std::min(d.responselen, SHMEM_MAX_RESPONSE)));
        };
    }
    RemoteResult run() { return remote_exchange(client, 0); }
};

class Channel : public testing::Test {
protected:
    void SetUp() override
    {
        // The semaphore keys are constants, so a process in the same IPC namespace that uses them
        // would share these semaphores and disturb the counts.
        REQUIRE_PRIVATE_IPC();
        set_report_level(1); /* the channel's messages, not the semaphore set-up lines */
    }
    vrltest::TempRoot root; /* assertion records stay private */
};

TEST_F(Channel, AnswerArrivesWithTheClientsOwnerTextAndChannelIsFreeAfter)
{
    ServerApp app;
    ASSERT_TRUE(app.start());
    for (const char *prefix : {"ws", "term1", "term2"}) {
        SCOPED_TRACE(prefix);
        Probe p(prefix);
        p.parameters = std::string("who=") + prefix;
        // The sequence number is compared with its value before the run because it keeps rising
        // from one request to the next within the process.
        const int before = g_seqnr.load();
        ASSERT_EQ(p.run(), RemoteResult::answered);
        EXPECT_EQ(g_seqnr.load(), before + 1);
        auto echo = vrltest::parse_echo(p.answer);
        EXPECT_EQ(echo["request"], "/probe");
        EXPECT_EQ(echo["parameters"], p.parameters);
        // The server echoes the record as it saw it, so this shows that the client had marked it
        // in use before waking the server.
        EXPECT_EQ(echo["inuse"], "1");
        EXPECT_EQ(echo["owner"], owner_of_this_process(prefix));
        Counts c = counts();
        EXPECT_EQ(c.access, 1);
        EXPECT_EQ(c.begin, 0);
        EXPECT_EQ(c.done, 0);
    }
}

TEST_F(Channel, BusyChannelIsGivenUpWithoutTouchingTheRecord)
{
    ServerApp app;
    ASSERT_TRUE(app.start());
    // The test now holds the channel and its count is 0. The Probe gives up after 300 ms, and the
    // count must still be 0 afterwards: a client that never got the semaphore must not give it
    // back.
    ASSERT_EQ(sema_take(SHMEM_SEMAPHORE_ID, 1, 1000), 1); /* someone else holds it */
    Probe p;
    p.client.access_timeout_ms = 300;
    const int before = g_seqnr.load();
    EXPECT_EQ(p.run(), RemoteResult::busy);
    EXPECT_FALSE(p.filled);
    EXPECT_EQ(g_seqnr.load(), before);
    EXPECT_EQ(sema_getcount(SHMEM_SEMAPHORE_ID), 0);
    sema_give(SHMEM_SEMAPHORE_ID, 1);
    // The same Probe succeeds once the channel is free, so a busy result leaves nothing behind in
    // the client.
    EXPECT_EQ(p.run(), RemoteResult::answered);
}

TEST_F(Channel, UnansweredRequestReleasesChannelAndNextOneResetsTheBegin)
{
    // With clear_inuse set, a timeout resets the record's inuse to 0 and prints the line about the
    // server. Without it inuse stays 1, and the next client reports the old owner.
    struct Case {
        bool clear_inuse;
        int inuse_after;
        bool server_down_line;
    };
    for (const Case &k : {Case{true, 0, true}, Case{false, 1, false}}) {
        SCOPED_TRACE(k.clear_inuse ? "web" : "terminal");
        DeadPeer peer;
        Probe first("term1", 200);
        first.client.clear_inuse_on_failure = k.clear_inuse;
        captureStdout();
        EXPECT_EQ(first.run(), RemoteResult::timed_out);
        std::string out = capturedStdout();
        EXPECT_THAT(out, HasSubstr("NO ANSWER\n"));
        EXPECT_EQ(out.find("Server down?") != std::string::npos, k.server_down_line) << out;
        EXPECT_FALSE(first.answered);
        EXPECT_EQ(peer.record().inuse, k.inuse_after);
        Counts c = counts();
        EXPECT_EQ(c.access, 1);
        EXPECT_EQ(c.begin, 1); /* nobody took it */

        // The begin count of 1 left by the first request is still there. Giving once more on top
        // would make it 2, and a server would wake twice for one request.
        Probe second("term2", 200);
        captureStdout();
        EXPECT_EQ(second.run(), RemoteResult::timed_out);
        out = capturedStdout();
        EXPECT_THAT(out, HasSubstr("******** Semcount 1 server begin not zero - reset it! ********\n"));
        /* A record left in use is reported with its owner and kept. */
        EXPECT_EQ(out.find("BUSY(" + owner_of_this_process("term1") + ") count 0\n") != std::string::npos,
                  k.inuse_after == 1)
            << out;
        EXPECT_EQ(sema_getcount(SHMEM_SERVER_BEGIN_ID), 1); /* reset, then given once */
    }
}

TEST_F(Channel, LateAnswerIsResetAndNotTakenForTheNextRequest)
{
    ServerApp app;
    ASSERT_TRUE(app.start({"--late", "600"}));
    // The client waits 200 ms and is gone before the answer comes. The done count then rises to 1
    // with nobody to take it, which is the state the second request must find.
    Probe first("term1", 200);
    first.parameters = "first";
    EXPECT_EQ(first.run(), RemoteResult::timed_out);
    ASSERT_TRUE(vrltest::wait_until([] { return sema_getcount(SHMEM_SERVER_DONE_ID) == 1; }, 10000));

    Probe second("term1", 10000);
    // Different parameters make the echo tell which of the two requests was answered.
    second.parameters = "second";
    captureStdout();
    EXPECT_EQ(second.run(), RemoteResult::answered);
    // If the done count were not reset, the second client would return at once with the first
    // one's answer.
    EXPECT_THAT(capturedStdout(), HasSubstr("******** Semcount 1 server done not zero - reset it! ********\n"));
    EXPECT_EQ(vrltest::parse_echo(second.answer)["parameters"], "second");
}

TEST_F(Channel, OvertakenRequestIgnoresTheAnswerAndLeavesTheChannel)
{
    DeadPeer peer;
    int seen = 0;
    ScriptedPeer script([&](RemoteRequest &d) {
        // The client remembers its number and compares it with g_seqnr when the answer comes. If
        // it was given 5, this makes the counter 6 and the message reads seqnr(5) != g_seqnr(6).
        seen = ++g_seqnr; /* another request of this process got in meanwhile */
        std::memcpy(d.response, "late", 4);
        d.responselen = 4;
        return true;
    });
    Probe p;
    captureStdout();
    EXPECT_EQ(p.run(), RemoteResult::overtaken);
    std::string out = capturedStdout();
    // The script writes seen through a reference, so it has to be finished before the value is
    // read below.
    script.join();
    EXPECT_THAT(out, HasSubstr("***** seqnr(" + std::to_string(seen - 1) + ") != g_seqnr(" + std::to_string(seen) +
                               ") : Multiple clients inside samaphore!\n"));
    EXPECT_THAT(out, Not(HasSubstr("NO ANSWER")));
    EXPECT_FALSE(p.answered);
    EXPECT_EQ(sema_getcount(SHMEM_SEMAPHORE_ID), 0); /* the other request releases it */
}

TEST_F(Channel, PeerThatReleasesTheChannelItselfIsNotCountedTwice)
{
    DeadPeer peer;
    ScriptedPeer script([](RemoteRequest &d) {
        d.responselen = 0;
        // The peer gives the access semaphore before the client does. A second give would raise
        // the count to 2 and admit two clients at once to the single record.
        sema_give(SHMEM_SEMAPHORE_ID, 1);
        return true;
    });
    Probe p;
    captureStdout();
    EXPECT_EQ(p.run(), RemoteResult::answered);
    EXPECT_THAT(capturedStdout(), HasSubstr("******** Semcount not zero - don't release semaphore! ********\n"));
    EXPECT_EQ(sema_getcount(SHMEM_SEMAPHORE_ID), 1);
}

/* A client killed while it waits for its answer must not lock the others
 * out: the next client gets the channel and its answer. */
TEST_F(Channel, ClientKilledWhileHoldingTheChannelDoesNotLockItOut)
{
    DeadPeer peer;
    pid_t pid = vrltest::spawn([] {
        // The long answer timeout of 60000 ms ensures that the client is still waiting when it is
        // killed.
        Probe p("ws", 60000);
        p.run();
        return 0;
    });
    /* It holds the channel once it has woken the (silent) peer. */
    ASSERT_TRUE(vrltest::wait_until(
        [] { return sema_getcount(SHMEM_SERVER_BEGIN_ID) == 1 && sema_getcount(SHMEM_SEMAPHORE_ID) == 0; }, 5000));
    // SIGKILL cannot be caught, so the client runs no code of its own to give the channel back.
    kill(pid, SIGKILL);
    EXPECT_EQ(vrltest::wait_child(pid), 128 + SIGKILL);
    /* The server application wakes for the dead client's request and
     * answers into the void; the next client must not take that answer. */
    ASSERT_EQ(sema_take(SHMEM_SERVER_BEGIN_ID, 1, 1000), 1);
    ASSERT_EQ(sema_give(SHMEM_SERVER_DONE_ID, 1), 1);

    ScriptedPeer script([](RemoteRequest &d) {
        std::memcpy(d.response, "next", 4);
        d.responselen = 4;
        return true;
    });
    Probe next;
    // A channel that was still locked would give a busy result after 2 seconds.
    next.client.access_timeout_ms = 2000;
    captureStdout();
    EXPECT_EQ(next.run(), RemoteResult::answered);
    capturedStdout();
    EXPECT_EQ(next.answer, "next");
    EXPECT_EQ(sema_getcount(SHMEM_SEMAPHORE_ID), 1);
}

/* Every way a request ends leaves the channel as it found it once the
 * client process has gone, however many requests it made: the kernel's
 * record of what the process holds must not drift. */
TEST_F(Channel, ManyRequestsLeaveTheChannelFreeWhenTheClientExits)
{
    enum class Peer { answers, releases_itself, overtakes };
    struct Case {
        const char *name;
        Peer peer;
        RemoteResult result;
    };
    for (const Case &k : {Case{"answered", Peer::answers, RemoteResult::answered},
                          Case{"peer releases the channel", Peer::releases_itself, RemoteResult::answered},
                          Case{"overtaken", Peer::overtakes, RemoteResult::overtaken}}) {
        SCOPED_TRACE(k.name);
        DeadPeer peer;
        pid_t pid = vrltest::spawn([&k] {
            set_report_level(0);
            // The rounds run in one process because an error of one per request adds up there:
            // after 40 rounds the kernel's correction at exit would be far off.
            for (int i = 0; i < 40; ++i) {
                ScriptedPeer script([&k](RemoteRequest &d) {
                    d.responselen = 0;
                    if (k.peer == Peer::overtakes)
                        ++g_seqnr;
                    // An overtaken client leaves the channel taken, so the peer has to give it on
                    // behalf of the other request. In the case where the peer releases the channel
                    // itself, the same call comes before the client's own release.
                    if (k.peer != Peer::answers)
                        sema_give(SHMEM_SEMAPHORE_ID, 1);
                    return true;
                });
                Probe p;
                p.client.access_timeout_ms = 2000;
                if (p.run() != k.result)
                    return 1;
                // Waiting for the script makes sure that its give has been counted before the
                // semaphore is read.
                script.join();
                if (sema_getcount(SHMEM_SEMAPHORE_ID) != 1)
                    return 2;
            }
            return 0;
        });
        EXPECT_EQ(vrltest::wait_child(pid), 0);
        // Read after the child has exited, since the kernel applies its corrections at that
        // moment; the checks inside the loop cannot see them.
        EXPECT_EQ(sema_getcount(SHMEM_SEMAPHORE_ID), 1);
    }
}

TEST_F(Channel, AnswerLengthOutsideTheFieldIsFatalOnlyWithTheLimit)
{
    // With the limit set, SHMEM_MAX_RESPONSE - 1 is the largest length that passes; the full value
    // and -1 are fatal. Without the limit the full value is accepted.
    struct Case {
        int32_t length;
        bool limited;
        bool fatal;
    };
    for (const Case &k : {Case{SHMEM_MAX_RESPONSE - 1, true, false}, Case{SHMEM_MAX_RESPONSE, true, true},
                          Case{-1, true, true}, Case{SHMEM_MAX_RESPONSE, false, false}}) {
        SCOPED_TRACE(std::to_string(k.length) + (k.limited ? " limited" : " unlimited"));
        DeadPeer peer;
        ScriptedPeer script([&](RemoteRequest &d) {
            d.responselen = k.length;
            return true;
        });
        Probe p;
        p.client.limit_response = k.limited;
        // The callback is replaced so that it notes the call and copies no bytes, as the length is
        // the one thing under test.
        p.client.take_answer = [&p](const RemoteRequest &) { p.answered = true; };
        if (k.fatal) {
            // The exchange runs in a child process here, so p.answered in this process would say
            // nothing and is not checked.
            EXPECT_DEATH(p.run(), "responselen");
        } else {
            EXPECT_EQ(p.run(), RemoteResult::answered);
            EXPECT_TRUE(p.answered);
        }
    }
}

TEST_F(Channel, MissingServerApplicationObjectsAreFatal)
{
    Probe p;
    EXPECT_DEATH(p.run(), "cannot find semaphore");
    /* Semaphores without the segment. */
    for (uint32_t key : {SHMEM_SEMAPHORE_ID, SHMEM_SERVER_BEGIN_ID, SHMEM_SERVER_DONE_ID})
        sema_create(key, key == SHMEM_SEMAPHORE_ID ? 1 : 0);
    EXPECT_DEATH(p.run(), "data != NULL");
    // System V semaphores outlive the process that made them, so they are removed by hand. A later
    // run in the same namespace would otherwise find them and miss the first failure.
    for (uint32_t key : {SHMEM_SEMAPHORE_ID, SHMEM_SERVER_BEGIN_ID, SHMEM_SERVER_DONE_ID})
        semctl(semget(static_cast<key_t>(key), 1, 0666), 0, IPC_RMID);
}

} // namespace
