/*
 * Checks shared memory handles against real kernel segments. A handle comes from shm_new, is
 * connected by shm_create as owner or shm_attach as user, and ends in shm_free, which removes the
 * segment only for the owner. Tests look behind the handles with direct shmget and shmctl calls,
 * and a child process proves that bytes cross process borders.
 */
#include "capture.h"
#include "ipckeys.h"
#include "system/shmem.h"
#include "testenv.h"

#include <cerrno>
#include <cstring>
#include <gtest/gtest.h>
#include <string>

using vrltest::captureStderr;
using vrltest::captureStdout;
using vrltest::capturedStderr;
using vrltest::capturedStdout;

namespace {

// Without IPC_CREAT this only looks the key up, and size 0 matches a segment of any size, so the
// check never creates what it asks about.
bool segment_exists(uint32_t key) { return shmget(static_cast<key_t>(key), 0, 0) >= 0; }

// An empty range counts as zero.
bool all_zero(const void *p, size_t n)
{
    const unsigned char *b = static_cast<const unsigned char *>(p);
    for (size_t i = 0; i < n; i++)
        if (b[i] != 0)
            return false;
    return true;
}

class Shmem : public testing::Test {
protected:
    IpcKeys keys;
};

TEST_F(Shmem, AttachBeforeCreationFindsNothing)
{
    uint32_t key = keys.next();
    SharedMem *user = shm_new(key, 4096, 1);
    captureStdout();
    EXPECT_EQ(shm_attach(user), nullptr);
    EXPECT_EQ(capturedStdout(), "shmget fails\n");
    EXPECT_EQ(user->address, nullptr);
    shm_free(user);
    // A failed attach must not create the segment as a side effect.
    EXPECT_FALSE(segment_exists(key));
}

TEST_F(Shmem, OwnerCreatesAndUserSeesTheSameBytes)
{
    uint32_t key = keys.next();
    SharedMem *owner = shm_new(key, 10000, 1);
    captureStdout();
    char *data = static_cast<char *>(shm_create(owner));
    EXPECT_EQ(capturedStdout(), "Owner created shared memory segment\n");
    ASSERT_NE(data, nullptr);
    EXPECT_TRUE(all_zero(data, 10000));
    // Set by a successful create; the failed creation further down leaves it at 0.
    EXPECT_EQ(owner->owner, 1);
    std::strcpy(data, "request");

    /* A second process attaches, reads and answers. */
    pid_t pid = vrltest::spawn([key] {
        SharedMem *user = shm_new(key, 10000, 0);
        char *p = static_cast<char *>(shm_attach(user));
        if (!p || std::strcmp(p, "request") != 0)
            return 1;
        // Offset 9000 is near the end of the 10000 bytes, so the test covers more than the first
        // page.
        std::strcpy(p + 9000, "answer");
        shm_free(user);
        return 0;
    });
    EXPECT_EQ(vrltest::wait_child(pid), 0);
    EXPECT_STREQ(data + 9000, "answer");
    EXPECT_TRUE(segment_exists(key)) << "a user's release must leave the segment";

    /* A user asking for more than the segment holds finds nothing. */
    SharedMem *greedy = shm_new(key, 20000, 0);
    captureStdout();
    // 20000 exceeds the 10000 bytes created, and the message is the same as for a missing segment.
    EXPECT_EQ(shm_attach(greedy), nullptr);
    EXPECT_EQ(capturedStdout(), "shmget fails\n");
    shm_free(greedy);

    SharedMem *user = shm_new(key, 10000, 1);
    captureStdout();
    char *mine = static_cast<char *>(shm_attach(user));
    EXPECT_EQ(capturedStdout(), "User connected to shared memory segment\n");
    ASSERT_NE(mine, nullptr);
    EXPECT_STREQ(mine, "request");
    shm_free(user);

    shm_free(owner);
    EXPECT_FALSE(segment_exists(key)) << "the owner's release removes the segment";
}

TEST_F(Shmem, CreateReplacesStaleSegment)
{
    uint32_t key = keys.next();
    /* A smaller leftover full of old data. */
    int stale = shmget(static_cast<key_t>(key), 512, IPC_CREAT | 0666);
    ASSERT_GE(stale, 0);
    void *old = shmat(stale, nullptr, 0);
    // shmat reports failure as -1, not as a null pointer.
    ASSERT_NE(old, reinterpret_cast<void *>(-1));
    // Nonzero filler, so that reused memory would fail the all_zero check.
    std::memset(old, 0xAB, 512);
    // Needed for the IPC_STAT check below: a removed segment lives on until its last attachment is
    // gone.
    shmdt(old);

    SharedMem *owner = shm_new(key, 8192, 1);
    captureStdout();
    void *data = shm_create(owner);
    EXPECT_EQ(capturedStdout(),
              "NcSharedmem: Removing stale shared memory segment\nOwner created shared memory segment\n");
    ASSERT_NE(data, nullptr);
    EXPECT_TRUE(all_zero(data, 8192));
    EXPECT_NE(owner->segment_id, stale);
    struct shmid_ds ds {};
    EXPECT_NE(shmctl(stale, IPC_STAT, &ds), 0) << "the stale segment is gone";
    shm_free(owner);
}

TEST_F(Shmem, FailedCreationIsReported)
{
    uint32_t key = keys.next();
    SharedMem *owner = shm_new(key, 0, 0); /* no segment can have size 0 */
    captureStdout();
    captureStderr();
    EXPECT_EQ(shm_create(owner), nullptr);
    std::string out = capturedStdout();
    std::string errs = capturedStderr();
    // The expected text shows the key as a signed int, so a large key appears negative.
    EXPECT_EQ(out, "shmget(" + std::to_string(static_cast<int>(key)) + ",0) fails\n");
    EXPECT_EQ(errs.rfind("shmget: ", 0), 0u) << errs;
    EXPECT_EQ(owner->owner, 0);
    shm_free(owner);
    EXPECT_FALSE(segment_exists(key));
}

TEST_F(Shmem, HandleWithoutMagicIsFatal)
{
    vrltest::TempRoot root;
    // Built without shm_new, so the magic value is not set, while key and size are plausible.
    SharedMem bogus{};
    bogus.key = keys.next();
    bogus.size = 64;
    EXPECT_DEATH(shm_attach(&bogus), "magic_key == SHMEM_MAGIC_KEY");
    EXPECT_DEATH(shm_create(&bogus), "magic_key == SHMEM_MAGIC_KEY");
    // The magic check has to come before any shmget. A segment made in the death test's child
    // would outlive it and show up here.
    EXPECT_FALSE(segment_exists(bogus.key));
}

} // namespace
