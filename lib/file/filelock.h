/* filelock.h - the whole-file advisory lock shared by all programs.
 *
 * Readers and writers of shared documents take an exclusive flock() on the
 * open file and wait a bounded time for it, polling every 100 ms. A wait
 * that ends late or not at all leaves a line in the per-process log
 * "/tmp/flock_<pid>.log", so slow holders can be traced afterwards.
 * The lock belongs to the open file description: a descriptor inherited
 * across fork() shares it, a file opened anew does not. */
#pragma once

#include <cstdio>

/* The wait used for XML documents. */
inline constexpr int FILELOCK_10S = 10000;

/* Takes the exclusive lock on fd, waiting up to timeout_ms (0: one try).
 * name (normally the path) appears in messages and the log; holder tells
 * who asks. 1 when held, 0 on time-out. */
int filelock_name(int fd, int timeout_ms, const char *name, const char *holder);
int filelock(int fd, int timeout_ms);
/* Flushes stream (when given) and releases the lock; 1, or 0 when the
 * release fails. */
int fileunlock(int fd, FILE *stream);
