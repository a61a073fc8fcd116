/*
 * Drives the semaphore calls against real kernel sets and checks their return values, messages and
 * the count they leave. The usual path is to take a key from keys, create the set with stdout
 * captured to swallow the announcement, act, then read sema_getcount. Where waiting or dying
 * matters, a child process started by spawn does that part and reports through its exit code,
 * because a failed expectation inside a child would not reach the test's own result. Creation has
 * to come first: the final test shows that the other calls end the process when the set is absent.
 */
#include "capture.h"
#include "debug/print.h"
#include "ipckeys.h"
#include "server.h"
#include "system/sema.h"
#include "testenv.h"

#include <chrono>
#include <csignal>
#include <gtest/gtest.h>
#include <string>
#include <sys/time.h>
#include <unistd.h>

using vrltest::captureStderr;
using vrltest::captureStdout;
using vrltest::capturedStderr;
using vrltest::capturedStdout;

namespace {

using Clock = std::chrono::steady_clock;

// The steady clock keeps a change of the wall clock during a wait from distorting the result.
double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

class Sema : public testing::Test {
protected:
    void SetUp() override { set_report_level(2); }
    // gtest builds a new fixture object for every test, so tests do not share this key source.
    IpcKeys keys;
};

TEST_F(Sema, CountsFollowTakeGiveAndReset)
{
    uint32_t key = keys.next();
    // sema_create and sema_reset announce themselves with the same line, so one expected text
    // serves both.
    const std::string init = "Semaphore " + std::to_string(key) + " initialized.\n";
    captureStdout();
    EXPECT_EQ(sema_create(key, 2), 1);
    EXPECT_EQ(capturedStdout(), init);
    EXPECT_EQ(sema_getcount(key), 2);

    // The arguments are key, count and time limit in milliseconds, where 0 means no limit. The
    // count runs 2 - 2 = 0, 0 + 3 = 3, 3 - 1 = 2, so a give may go past the initial value.
    EXPECT_EQ(sema_take(key, 2, 0), 1);
    EXPECT_EQ(sema_getcount(key), 0);
    EXPECT_EQ(sema_give(key, 3), 1);
    EXPECT_EQ(sema_getcount(key), 3);
    EXPECT_EQ(sema_take(key, 1, 500), 1); /* available: no wait */
    EXPECT_EQ(sema_getcount(key), 2);

    captureStdout();
    sema_reset(key, 1);
    EXPECT_EQ(capturedStdout(), init);
    EXPECT_EQ(sema_getcount(key), 1);

    /* Creating again over an existing set just sets the value. */
    captureStdout();
    EXPECT_EQ(sema_create(key, 5), 1);
    capturedStdout();
    EXPECT_EQ(sema_getcount(key), 5);
}

TEST_F(Sema, TimedTakeExpires)
{
    uint32_t key = keys.next();
    captureStdout();
    sema_create(key, 0);
    capturedStdout();
    auto start = Clock::now();
    EXPECT_EQ(sema_take(key, 1, 1500), 0);
    double waited = seconds_since(start);
    // The lower bound leaves 0.1 s for timer rounding below 1500 ms. The upper one is wide so that
    // a loaded machine still passes.
    EXPECT_GE(waited, 1.4);
    EXPECT_LT(waited, 10.0);

    /* Not enough for the whole count: nothing is taken. */
    sema_reset(key, 1);
    EXPECT_EQ(sema_take(key, 2, 100), 0);
    EXPECT_EQ(sema_getcount(key), 1);
}

TEST_F(Sema, UntimedTakeWaitsForAnotherProcess)
{
    uint32_t key = keys.next();
    captureStdout();
    sema_create(key, 0);
    capturedStdout();
    // Read before the child exists, so its whole 300 ms sleep falls inside the measured time.
    auto start = Clock::now();
    pid_t pid = vrltest::spawn([key] {
        usleep(300 * 1000);
        return sema_give(key, 1) == 1 ? 0 : 1;
    });
    // Without a limit only the child's give can satisfy this take. The count goes 0, 1, 0.
    EXPECT_EQ(sema_take(key, 1, 0), 1);
    EXPECT_GE(seconds_since(start), 0.25);
    EXPECT_EQ(vrltest::wait_child(pid), 0);
    EXPECT_EQ(sema_getcount(key), 0);
}

// Does nothing, but has to be installed: the default action of SIGALRM kills the process, and an
// ignored signal would not interrupt a wait.
void on_alarm(int) {}

TEST_F(Sema, InterruptedTakeGivesZero)
{
    uint32_t key = keys.next();
    captureStdout();
    sema_create(key, 0);
    capturedStdout();
    pid_t pid = vrltest::spawn([key] {
        struct sigaction sa {};
        sa.sa_handler = on_alarm; /* no SA_RESTART: the wait is cut short */
        sigaction(SIGALRM, &sa, nullptr);
        struct itimerval in {};
        in.it_value.tv_usec = 100 * 1000;
        // it_interval is zero, so the timer fires once, after 100 ms. That is why it is armed
        // again before the second take.
        setitimer(ITIMER_REAL, &in, nullptr);
        int timed = sema_take(key, 1, 60000);
        setitimer(ITIMER_REAL, &in, nullptr);
        int untimed = sema_take(key, 1, 0);
        // An interrupted take returns 0, the same value as an expired one, with or without a time
        // limit.
        return timed == 0 && untimed == 0 ? 0 : 1;
    });
    EXPECT_EQ(vrltest::wait_child(pid), 0);
}

TEST_F(Sema, FailedGiveIsReported)
{
    uint32_t key = keys.next();
    captureStdout();
    sema_create(key, 30000);
    capturedStdout();
    captureStderr();
    // 30000 + 10000 = 40000 exceeds the Linux limit of 32767, so the kernel refuses the whole
    // operation and the count stays at 30000.
    EXPECT_EQ(sema_give(key, 10000), 0); /* beyond the largest semaphore value */
    std::string out = capturedStderr();
    // rfind with position 0 tests for a prefix. The system's reason text follows it and is left
    // uncompared.
    EXPECT_EQ(out.rfind("sema: V-operation did not succeed.\nREASON: ", 0), 0u) << out;
    EXPECT_EQ(sema_getcount(key), 30000);
}

/* A holder that dies: only the undo take is given back by the kernel;
 * a plain take (begin/done, counted across processes) stays taken. */
TEST_F(Sema, KilledHolderReleasesOnlyAnUndoTake)
{
    struct Case {
        const char *name;
        int (*take)(uint32_t, int, int);
        int count_after_death;
    };
    for (const Case &k : {Case{"undo", sema_take_undo, 1}, Case{"plain", sema_take, 0}}) {
        SCOPED_TRACE(k.name);
        uint32_t key = keys.next();
        captureStdout();
        sema_create(key, 1);
        capturedStdout();
        pid_t pid = vrltest::spawn([&] {
            if (k.take(key, 1, 1000) != 1)
                return 1;
            // Keeps the process alive with the unit taken until the parent kills it.
            pause();
            return 0;
        });
        // A count of 0 proves that the child holds the unit. Killing it earlier could leave the
        // count at 1 in the plain case too.
        ASSERT_TRUE(vrltest::wait_until([key] { return sema_getcount(key) == 0; }, 5000));
        kill(pid, SIGKILL);
        // SIGKILL cannot be caught, so the child has no chance to give anything back itself.
        // wait_child reports death by signal as 128 plus its number, here 137.
        EXPECT_EQ(vrltest::wait_child(pid), 128 + SIGKILL);
        // Read after the child has been waited for, since the kernel applies undo adjustments
        // while the process exits.
        EXPECT_EQ(sema_getcount(key), k.count_after_death);
    }
}

/* Paired undo operations leave nothing for the kernel to apply at exit,
 * including a take whose give came from someone else and was dropped. */
TEST_F(Sema, PairedUndoOperationsLeaveTheCountUnchangedAtExit)
{
    uint32_t key = keys.next();
    captureStdout();
    sema_create(key, 1);
    capturedStdout();
    pid_t pid = vrltest::spawn([key] {
        // An undo take records +1 to apply at exit. Even rounds cancel it with an undo give; odd
        // rounds use a plain give, which leaves the record, so sema_drop_undo must clear it
        // without touching the count. If it did not, the 1000 odd rounds would add 1000 at exit.
        for (int i = 0; i < 2000; ++i) {
            if (sema_take_undo(key, 1, 1000) != 1)
                return 1;
            if (i % 2 == 0) {
                if (sema_give_undo(key, 1) != 1)
                    return 2;
            } else {
                if (sema_give(key, 1) != 1) /* another party gives it back */
                    return 3;
                if (sema_drop_undo(key, 1) != 1 || sema_getcount(key) != 1)
                    return 4;
            }
        }
        /* Still held at exit: the kernel gives exactly this one back. */
        return sema_take_undo(key, 1, 1000) == 1 ? 0 : 5;
    });
    EXPECT_EQ(vrltest::wait_child(pid), 0);
    EXPECT_EQ(sema_getcount(key), 1);
}

TEST_F(Sema, MissingSetIsFatal)
{
    // Set up before the calls, because the assertion records are read from below this root.
    vrltest::TempRoot root;
    uint32_t key = keys.next(); /* never created */
    const struct {
        const char *what;
        void (*call)(uint32_t);
        const char *record;
    } cases[] = {
        {"reset", [](uint32_t k) { sema_reset(k, 1); }, "\"Unable to obtain semaphore (reset).\" == NULL"},
        {"getcount", [](uint32_t k) { sema_getcount(k); }, "\"Unable to obtain semaphore (getcount).\" == NULL"},
        {"take", [](uint32_t k) { sema_take(k, 1, 10); }, "\"Program semb cannot find semaphore, exiting.\" == NULL"},
        {"give", [](uint32_t k) { sema_give(k, 1); }, "\"Program sema cannot find semaphore, exiting.\" == NULL"},
    };
    for (const auto &c : cases) {
        // The death test runs the call in a child process, so the loop goes on afterwards and the
        // record file remains to be read.
        EXPECT_DEATH(c.call(key), "cannot find semaphore|Unable to obtain semaphore") << c.what;
        std::string rec = vrltest::read_file(root.path() + "/tmp/ASSERTS");
        // The newlines on both sides make this match a whole line, wherever it stands in the file.
        EXPECT_NE(rec.find(std::string("\n") + c.record + "\n"), std::string::npos) << c.what << ": " << rec;
    }
}

} // namespace
