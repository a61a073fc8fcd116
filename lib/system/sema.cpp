/* sema.cpp - System V semaphore wrappers. */
#include "system/sema.h"

#include "debug/print.h"

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <sys/ipc.h>
#include <sys/sem.h>

#if defined(__SANITIZE_THREAD__)
extern "C" void __tsan_acquire(void *addr);
extern "C" void __tsan_release(void *addr);
#endif

namespace {

constexpr int kPerm = 0666;

/* ThreadSanitizer does not see the ordering a System V semaphore gives
 * between the threads of one process (a give before the take it
 * releases), so it is told: one sync address per key. */
#if defined(__SANITIZE_THREAD__)
char g_tsan_sync[256];
void sync_acquire(uint32_t key) { __tsan_acquire(&g_tsan_sync[key % sizeof g_tsan_sync]); }
void sync_release(uint32_t key) { __tsan_release(&g_tsan_sync[key % sizeof g_tsan_sync]); }
#else
void sync_acquire(uint32_t) {}
void sync_release(uint32_t) {}
#endif

/* The id of the set for key; -1 when there is none. */
int find_set(uint32_t key) { return semget(static_cast<key_t>(key), 1, kPerm); }

int set_value(int id, uint32_t key, int value)
{
    if (semctl(id, 0, SETVAL, value) < 0) {
        err("Cannot set semaphore value.\n");
        return 0;
    }
    report2("Semaphore %d initialized.\n", static_cast<int>(key));
    return 1;
}

} // namespace

int sema_create(uint32_t key, int value)
{
    int id = semget(static_cast<key_t>(key), 1, IPC_CREAT | kPerm);
    if (id < 0)
        ASSERT_FAIL("Unable to obtain semaphore (create)");
    return set_value(id, key, value);
}

void sema_reset(uint32_t key, int value)
{
    int id = find_set(key);
    if (id < 0)
        ASSERT_FAIL("Unable to obtain semaphore (reset).");
    set_value(id, key, value);
}

int sema_getcount(uint32_t key)
{
    int id = find_set(key);
    if (id < 0)
        ASSERT_FAIL("Unable to obtain semaphore (getcount).");
    int value = semctl(id, 0, GETVAL);
    if (value < 0)
        err("Cannot set semaphore value.\n");
    return value;
}

namespace {

int take(uint32_t key, int count, int timeout_ms, short flags)
{
    int id = find_set(key);
    if (id < 0)
        ASSERT_FAIL("Program semb cannot find semaphore, exiting.");
    struct sembuf op {};
    op.sem_num = 0;
    op.sem_op = static_cast<short>(-count);
    op.sem_flg = flags;
    int rc;
    if (timeout_ms == 0) {
        rc = semop(id, &op, 1);
    } else {
        struct timespec limit {};
        limit.tv_sec = timeout_ms / 1000;
        limit.tv_nsec = static_cast<long>(timeout_ms % 1000) * 1000000L;
        rc = semtimedop(id, &op, 1, &limit);
    }
    if (rc != 0)
        return 0;
    sync_acquire(key);
    return 1;
}

int give(uint32_t key, int count, short flags)
{
    int id = find_set(key);
    if (id < 0)
        ASSERT_FAIL("Program sema cannot find semaphore, exiting.");
    struct sembuf op {};
    op.sem_num = 0;
    op.sem_op = static_cast<short>(count);
    op.sem_flg = flags;
    sync_release(key);
    if (semop(id, &op, 1) != 0) {
        err("sema: V-operation did not succeed.\n");
        std::perror("REASON");
        return 0;
    }
    return 1;
}

} // namespace

int sema_take(uint32_t key, int count, int timeout_ms) { return take(key, count, timeout_ms, 0); }

int sema_give(uint32_t key, int count) { return give(key, count, 0); }

int sema_take_undo(uint32_t key, int count, int timeout_ms) { return take(key, count, timeout_ms, SEM_UNDO); }

int sema_give_undo(uint32_t key, int count) { return give(key, count, SEM_UNDO); }

int sema_drop_undo(uint32_t key, int count)
{
    int id = find_set(key);
    if (id < 0)
        ASSERT_FAIL("Program sema cannot find semaphore, exiting.");
    /* One atomic operation: a give that moves the undo record and a take
     * that does not; the value is the same after, and nobody can see or
     * wait on the step between. */
    struct sembuf ops[2] {};
    ops[0].sem_op = static_cast<short>(count);
    ops[0].sem_flg = SEM_UNDO;
    ops[1].sem_op = static_cast<short>(-count);
    ops[1].sem_flg = 0;
    if (semop(id, ops, 2) != 0) {
        err("sema: V-operation did not succeed.\n");
        std::perror("REASON");
        return 0;
    }
    return 1;
}
