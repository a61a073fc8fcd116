/* capture.cpp - descriptor-level capture of standard output and error. */
#include "capture.h"

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <unistd.h>

namespace vrltest {
namespace {

/* One running capture: the stream's own descriptor saved, the file it now writes to. */
struct Capture {
    int fd;         /* 1 or 2 */
    int saved = -1; /* the descriptor as it was */
    int file = -1;  /* the unlinked temporary file */
};

Capture outCapture{STDOUT_FILENO};
Capture errCapture{STDERR_FILENO};

void flushBoth()
{
    std::cout.flush();
    std::cerr.flush();
    std::fflush(stdout);
    std::fflush(stderr);
}

void begin(Capture &c)
{
    if (c.saved >= 0)
        return;
    flushBoth();
    const char *dir = std::getenv("TMPDIR");
    std::string path = std::string(dir && *dir ? dir : "/tmp") + "/vrlcapture.XXXXXX";
    c.file = mkstemp(path.data());
    if (c.file < 0)
        return;
    unlink(path.c_str());
    c.saved = dup(c.fd);
    dup2(c.file, c.fd);
}

std::string end(Capture &c)
{
    if (c.saved < 0)
        return {};
    flushBoth();
    dup2(c.saved, c.fd);
    close(c.saved);
    c.saved = -1;
    std::string text;
    char buf[8192];
    ssize_t n;
    off_t at = 0;
    while ((n = pread(c.file, buf, sizeof buf, at)) > 0) {
        text.append(buf, static_cast<size_t>(n));
        at += n;
    }
    close(c.file);
    c.file = -1;
    return text;
}

} // namespace

void captureStdout() { begin(outCapture); }
void captureStderr() { begin(errCapture); }
std::string capturedStdout() { return end(outCapture); }
std::string capturedStderr() { return end(errCapture); }

} // namespace vrltest
