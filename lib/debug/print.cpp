/* print.cpp - reporting, error channel, assertion records, hex dumps.
 *
 * The state is plain process-wide data set at start-up. Each report opens
 * and closes the log file itself, so the lines of one report never tear
 * even when several threads report.
 *
 * Only the path module lies below: the rest of the library reports through
 * this one, so it uses nothing else of it. */
#include "debug/print.h"

#include "path/paths.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <execinfo.h>
#include <string>
#include <unistd.h>

namespace {

int g_level = 2;
std::string g_logfile;    /* empty: off */
std::string g_assertfile; /* empty: the default, resolved at use */

void append_log(const char *fmt, va_list ap)
{
    if (g_logfile.empty())
        return;
    FILE *f = std::fopen(g_logfile.c_str(), "a");
    if (!f)
        return; /* an unopenable log loses the report */
    std::vfprintf(f, fmt, ap);
    std::fclose(f);
}

void vreport(int cls, const char *fmt, va_list ap)
{
    if (g_level >= cls) {
        va_list copy;
        va_copy(copy, ap);
        std::vprintf(fmt, copy);
        va_end(copy);
        std::fflush(stdout);
    }
    append_log(fmt, ap);
}

/* The location line of an assertion record. It was once produced by an
 * unquoted shell echo, which folds runs of blanks (as in "Oct  9"); the
 * record keeps that look so existing readers of the file see no change. */
std::string fold_blanks(const std::string &s)
{
    std::string out;
    for (char c : s) {
        if (c == ' ' && !out.empty() && out.back() == ' ')
            continue;
        out += c;
    }
    return out;
}

void write_assertion_record(const char *expr, const char *file, int line)
{
    std::string path = g_assertfile.empty() ? vrl_path(PATH_ASSERTS) : g_assertfile;
    char ts[21];
    get_timestamp(ts);
    char loc[1200];
    std::snprintf(loc, sizeof loc, "%s ASSERTION FAILED %s:%d: ppid:%d", ts, file ? file : "?", line,
                  static_cast<int>(getppid()));
    std::string record = fold_blanks(loc) + "\n" + (expr ? expr : "") + "\n";
    FILE *f = std::fopen(path.c_str(), "a");
    if (!f)
        return; /* the record is lost, the caller still stops or goes on */
    std::fwrite(record.data(), 1, record.size(), f);
    std::fclose(f);
}

} // namespace

void set_report_level(int level) { g_level = level; }
int get_report_level() { return g_level; }
void set_report_logfile(const char *path) { g_logfile = path ? path : ""; }
void set_assert_file(const char *path) { g_assertfile = path ? path : ""; }

#define VRL_REPORT_FN(name, cls)                                                                   \
    void name(const char *fmt, ...)                                                                \
    {                                                                                              \
        va_list ap;                                                                                \
        va_start(ap, fmt);                                                                         \
        vreport(cls, fmt, ap);                                                                     \
        va_end(ap);                                                                                \
    }
VRL_REPORT_FN(report1, 1)
VRL_REPORT_FN(report2, 2)
VRL_REPORT_FN(report3, 3)
VRL_REPORT_FN(report4, 4)
#undef VRL_REPORT_FN

void report_log(const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    append_log(fmt, ap);
    va_end(ap);
}

void err(const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    va_list copy;
    va_copy(copy, ap);
    std::vfprintf(stderr, fmt, copy);
    va_end(copy);
    append_log(fmt, ap);
    va_end(ap);
}

void assertion_failed(const char *expr, const char *file, int line)
{
    std::fflush(stdout);
    write_assertion_record(expr, file, line);
    /* The standard assertion failure: message, then the abort signal. */
    std::fprintf(stderr, "%s:%d: Assertion `%s' failed.\n", file ? file : "?", line, expr ? expr : "");
    std::abort();
}

int assertion_check(int cond, const char *expr, const char *file, int line)
{
    if (!cond)
        write_assertion_record(expr, file, line);
    return cond;
}

void print_stacktrace()
{
    void *frames[128];
    int n = backtrace(frames, 128);
    std::printf("Stacktrace:\n");
    char **symbols = backtrace_symbols(frames, n);
    for (int i = 0; i < n; i++)
        std::printf("%s\n", symbols ? symbols[i] : "?");
    std::free(symbols);
    std::fflush(stdout);
}

void hexdump(const void *bytes, size_t length)
{
    const unsigned char *p = static_cast<const unsigned char *>(bytes);
    for (size_t off = 0; off < length; off += 16) {
        size_t n = length - off < 16 ? length - off : 16;
        std::printf("\n%04d: ", static_cast<int>(off));
        for (size_t i = 0; i < n; i++)
            std::printf("%02x ", p[off + i]);
        std::printf("    ");
        for (size_t i = 0; i < n; i++)
            std::putchar(p[off + i] >= 32 && p[off + i] <= 126 ? p[off + i] : '.');
    }
    std::printf("\n");
}

void get_timestamp(char *buf21)
{
    /* Cut from the ctime text: the year, then "Oct 19 09:52:07". Done here
     * rather than through the time utilities, which report through this
     * module. */
    std::time_t now = std::time(nullptr);
    struct tm tm;
    char ct[26];
    if (!localtime_r(&now, &tm) || !asctime_r(&tm, ct) || std::strlen(ct) < 24) {
        std::strcpy(buf21, "Err");
        return;
    }
    std::memcpy(buf21, ct + 20, 4);
    buf21[4] = ' ';
    std::memcpy(buf21 + 5, ct + 4, 15);
    buf21[20] = '\0';
}
