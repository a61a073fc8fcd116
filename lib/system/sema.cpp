/* sema.cpp - System V semaphore wrappers. */
#include "system/sema.h"

#include "debug/print.h"

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <sys/ipc.h>
#include <sys/sem.h>

namespace {

constexpr int kPerm = 0666;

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

int sema_take(uint32_t key, int count, int timeout_ms)
{
    int id = find_set(key);
    if (id < 0)
        ASSERT_FAIL("Program semb cannot find semaphore, exiting.");
    struct sembuf op {};
    op.sem_num = 0;
    op.sem_op = static_cast<short>(-count);
    op.sem_flg = 0;
    if (timeout_ms == 0)
        return semop(id, &op, 1) == 0 ? 1 : 0;
    struct timespec limit {};
    limit.tv_sec = timeout_ms / 1000;
    limit.tv_nsec = static_cast<long>(timeout_ms % 1000) * 1000000L;
    return semtimedop(id, &op, 1, &limit) == 0 ? 1 : 0;
}

int sema_give(uint32_t key, int count)
{
    int id = find_set(key);
    if (id < 0)
        ASSERT_FAIL("Program sema cannot find semaphore, exiting.");
    struct sembuf op {};
    op.sem_num = 0;
    op.sem_op = static_cast<short>(count);
    op.sem_flg = 0;
    if (semop(id, &op, 1) != 0) {
        err("sema: V-operation did not succeed.\n");
        std::perror("REASON");
        return 0;
    }
    return 1;
}
