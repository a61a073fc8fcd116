/* sig.cpp - termination signal recording and the SIGPIPE handler.
 *
 * Handlers only touch sig_atomic_t state and write(2): nothing in them may
 * take a lock that the interrupted code could be holding. */
#include "system/sig.h"

#include <cstdio>
#include <unistd.h>

volatile sig_atomic_t SIG_Signal = 0;

namespace {

volatile sig_atomic_t g_received = 0;

constexpr int kTermSignals[] = {SIGINT, SIGHUP, SIGQUIT, SIGTERM};

void on_termination(int sig)
{
    if (!g_received) {
        SIG_Signal = sig;
        g_received = 1;
    }
}

void on_sigpipe(int sig)
{
    /* "Got signal %d. Ignoring.\n" without stdio. */
    char msg[48] = "Got signal ";
    size_t n = 11;
    char digits[12];
    int nd = 0;
    for (unsigned v = static_cast<unsigned>(sig); nd == 0 || v != 0; v /= 10)
        digits[nd++] = static_cast<char>('0' + v % 10);
    while (nd > 0)
        msg[n++] = digits[--nd];
    for (const char *s = ". Ignoring.\n"; *s; s++)
        msg[n++] = *s;
    ssize_t w = write(STDOUT_FILENO, msg, n);
    (void)w;
}

bool is_ignored(int sig)
{
    struct sigaction cur {};
    return sigaction(sig, nullptr, &cur) == 0 && cur.sa_handler == SIG_IGN;
}

void install(int sig, void (*handler)(int), const sigset_t &mask)
{
    struct sigaction sa {};
    sa.sa_handler = handler;
    sa.sa_mask = mask;
    sigaction(sig, &sa, nullptr);
}

} // namespace

void sig_catch_termination()
{
    /* Block the other termination signals while one is recorded, so the
     * first one really is the one kept. */
    sigset_t mask;
    sigemptyset(&mask);
    for (int sig : kTermSignals)
        sigaddset(&mask, sig);
    for (int sig : kTermSignals)
        if (!is_ignored(sig))
            install(sig, on_termination, mask);
}

void sig_ignore_sigpipe()
{
    if (is_ignored(SIGPIPE))
        return;
    sigset_t mask;
    sigemptyset(&mask);
    install(SIGPIPE, on_sigpipe, mask);
}

int sig_get_signal() { return SIG_Signal; }

void sig_die()
{
    int sig = SIG_Signal;
    if (sig < 1) {
        std::printf("sig.c: Can't die, SIG_Signal is negative: %d.\n", sig);
        std::fflush(stdout);
        return;
    }
    std::signal(sig, SIG_DFL);
    sigset_t unblock;
    sigemptyset(&unblock);
    sigaddset(&unblock, sig);
    sigprocmask(SIG_UNBLOCK, &unblock, nullptr);
    std::fflush(nullptr);
    raise(sig);
}
