/* print.h - reporting, error channel, assertion records, hex dumps.
 *
 * Every program reports progress through classes 1..4: a report of class k
 * is printed on standard output when the process-wide report level is at
 * least k, and appended to the optional log file whatever the level.
 * Programming errors (bad magic, violated preconditions, failed allocation)
 * go through ASSERT(), which appends a two-line record to the assertion file
 * ("/tmp/ASSERTS" under VRL_ROOT unless set) and aborts. */
#pragma once

#include <cstddef>

void set_report_level(int level);
int get_report_level();
void set_report_logfile(const char *path); /* nullptr: logging off */
void set_assert_file(const char *path);    /* nullptr: back to the default */

void report1(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
void report2(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
void report3(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
void report4(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
void report_log(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
void err(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

/* Writes the assertion record and aborts. */
[[noreturn]] void assertion_failed(const char *expr, const char *file, int line);
/* Writes the assertion record when cond is 0 and returns cond; the caller goes on. */
int assertion_check(int cond, const char *expr, const char *file, int line);

void print_stacktrace();
void hexdump(const void *bytes, size_t length);
/* The current local time as "2015 Oct 19 09:52:07" into a 21-byte buffer. */
void get_timestamp(char *buf21);

/* Checks whose failure is a programming error. */
#define ASSERT(e) ((e) ? (void)0 : assertion_failed(#e, __FILE__, __LINE__))
/* A failed check whose text is the message itself: ASSERT_FAIL("shmat fails")
 * records "\"shmat fails\" == NULL". */
#define ASSERT_FAIL(msg) assertion_failed("\"" msg "\" == NULL", __FILE__, __LINE__)
/* Non-fatal check: records and yields 0 when e is false. */
#define ASSERT_CHECK(e) assertion_check((e) ? 1 : 0, #e, __FILE__, __LINE__)
