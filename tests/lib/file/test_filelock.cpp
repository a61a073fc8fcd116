/*
 * Tests the waiting file lock against real flock locks held by a second process. The fixture opens
 * one file for the parent, lock_in_child starts a process that holds the lock on it, and pipes
 * tell each side when the other is ready. The parent then calls the lock function and checks three
 * things: its result, the retry messages on stderr and the line written to the log named after its
 * process id.
 */
#include "capture.h"
#include "file/filelock.h"
#include "path/paths.h"
#include "testenv.h"

#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <gtest/gtest.h>
#include <regex>
#include <string>
#include <sys/file.h>
#include <unistd.h>

using vrltest::captureStderr;
using vrltest::capturedStderr;

namespace {

/* One-byte messages between parent and child instead of sleeps. */
struct Pipe {
    // A value of -1 marks an end as closed, so closing twice is harmless and cannot hit a
    // descriptor number that has been reused since.
    int fd[2] = {-1, -1};
    Pipe() { EXPECT_EQ(pipe(fd), 0); }
    ~Pipe() { close_read(), close_write(); }
    void close_read() { closefd(fd[0]); }
    void close_write() { closefd(fd[1]); }
    void signal() { EXPECT_EQ(write(fd[1], "x", 1), 1); }
    // Gives false at end of file, which comes once the write end is closed in both processes.
    // After a fork each side holds its own copy, so a side that waits must close its write end
    // first.
    bool wait()
    {
        char c;
        return read(fd[0], &c, 1) == 1;
    }
    static void closefd(int &f)
    {
        if (f >= 0)
            close(f);
        f = -1;
    }
};

int count_of(const std::string &text, const std::string &what)
{
    int n = 0;
    // The search moves on by one character, so overlapping matches would count too.
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        n++;
    return n;
}

// The day is two digits or a space and one digit, and the zone may be whatever has no blank in it.
const char *const DATE = R"([A-Z][a-z]{2} [A-Z][a-z]{2} [ \d]\d \d\d:\d\d:\d\d \S+ \d{4})";

class FileLockTest : public testing::Test {
protected:
    void SetUp() override
    {
        path = root.file("/doc.xml");
        vrltest::write_file(path, "<doc/>\n");
        fd = open(path.c_str(), O_RDWR);
        ASSERT_GE(fd, 0);
    }
    void TearDown() override { close(fd); }

    // The name holds the id of the calling process, so this finds what the parent logged and not
    // what a child did.
    std::string log_path() const { return vrl_pathf(PATH_FLOCK_LOG_FMT, static_cast<int>(getpid())); }

    /* A child that opens the file itself (its own lock owner), locks it,
     * says so through `locked`, then runs hold(its descriptor) and exits
     * with its result. */
    pid_t lock_in_child(Pipe &locked, const std::function<int(int)> &hold)
    {
        pid_t pid = vrltest::spawn([&] {
            // A descriptor inherited through fork shares the parent's open file description, and
            // flock treats both as one owner that does not block itself. Opening again makes the
            // child a rival.
            int own = open(path.c_str(), O_RDWR);
            // The value 100 keeps a failed set-up apart from the results 0, 1 and 7 that the tests
            // look for.
            if (own < 0 || flock(own, LOCK_EX) != 0)
                return 100;
            locked.signal();
            return hold(own);
        });
        EXPECT_GT(pid, 0);
        locked.close_write(); /* a child that dies early then reads as EOF */
        EXPECT_TRUE(locked.wait());
        return pid;
    }

