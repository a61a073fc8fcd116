/* shmem.cpp - System V shared memory handle. */
#include "system/shmem.h"

#include "debug/print.h"

#include <cstdio>
#include <cstring>
#include <sys/ipc.h>
#include <sys/shm.h>

namespace {

constexpr int kPerm = 0666;
constexpr uint32_t kReleasedMagic = 0xDEADDEADu;

void check(const SharedMem *h)
{
    ASSERT(h != nullptr);
    ASSERT(h->magic_key == SHMEM_MAGIC_KEY);
}

void say(const SharedMem *h, const char *msg)
{
    if (h->verbose) {
        std::printf("%s\n", msg);
        std::fflush(stdout);
    }
}

void remove_stale(const SharedMem *h)
{
    int stale = shmget(static_cast<key_t>(h->key), 0, kPerm);
    if (stale < 0)
        return;
    say(h, "NcSharedmem: Removing stale shared memory segment");
    if (shmctl(stale, IPC_RMID, nullptr) != 0) {
        char what[64];
        std::snprintf(what, sizeof what, "shmctl(%d, IPC_RMID, 0) fails", stale);
        std::perror(what);
    }
}

} // namespace

SharedMem *shm_new(uint32_t key, uint32_t size, int verbose)
{
    SharedMem *h = new SharedMem{};
    h->magic_key = SHMEM_MAGIC_KEY;
    h->key = key;
    h->verbose = verbose;
    h->size = size;
    h->segment_id = -1;
    return h;
}

void *shm_create(SharedMem *h)
{
    check(h);
    remove_stale(h);
    int id = shmget(static_cast<key_t>(h->key), h->size, IPC_CREAT | kPerm);
    if (id < 0) {
        std::perror("shmget");
        std::printf("shmget(%d,%d) fails\n", static_cast<int>(h->key), static_cast<int>(h->size));
        std::fflush(stdout);
        return nullptr;
    }
    void *addr = shmat(id, nullptr, 0);
    if (addr == reinterpret_cast<void *>(-1)) {
        std::perror("shmat");
        shmctl(id, IPC_RMID, nullptr); /* ours and unusable: do not leave it behind */
        return nullptr;
    }
    std::memset(addr, 0, h->size);
    h->segment_id = id;
    h->address = addr;
    h->owner = 1;
    say(h, "Owner created shared memory segment");
    return addr;
}

void *shm_attach(SharedMem *h)
{
    check(h);
    int id = shmget(static_cast<key_t>(h->key), h->size, kPerm);
    if (id < 0) {
        std::printf("shmget fails\n");
        std::fflush(stdout);
        return nullptr;
    }
    void *addr = shmat(id, nullptr, 0);
    if (addr == reinterpret_cast<void *>(-1)) {
        std::printf("shmat fails\n");
        ASSERT_FAIL("shmat fails");
    }
    h->segment_id = id;
    h->address = addr;
    say(h, "User connected to shared memory segment");
    return addr;
}

void shm_free(SharedMem *h)
{
    check(h);
    if (h->address && shmdt(h->address) != 0)
        std::perror("shmdt");
    if (h->owner && h->segment_id >= 0 && shmctl(h->segment_id, IPC_RMID, nullptr) != 0)
        std::perror("shmctl");
    h->magic_key = kReleasedMagic;
    delete h;
}
