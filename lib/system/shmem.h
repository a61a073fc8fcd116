/* shmem.h - one System V shared memory segment behind a handle.
 *
 * The owner side (the device's server application, or a test standing in
 * for it) creates the segment and removes it when it lets go; users attach
 * to a segment that must already exist. The handle keeps no other state,
 * so one process may hold an owner and a user handle for the same key. */
#pragma once

#include <cstdint>

inline constexpr uint32_t SHMEM_MAGIC_KEY = 0x224488AAu;

struct SharedMem {
    uint32_t magic_key; /* SHMEM_MAGIC_KEY while the handle lives */
    uint32_t key;       /* System V key of the segment */
    int owner;          /* this process created it and removes it on release */
    int verbose;        /* print progress messages */
    void *address;      /* where the segment is attached; none before */
    uint32_t size;      /* segment size in bytes */
    int segment_id;     /* System V id; -1 before */
};

/* A handle for key; no system call yet. */
SharedMem *shm_new(uint32_t key, uint32_t size, int verbose);
/* Owner side: replaces any segment with this key by a fresh zero-filled one
 * of the handle's size and attaches it. The address, or none on failure. */
void *shm_create(SharedMem *h);
/* User side: attaches the existing segment (at least the handle's size).
 * None when there is no such segment; an existing segment that cannot be
 * attached is fatal. */
void *shm_attach(SharedMem *h);
/* Detaches, removes the segment when this handle created it, and releases
 * the handle. */
void shm_free(SharedMem *h);
