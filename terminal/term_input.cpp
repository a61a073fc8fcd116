/* term_input.cpp - console primitives of the menu. */
#include "terminal/term_input.h"

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

namespace terncon {

namespace {

/* Settings at start, put back by terminal_restore and the signal handler. */
struct termios g_start_settings;
volatile sig_atomic_t g_have_start_settings = 0;

/* Lines are typed with the settings found at start (echo, line editing),
 * whatever the menu uses while it waits for keys. */
class LineSettings {
public:
    LineSettings()
    {
        if (!g_have_start_settings || tcgetattr(STDIN_FILENO, &saved_) != 0)
            return;
        struct termios t = saved_;
        t.c_lflag |= g_start_settings.c_lflag & (ECHO | ICANON);
        active_ = tcsetattr(STDIN_FILENO, TCSANOW, &t) == 0;
    }
    ~LineSettings()
    {
        if (active_)
            tcsetattr(STDIN_FILENO, TCSANOW, &saved_);
    }
    LineSettings(const LineSettings &) = delete;
    LineSettings &operator=(const LineSettings &) = delete;

private:
    struct termios saved_ {};
    bool active_ = false;
};

/* One line from standard input: up to its newline or the end of input.
 * At most limit bytes are kept; an overlong line is still read to its end
 * so that its tail does not turn into menu keys. */
LineStatus read_line_bytes(std::string *out, size_t limit)
{
    std::fflush(stdout);
    LineSettings settings;
    out->clear();
    bool overlong = false;
    for (;;) {
        char c;
        ssize_t r = read(STDIN_FILENO, &c, 1);
        if (r < 0 && errno == EINTR)
            continue;
        if (r <= 0)
            return LineStatus::ended;
        if (c == '\n')
            break;
        if (out->size() < limit)
            out->push_back(c);
        else
            overlong = true;
    }
    if (overlong)
        return LineStatus::too_long;
    return out->empty() ? LineStatus::empty : LineStatus::text;
}

/* The routines' form: at most size - 1 bytes in buf. *empty: the line was
 * only a newline. */
void read_line(char *buf, size_t size, int *empty)
{
    std::string line;
    const LineStatus st = read_line_bytes(&line, size - 1);
    std::memcpy(buf, line.data(), line.size());
    buf[line.size()] = '\0';
    if (empty)
        *empty = st == LineStatus::empty ? 1 : 0;
}

void restore_and_die(int sig)
{
    if (g_have_start_settings)
        tcsetattr(STDIN_FILENO, TCSANOW, &g_start_settings);
    signal(sig, SIG_DFL);
    raise(sig);
}

} // namespace

int key_waiting()
{
    struct termios saved, raw;
    if (tcgetattr(STDIN_FILENO, &saved) != 0)
        return -1;
    raw = saved;
    raw.c_iflag = 0;
    raw.c_oflag = 0;
    raw.c_lflag &= static_cast<tcflag_t>(~ICANON);
    raw.c_cc[VMIN] = 1;
    raw.c_cc[VTIME] = 1;
    if (tcsetattr(STDIN_FILENO, TCSANOW, &raw) != 0)
        return -1;
    int count = 0;
    int asked = ioctl(STDIN_FILENO, FIONREAD, &count);
    int back = tcsetattr(STDIN_FILENO, TCSANOW, &saved);
    usleep(10);
    return (asked != 0 || back != 0) ? -1 : count;
}

int read_key()
{
    std::fflush(stdout);
    struct termios saved, raw;
    if (tcgetattr(STDIN_FILENO, &saved) != 0)
        return -1;
    raw = saved;
    raw.c_iflag = 0;
    raw.c_oflag = 0;
    raw.c_lflag &= static_cast<tcflag_t>(~(ICANON | ECHO));
    raw.c_cc[VMIN] = 1;
    raw.c_cc[VTIME] = 0;
    if (tcsetattr(STDIN_FILENO, TCSANOW, &raw) != 0)
        return -1;
    unsigned char c = 0;
    ssize_t r;
    do {
        r = read(STDIN_FILENO, &c, 1);
    } while (r < 0 && errno == EINTR);
    tcsetattr(STDIN_FILENO, TCSANOW, &saved);
    return r == 1 ? c : -1;
}

void clear_screen()
{
    std::fputs("\33[H\33[2J", stdout);
}

int read_int(const char *prompt, int *empty)
{
    std::fputs(prompt, stdout);
    char line[32];
    read_line(line, sizeof line, empty);
    long v = std::strtol(line, nullptr, 10); /* 0 for text without a number */
    if (v > INT_MAX)
        v = INT_MAX;
    if (v < INT_MIN)
        v = INT_MIN;
    return static_cast<int>(v);
}

uint32_t read_ipa(int *empty)
{
    std::fputs("Enter new value in dotted-decimal format [A.B.C.D]: ", stdout);
    char line[32];
    read_line(line, sizeof line, empty);
    return ipa_from_text(line);
}

char *read_text(const char *prompt, int *empty)
{
    static char area[64];
    std::fputs(prompt, stdout);
    read_line(area, sizeof area, empty);
    trim_right(area);
    return area;
}

void trim_right(char *text)
{
    if (!text || !*text)
        return;
    size_t n = std::strlen(text);
    while (n > 1 && std::strchr(" \r\n\t", text[n - 1]))
        text[--n] = '\0';
}

void terminal_setup()
{
    struct termios t;
    int rc = tcgetattr(STDIN_FILENO, &t);
    if (rc != 0) {
        std::printf("tcgetattr: %d\n", rc);
        return;
    }
    rc = tcsetattr(STDIN_FILENO, TCSANOW, &t);
    if (rc != 0)
        std::printf("tcgetattr: %d\n", rc);
    g_start_settings = t;
    g_have_start_settings = 1;
    struct sigaction sa {};
    sa.sa_handler = restore_and_die;
    sigemptyset(&sa.sa_mask);
    for (int sig : {SIGINT, SIGQUIT, SIGTERM, SIGHUP, SIGABRT})
        sigaction(sig, &sa, nullptr);
}

void terminal_menu_mode()
{
    struct termios t;
    if (tcgetattr(STDIN_FILENO, &t) != 0)
        return;
    t.c_lflag &= static_cast<tcflag_t>(~(ECHO | ECHONL));
    tcsetattr(STDIN_FILENO, TCSANOW, &t);
}

void discard_typed_input()
{
    tcflush(STDIN_FILENO, TCIFLUSH);
}

LineStatus read_checked_line(const char *prompt, size_t max_bytes, std::string *line)
{
    std::fputs(prompt, stdout);
    return read_line_bytes(line, max_bytes);
}

void terminal_restore()
{
    struct termios t;
    int rc = tcgetattr(STDIN_FILENO, &t);
    if (rc != 0)
        std::printf("tcgetattr: %d\n", rc);
    if (g_have_start_settings)
        tcsetattr(STDIN_FILENO, TCSANOW, &g_start_settings);
}

} // namespace terncon
