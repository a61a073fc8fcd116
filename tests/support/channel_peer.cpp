/* channel_peer.cpp - in-process peers of the request channel for tests. */
#include "channel_peer.h"

#include "system/sema.h"
#include "system/shmem.h"

#include <sys/ipc.h>
#include <sys/sem.h>

namespace vrltest {

DeadPeer::DeadPeer() : shm_(shm_new(SHMEM_KEY, sizeof(RemoteRequest), 0))
{
    data_ = static_cast<RemoteRequest *>(shm_create(shm_));
    sema_create(SHMEM_SEMAPHORE_ID, 1);
    sema_create(SHMEM_SERVER_BEGIN_ID, 0);
    sema_create(SHMEM_SERVER_DONE_ID, 0);
}

DeadPeer::~DeadPeer()
{
    shm_free(shm_);
    for (uint32_t key : {SHMEM_SEMAPHORE_ID, SHMEM_SERVER_BEGIN_ID, SHMEM_SERVER_DONE_ID}) {
        int id = semget(static_cast<key_t>(key), 1, 0666);
        if (id >= 0)
            semctl(id, 0, IPC_RMID);
    }
}

ScriptedPeer::ScriptedPeer(std::function<bool(RemoteRequest &)> script)
    : thread_([script] {
          if (sema_take(SHMEM_SERVER_BEGIN_ID, 1, 10000) != 1)
              return;
          SharedMem *h = shm_new(SHMEM_KEY, sizeof(RemoteRequest), 0);
          auto *data = static_cast<RemoteRequest *>(shm_attach(h));
          bool answer = data && script(*data);
          shm_free(h);
          if (answer)
              sema_give(SHMEM_SERVER_DONE_ID, 1);
      })
{
}

ScriptedPeer::~ScriptedPeer() { join(); }

void ScriptedPeer::join()
{
    if (thread_.joinable())
        thread_.join();
}

} // namespace vrltest