    vrltest::TempRoot root;
    std::string path;
    int fd = -1;
};

TEST_F(FileLockTest, FreeLockIsTakenAtOnceWithoutTrace)
{
    captureStderr();
    EXPECT_EQ(filelock_name(fd, FILELOCK_10S, path.c_str(), "XMLDOC_Open"), 1);
    EXPECT_EQ(capturedStderr(), "");
    EXPECT_FALSE(vrltest::file_exists(log_path()));

    // The stream gets a duplicate, so closing it leaves fd open for TearDown. Both share one file
    // description and therefore one lock and offset.
    FILE *stream = fdopen(dup(fd), "w");
    ASSERT_NE(stream, nullptr);
    // Opening a stream on a descriptor does not truncate the file. The new text replaces the old
    // one completely because both are 7 bytes long.
    std::fputs("<new/>\n", stream); /* still buffered */
    EXPECT_EQ(fileunlock(fd, stream), 1);
    EXPECT_EQ(vrltest::read_file(path), "<new/>\n") << "fileunlock flushes the stream first";

    Pipe done;
    pid_t pid = vrltest::spawn([&] {
        int own = open(path.c_str(), O_RDWR);
        // LOCK_NB makes a lock that is still held show up as exit code 1 instead of a test that
        // hangs.
        return flock(own, LOCK_EX | LOCK_NB) == 0 ? 0 : 1;
    });
    EXPECT_EQ(vrltest::wait_child(pid), 0) << "another process gets the released lock";
    std::fclose(stream);
}

TEST_F(FileLockTest, LockReleasedDuringWaitIsTakenOnEighthTry)
{
    /* The parent's retry messages go to the child, which lets go of the
     * lock right after the 7th: about 700 ms into the wait. The child
     * exits with the number of retry messages it saw in all. */
    Pipe locked, errs;
    pid_t pid = lock_in_child(locked, [&](int own) {
        // The child's own copy of the write end would keep fgets from ever seeing the end of the
        // messages.
        errs.close_write();
        FILE *in = fdopen(errs.fd[0], "r");
        char line[512];
        int retries = 0;
        // Reading goes on after the unlock until the parent closes its end, so a retry after the
        // 7th would raise the exit code to 8 or more.
        while (std::fgets(line, sizeof line, in)) {
            if (std::strstr(line, "flock fails - retrying") && ++retries == 7)
                flock(own, LOCK_UN);
        }
        return retries;
    });
    errs.close_read();
    int saved = dup(2);
    dup2(errs.fd[1], 2);
    int got = filelock_name(fd, FILELOCK_10S, path.c_str(), "XMLDOC_Save");
    // Restoring stderr drops one copy of the pipe's write end and close_write drops the other.
    // Both must be gone before wait_child, or child and parent would wait for each other.
    dup2(saved, 2);
    close(saved);
    errs.close_write();

    EXPECT_EQ(got, 1);
    EXPECT_EQ(vrltest::wait_child(pid), 7) << "failed tries before the lock was had";
    std::string log = vrltest::read_file(log_path());
    std::smatch m;
    ASSERT_TRUE(std::regex_match(log, m, std::regex(std::string("^") + DATE + " Flock released its grip in (\\d+) msecs " + path + "\n$")))
        << log;
    EXPECT_GE(std::stoi(m[1]), 700) << "seven 100 ms pauses lie behind the 8th try";
}

TEST_F(FileLockTest, HeldLockTimesOut)
{
    // With 100 ms between tries, 300 ms allows tries at about 0, 100, 200 and 300. For 150 ms
    // there are two, as the third would come at 200, and a timeout of 0 still tries once.
    struct Case {
        int timeout_ms;
        int tries;
        int min_waited;
    } cases[] = {{300, 4, 300}, {150, 2, 100}, {0, 1, 0}};
    Pipe locked, release;
    pid_t pid = lock_in_child(locked, [&](int) {
        release.close_write(); /* so the parent's end going away ends the wait */
        return release.wait() ? 0 : 1;
    });
    for (const Case &c : cases) {
        // The pattern below must match the whole log, so a line left by the previous case would
        // make it fail.
        vrltest::remove_tree(log_path());
        captureStderr();
        EXPECT_EQ(filelock_name(fd, c.timeout_ms, path.c_str(), "XMLDOC_Open"), 0);
        std::string errtext = capturedStderr();
        EXPECT_EQ(count_of(errtext, "flock fails - retrying " + path + " "), c.tries) << errtext;

        std::string log = vrltest::read_file(log_path());
        std::smatch m;
        std::regex line(std::string("^") + DATE + " Flock timed out (\\d+) secs ms_timeout: (\\d+) " + path + "\n$");
        ASSERT_TRUE(std::regex_match(log, m, line)) << log;
        EXPECT_GE(std::stoi(m[1]), c.min_waited);
        EXPECT_EQ(std::stoi(m[2]), c.timeout_ms);
    }
    release.signal();
    EXPECT_EQ(vrltest::wait_child(pid), 0);
}

TEST_F(FileLockTest, UnnamedLockLogsEmptyName)
{
    Pipe locked, release;
    pid_t pid = lock_in_child(locked, [&](int) {
        release.close_write(); /* so the parent's end going away ends the wait */
        return release.wait() ? 0 : 1;
    });
    captureStderr();
    // Without a name the log line ends in the blank that stands before the name, followed directly
    // by the newline.
    EXPECT_EQ(filelock(fd, 0), 0);
    capturedStderr();
    EXPECT_TRUE(std::regex_match(vrltest::read_file(log_path()),
                                 std::regex(std::string("^") + DATE + " Flock timed out \\d+ secs ms_timeout: 0 \n$")));
    release.signal();
    EXPECT_EQ(vrltest::wait_child(pid), 0);
}

} // namespace
