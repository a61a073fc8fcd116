/* sema.h - System V semaphores addressed by key.
 *
 * The request channel to the device's server application is guarded by
 * semaphores that the server application creates; the programs here only
 * look them up by key, wait, post and reset. Every call works on semaphore 0
 * of a one-semaphore set and looks the set up afresh, so nothing is cached
 * and the calls may come from any thread. A set that cannot be found is
 * fatal: these programs cannot work without their peer. */
#pragma once

#include <cstdint>

/* Gets or creates the set and sets its value: 1, or 0 when the value
 * cannot be set. */
int sema_create(uint32_t key, int value);
/* Sets the value of an existing set. */
void sema_reset(uint32_t key, int value);
/* The current value; negative when it cannot be read. */
int sema_getcount(uint32_t key);
/* P: subtracts count, blocking. With timeout_ms > 0 waits at most that
 * long. 1 when taken; 0 when the wait timed out, was interrupted or failed. */
int sema_take(uint32_t key, int count, int timeout_ms);
/* V: adds count. 1, or 0 with a message. */
int sema_give(uint32_t key, int count);

/* The same for a lock held by this process: the kernel takes back what the
 * process still holds when it dies, so a killed holder cannot leave the
 * set taken. Every sema_take_undo must be matched in the same process by a
 * sema_give_undo, or by sema_drop_undo when another party gave in its
 * place; otherwise the kernel's record drifts and is applied at exit.
 * Never for counts given by one process and taken by another. */
int sema_take_undo(uint32_t key, int count, int timeout_ms);
int sema_give_undo(uint32_t key, int count);
/* Forgets count of this process's sema_take_undo without changing the
 * value: someone else has given it back already. 1, or 0 with a message. */
int sema_drop_undo(uint32_t key, int count);
