/*
 * Checks how termination signals and SIGPIPE are caught, remembered and acted on. Signals are
 * raised in child processes, because handlers and the recorded signal are state of the whole
 * process and some cases end in death. The children answer with the exit codes below, or with 128
 * plus the signal number when a signal ends them.
 */
#include "capture.h"
#include "system/sig.h"
#include "testenv.h"

#include <gtest/gtest.h>
#include <cerrno>
#include <fcntl.h>
#include <string>
#include <sys/resource.h>
#include <unistd.h>

using vrltest::captureStdout;
using vrltest::capturedStdout;

namespace {

/* Child exit codes that name what went wrong. */
enum { kOk = 0, kNotRecorded = 10, kWrongSignal = 11, kDisturbed = 12, kSurvived = 13 };

// The default action of SIGQUIT dumps core. Called in the child, so the test process keeps its own
// limit.
void no_core_dumps()
{
    struct rlimit none {};
    setrlimit(RLIMIT_CORE, &none);
}

TEST(Signals, FirstTerminationSignalIsKeptAndDieEndsByIt)
{
    for (int sig : {SIGINT, SIGHUP, SIGQUIT, SIGTERM}) {
        pid_t pid = vrltest::spawn([sig] {
            no_core_dumps();
            sig_catch_termination();
            if (sig_get_signal() != 0)
                return int{kDisturbed};
            // raise returns only after the handler has run, so the recorded signal can be read at
            // once.
            raise(sig);
            if (sig_get_signal() != sig)
                return int{kNotRecorded};
            /* A second, different one changes nothing. */
            raise(sig == SIGTERM ? SIGINT : SIGTERM);
            if (sig_get_signal() != sig || SIG_Signal != sig)
                return int{kWrongSignal};
            // Must end the process by the recorded signal: for SIGTERM the parent sees 128 + 15 =
            // 143. The next line is reached only if it returns.
            sig_die();
            return int{kSurvived};
        });
        EXPECT_EQ(vrltest::wait_child(pid), 128 + sig) << strsignal(sig);
    }
}

TEST(Signals, IgnoredTerminationSignalStaysIgnored)
{
    pid_t pid = vrltest::spawn([] {
        // Comes before sig_catch_termination, which has to find the signal ignored in order to
        // leave it so.
        signal(SIGHUP, SIG_IGN);
        sig_catch_termination();
        raise(SIGHUP);
        struct sigaction cur {};
        sigaction(SIGHUP, nullptr, &cur);
        if (cur.sa_handler != SIG_IGN || sig_get_signal() != 0)
            return int{kDisturbed};
        raise(SIGTERM); /* the others are still caught */
        return sig_get_signal() == SIGTERM ? int{kOk} : int{kNotRecorded};
    });
    EXPECT_EQ(vrltest::wait_child(pid), kOk);
}

TEST(Signals, DieWithoutSignalComplainsAndReturns)
{
    pid_t pid = vrltest::spawn([] {
        sig_die();
        return int{kOk};
    });
    EXPECT_EQ(vrltest::wait_child(pid), kOk);

    captureStdout();
    // Called in the test process itself this time to capture the text. No signal is recorded here,
    // because the other tests raise theirs in children.
    sig_die();
    EXPECT_EQ(capturedStdout(), "sig.c: Can't die, SIG_Signal is negative: 0.\n");
}

/* Writes to a pipe without reader in a child whose output goes to out. */
int broken_pipe_child(const std::string &out, bool preignored)
{
    // Both cases use the same file, and truncating it keeps the first one's message out of the
    // second, which expects no output.
    int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    dup2(fd, STDOUT_FILENO);
    close(fd);
    if (preignored)
        signal(SIGPIPE, SIG_IGN);
    sig_ignore_sigpipe();
    int fds[2];
    if (pipe(fds) != 0)
        return kDisturbed;
    // With the only read end closed, the write raises SIGPIPE and fails with EPIPE. Under the
    // default action the child would die with 141 instead of returning.
    close(fds[0]);
    ssize_t n = write(fds[1], "x", 1);
    return n == -1 && errno == EPIPE ? kOk : kDisturbed;
}

TEST(Signals, BrokenPipeIsSurvived)
{
    vrltest::TempDir dir;
    const struct {
        bool preignored;
        const char *output;
    } cases[] = {
        {false, "Got signal 13. Ignoring.\n"},
        {true, ""}, /* an ignored SIGPIPE keeps its quiet disposition */
    };
    for (const auto &c : cases) {
        std::string out = dir.path() + "/out";
        pid_t pid = vrltest::spawn([&] { return broken_pipe_child(out, c.preignored); });
        EXPECT_EQ(vrltest::wait_child(pid), kOk);
        EXPECT_EQ(vrltest::read_file(out), c.output);
    }
}

} // namespace
