/* ipc_gtest_main.cpp - gtest main that first enters a private IPC namespace.
 * Death tests must keep the "fast" style (fork without exec): a re-executed
 * child would enter a namespace of its own. */
#include "ipc_namespace.h"

#include <cstdio>
#include <gtest/gtest.h>

int main(int argc, char **argv)
{
    if (!vrltest::enter_private_ipc_namespace())
        std::perror("unshare(CLONE_NEWIPC)");
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
