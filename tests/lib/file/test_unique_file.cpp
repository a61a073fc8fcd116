#include "file/unique_file.h"
#include "testenv.h"

#include <cerrno>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <string>
#include <utility>

namespace {

bool fdOpen(int fd)
{
    return fcntl(fd, F_GETFD) != -1 || errno != EBADF;
}

/* Dropping the handle, by any of the ways a function lets go of it, flushes
 * what was written and gives the descriptor back. */
TEST(UniqueFile, ClosesAndFlushesOnEveryWayOut)
{
    vrltest::TempDir dir;
    const std::string path = dir.path() + "/out.txt";
    enum class Drop { ScopeEnd, Reset, MovedAway };
    for (Drop how : {Drop::ScopeEnd, Drop::Reset, Drop::MovedAway}) {
        SCOPED_TRACE(static_cast<int>(how));
        int fd = -1;
        {
            UniqueFile f(std::fopen(path.c_str(), "w"));
            ASSERT_TRUE(f);
            fd = fileno(f.get());
            std::fputs("kept", f.get());
            if (how == Drop::Reset)
                f.reset();
            if (how == Drop::MovedAway) {
                UniqueFile other = std::move(f);
                EXPECT_FALSE(f);
            }
            if (how != Drop::ScopeEnd) {
                EXPECT_FALSE(fdOpen(fd));
            }
        }
        EXPECT_FALSE(fdOpen(fd));
        EXPECT_EQ(vrltest::read_file(path), "kept");
    }
}

TEST(UniqueFile, FailedOpenAndReleasedStreamAreNotClosed)
{
    UniqueFile missing(std::fopen("/nonexistent-dir/none", "r"));
    EXPECT_FALSE(missing);
    missing.reset(); /* dropping a null handle is harmless */

    vrltest::TempDir dir;
    UniqueFile f(std::fopen((dir.path() + "/x").c_str(), "w"));
    ASSERT_TRUE(f);
    FILE *raw = f.release();
    int fd = fileno(raw);
    EXPECT_TRUE(fdOpen(fd)); /* the caller now closes it and sees the result */
    EXPECT_EQ(std::fclose(raw), 0);
}

} // namespace
