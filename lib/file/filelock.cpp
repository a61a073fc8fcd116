/* filelock.cpp - bounded-wait whole-file lock with a trace log. */
#include "file/filelock.h"

#include "debug/print.h"
#include "path/paths.h"
#include "system/timeutil.h"

#include <cerrno>
#include <cstdarg>
#include <ctime>
#include <string>
#include <sys/file.h>
#include <unistd.h>

namespace {

// Sleep between two tries; filelock_name also divides the timeout by it to get a number of sleeps.
constexpr int FILELOCK_POLL_MS = 100;

/* Appends one line to this process's lock log, stamped like date(1). */
void flock_log(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
void flock_log(const char *fmt, ...)
{
    char date[64] = "";
    time_t now = std::time(nullptr);
    struct tm tm;
    if (localtime_r(&now, &tm))
        std::strftime(date, sizeof date, "%a %b %e %H:%M:%S %Z %Y", &tm);

    std::string path = vrl_pathf(PATH_FLOCK_LOG_FMT, static_cast<int>(getpid()));
    FILE *log = std::fopen(path.c_str(), "a");
    if (!log)
        return; /* the trace is best effort; the lock result stands */
    std::fprintf(log, "%s ", date);
    va_list ap;
    va_start(ap, fmt);
    std::vfprintf(log, fmt, ap);
    va_end(ap);
    std::fputc('\n', log);
    std::fclose(log);
}

void report_retry(const char *name)
{
    int saved = errno;
    char ts[21];
    get_timestamp(ts);
    std::string msg = std::string("flock fails - retrying ") + name + " " + ts;
    errno = saved; /* perror must show why flock failed */
    std::perror(msg.c_str());
}

} // namespace

// Every flock failure is retried, not just a lock held elsewhere, because errno is reported but
// not tested.
int filelock_name(int fd, int timeout_ms, const char *name, const char *holder)
{
    (void)holder; /* kept for callers' symmetry; the log names the file */
    if (!name)
        name = "";
    // The budget counts sleeps, and a full wait makes one try more than that: 250 gives 2 sleeps
    // and 3 tries, 10000 gives 100 and 101. Values from 1 to 199 give one sleep, 0 gives none.
    int budget = 0;
    if (timeout_ms != 0)
        budget = timeout_ms >= 2 * FILELOCK_POLL_MS ? timeout_ms / FILELOCK_POLL_MS : 1;

    uint32_t start = time_ms();
    while (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        report_retry(name);
        if (budget == 0) {
            int waited = static_cast<int>(time_ms() - start);
            flock_log("Flock timed out %d secs ms_timeout: %d %s", waited, timeout_ms, name);
            return 0;
        }
        budget--;
        usleep(FILELOCK_POLL_MS * 1000);
    }
    int waited = static_cast<int>(time_ms() - start);
    // Short waits stay out of the log: a single sleep of about 100 ms is silent, six normally pass
    // the limit.
    if (waited >= 501)
        flock_log("Flock released its grip in %d msecs %s", waited, name);
    return 1;
}

int filelock(int fd, int timeout_ms) { return filelock_name(fd, timeout_ms, "", "<noname>"); }

int fileunlock(int fd, FILE *stream)
{
    // Buffered bytes must reach the file while the lock is still held, or another process could
    // get in before them. A failed flush is only reported; the result tells of the release alone.
    if (stream && std::fflush(stream) != 0)
        std::perror("fileunlock: fflush fails!");
    if (flock(fd, LOCK_UN) != 0) {
        std::perror("fileunlock");
        return 0;
    }
    return 1;
}
