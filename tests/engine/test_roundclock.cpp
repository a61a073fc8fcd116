/* Rounds and downloads under a wall clock that steps: the appliance sets its
 * own clock, so the engine times them on the monotonic clock. This binary
 * replaces the C library's wall clock reads and sleeps with ones the test
 * steers; unarmed they pass straight to the kernel. */
#include "capture.h"
#include "chunks.h"
#include "engine.h"
#include "engine_fixture.h"
#include "origin.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <sys/syscall.h>
#include <sys/time.h>
#include <unistd.h>

using namespace livemon;

namespace {

/* While armed, every wall clock read is `step` seconds after the one
 * before, and sleeps return at once and are counted. */
std::atomic<bool> armed{false};
std::atomic<long> step{0};
std::atomic<long> wallReads{0};
std::atomic<int> sleeps{0};

long wallOffset() { return armed ? step * ++wallReads : 0; }

bool isWallClock(clockid_t id) { return id == CLOCK_REALTIME || id == CLOCK_REALTIME_COARSE; }

struct SteppingClock {
    explicit SteppingClock(long seconds)
    {
        step = seconds;
        wallReads = 0;
        sleeps = 0;
        armed = true;
    }
    ~SteppingClock() { armed = false; }
};

} // namespace

extern "C" {

int gettimeofday(struct timeval *__restrict tv, void *__restrict tz) noexcept
{
    int rc = static_cast<int>(syscall(SYS_gettimeofday, tv, tz));
    if (rc == 0)
        tv->tv_sec += wallOffset();
    return rc;
}

int clock_gettime(clockid_t id, struct timespec *tp) noexcept
{
    int rc = static_cast<int>(syscall(SYS_clock_gettime, id, tp));
    if (rc == 0 && isWallClock(id))
        tp->tv_sec += wallOffset();
    return rc;
}

int clock_nanosleep(clockid_t id, int flags, const struct timespec *req, struct timespec *rem)
{
    if (armed) {
        sleeps++;
        return 0;
    }
    return syscall(SYS_clock_nanosleep, id, flags, req, rem) == 0 ? 0 : errno;
}

int nanosleep(const struct timespec *req, struct timespec *rem)
{
    if (armed) {
        sleeps++;
        return 0;
    }
    return static_cast<int>(syscall(SYS_nanosleep, req, rem));
}

} // extern "C"

TEST_F(EngineTest, WallClockStepsDoNotChangeTheRoundTimeOrTheWait)
{
    for (long seconds : {100L, -100L}) {
        SCOPED_TRACE(seconds);
        eng.sleepTime = 3;
        eng.roundTime = 0;
        set_report_level(4);
        vrltest::captureStdout();
        vrltest::captureStderr();
        {
            SteppingClock clock(seconds);
            runRound(eng);
        }
        std::string out = vrltest::capturedStdout();
        vrltest::capturedStderr();
        size_t at = out.find("Sleep time is ");
        ASSERT_NE(at, std::string::npos) << out;
        int sleep = -1, elapsed = -1;
        ASSERT_EQ(std::sscanf(out.c_str() + at, "Sleep time is %d current roundtime is %d", &sleep, &elapsed), 2);
        EXPECT_EQ(sleep, 3);
        /* An empty round takes no time, or it crossed one second's edge. */
        EXPECT_GE(elapsed, 0);
        EXPECT_LE(elapsed, 1);
        EXPECT_EQ(sleeps, 3 - elapsed);
        EXPECT_EQ(eng.roundTime, 3);
    }
}

TEST_F(EngineTest, WallClockStepsDoNotChangeTheFetchTime)
{
    vrltest::ScriptedOrigin origin;
    origin.route("/seg.ts", R"({"size": 1000})");
    channel *ch = addChannel(2);
    profile *p = addProfile(ch, 0, 1, 1);
    for (long seconds : {100L, -100L}) {
        SCOPED_TRACE(seconds);
        {
            SteppingClock clock(seconds);
            fetchChunk(eng, p, origin.url("/seg.ts").c_str(), 0, 2.0f, 2.0f);
        }
        EXPECT_EQ(p->fail, 0) << p->error;
        EXPECT_EQ(p->size, 1000);
        /* The download itself took well under one step of the clock. */
        EXPECT_GT(p->fetchtime, 0.0f);
        EXPECT_LT(p->fetchtime, 50.0f);
        EXPECT_GE(p->headroom, 0);
        EXPECT_GT(p->dlbitrate, 0);
    }
}
