/* ipckeys.h - System V keys private to one test process, removed after.
 *
 * Keys are derived from the process id, so test programs running side by
 * side never meet each other's semaphores or segments. */
#pragma once

#include <cstdint>
#include <sys/ipc.h>
#include <sys/sem.h>
#include <sys/shm.h>
#include <unistd.h>
#include <vector>

class IpcKeys {
public:
    ~IpcKeys()
    {
        for (uint32_t key : keys_) {
            int sem = semget(static_cast<key_t>(key), 0, 0);
            if (sem >= 0)
                semctl(sem, 0, IPC_RMID);
            int shm = shmget(static_cast<key_t>(key), 0, 0);
            if (shm >= 0)
                shmctl(shm, IPC_RMID, nullptr);
        }
    }
    /* A fresh key, cleaned up with this object. */
    uint32_t next()
    {
        uint32_t key = 0x30000000u + static_cast<uint32_t>(getpid()) * 64u + static_cast<uint32_t>(keys_.size());
        keys_.push_back(key);
        return key;
    }

private:
    std::vector<uint32_t> keys_;
};
