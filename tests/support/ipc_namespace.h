/* ipc_namespace.h - System V IPC objects private to one test process.
 *
 * The request channel uses fixed keys, so two tests (or a test and a real
 * device) using it at once would meet. Test programs linked with the IPC
 * gtest main move into a private IPC namespace before anything else runs
 * (this needs root, as in CI); the objects they and their children create
 * are invisible outside and vanish with the namespace. */
#pragma once

#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace vrltest {

/* Moves this process into a fresh IPC namespace; call before any thread
 * starts. False (with errno) when the system refuses. */
bool enter_private_ipc_namespace();
/* Whether enter_private_ipc_namespace() succeeded in this process (or in
 * the parent it was forked from). */
bool in_private_ipc_namespace();

/* Keys of the semaphore sets and shared-memory segments visible here, as
 * `ipcs` would list them. */
struct IpcObjects {
    std::vector<long> semaphores;
    std::vector<long> segments;
};
IpcObjects ipc_objects();
/* The output of `ipcs -s -m` run here; empty when it cannot be run. */
std::string ipcs_listing();

} // namespace vrltest

/* In a test using the channel's fixed keys: skip unless private. */
#define REQUIRE_PRIVATE_IPC()                                                                          \
    do {                                                                                               \
        if (!vrltest::in_private_ipc_namespace())                                                      \
            GTEST_SKIP() << "needs a private IPC namespace (run as root)";                             \
    } while (0)
