/*
 * Exercises directory walks that start from a path, a directory or a wildcard pattern. A call to
 * findfirst fills a FindRecord with the first match and findnext refills the same record until it
 * returns nonzero; the open directory lives in the record in between. The fixture lays out four
 * files and two directories, and its walk method collects the names while checking each path.
 * Other tests cover links, length limits, walks ended early and the file size helper.
 */
#include "capture.h"
#include "file/findfile.h"
#include "testenv.h"

#include <gtest/gtest.h>
#include <set>
#include <string>
#include <unistd.h>

using vrltest::captureStderr;
using vrltest::capturedStderr;

namespace {

class FindFileTest : public testing::Test {
protected:
    void SetUp() override
    {
        d = dir.path();
        // Each file contains its own name, so its size is the length of that name, 5 for c.txt.
        for (const char *name : {"a.far", "b.far", "c.txt", "x.far.bak"})
            vrltest::write_file(d + "/" + name, std::string(name));
        vrltest::make_dirs(d + "/sub");
        vrltest::make_dirs(d + "/empty");
    }

    /* Every entry name the walk yields, checking each path on the way. */
    std::set<std::string> walk(const std::string &arg, const std::string &prefix)
    {
        // A set is used because directory order is not fixed, and a failed insert reveals a name
        // that was delivered twice.
        std::set<std::string> names;
        FindRecord r;
        for (int rc = findfirst(arg.c_str(), &r); rc == 0; rc = findnext(&r)) {
            std::string path = r.path;
            EXPECT_EQ(path, prefix + r.entry_name());
            EXPECT_TRUE(names.insert(r.entry_name()).second) << "delivered twice: " << path;
        }
        EXPECT_EQ(r.dir, nullptr) << "the walk closes its directory at the end";
        return names;
    }

    vrltest::TempDir dir;
    std::string d;
};

TEST_F(FindFileTest, WalksWhatTheArgumentNames)
{
    using Names = std::set<std::string>;
    Names all = {".", "..", "a.far", "b.far", "c.txt", "x.far.bak", "sub", "empty"};
    // The prefix is what must stand before the entry name. For a directory it is the directory
    // itself with one slash, given with or without a slash at the end. The missing paths leave it
    // empty, since no entry is ever compared. The pattern ?.* takes two characters at least, so it
    // fits the parent entry but not the single dot.
    struct Case {
        std::string arg;
        std::string prefix;
        Names names;
    } cases[] = {
        {d + "/*.far", d + "/", {"a.far", "b.far"}},
        {d + "/?.*", d + "/", {"..", "a.far", "b.far", "c.txt", "x.far.bak"}}, /* ".." fits "?.*" */
        {d + "/*.zip", d + "/", {}},
        {d, d + "/", all},
        {d + "/", d + "/", all},
        {d + "/c.txt", d + "/", {"c.txt"}},
        {d + "/empty", d + "/empty/", {".", ".."}},
        {d + "/missing", "", {}},
        {d + "/missing/*.far", "", {}},
    };
    for (const Case &c : cases)
        EXPECT_EQ(walk(c.arg, c.prefix), c.names) << c.arg;
}

TEST_F(FindFileTest, PlainFileIsDeliveredOnce)
{
    FindRecord r;
    std::string arg = d + "/c.txt";
    ASSERT_EQ(findfirst(arg.c_str(), &r), 0);
    EXPECT_STREQ(r.path, arg.c_str());
    EXPECT_STREQ(r.entry_name(), "c.txt");
    EXPECT_TRUE(S_ISREG(r.status.st_mode));
    EXPECT_EQ(r.status.st_size, 5);
    EXPECT_EQ(findnext(&r), -1);
}

TEST_F(FindFileTest, PatternAloneWalksWorkingDirectory)
{
    char saved[4096];
    ASSERT_NE(getcwd(saved, sizeof saved), nullptr);
    ASSERT_EQ(chdir((d + "/").c_str()), 0);
    char cwd[4096];
    // The name is read back because getcwd resolves links, and the temporary path may lead through
    // one.
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    std::set<std::string> names = walk("?.far", std::string(cwd) + "/");
    // The old directory is restored before the result is checked. The walk uses checks that do not
    // return early, so control gets here even when one of them fails.
    EXPECT_EQ(chdir(saved), 0);
    EXPECT_EQ(names, (std::set<std::string>{"a.far", "b.far"}));
}

TEST_F(FindFileTest, DanglingLinkIsStillDelivered)
{
    ASSERT_EQ(symlink((d + "/gone").c_str(), (d + "/dangling.far").c_str()), 0);
    FindRecord r;
    bool seen = false;
    for (int rc = findfirst((d + "/*.far").c_str(), &r); rc == 0; rc = findnext(&r)) {
        if (std::string(r.entry_name()) == "dangling.far") {
            seen = true;
            // The target does not exist, so the status describes the link itself.
            EXPECT_TRUE(S_ISLNK(r.status.st_mode));
        }
    }
    EXPECT_TRUE(seen);
}

TEST_F(FindFileTest, OverlongArgumentsAreRefusedQuietly)
{
    // The first pattern is one character over the limit, FIND_PATTERN_MAX letters and a star.
    // Refusal must leave stderr empty and no directory open.
    struct Case {
        std::string arg;
    } cases[] = {
        {d + "/" + std::string(FIND_PATTERN_MAX, 'a') + "*"},
        {d + "/" + std::string(FIND_PATH_MAX, 'a')},
    };
    for (const Case &c : cases) {
        FindRecord r;
        captureStderr();
        EXPECT_EQ(findfirst(c.arg.c_str(), &r), -1) << c.arg.size();
        EXPECT_EQ(capturedStderr(), "");
        EXPECT_EQ(r.dir, nullptr);
    }
    /* The longest pattern still taken. */
    FindRecord r;
    std::string longest = d + "/" + std::string(FIND_PATTERN_MAX - 1, '?') + "*";
    // The result is -1 here as well, because no name is that long. The stored pattern is what
    // shows that the argument was accepted and not refused.
    EXPECT_EQ(findfirst(longest.c_str(), &r), -1);
    EXPECT_EQ(r.pattern, std::string(FIND_PATTERN_MAX - 1, '?') + "*");
}

TEST_F(FindFileTest, EarlyEndClosesDirectory)
{
    FindRecord r;
    ASSERT_EQ(findfirst(d.c_str(), &r), 0);
    ASSERT_NE(r.dir, nullptr);
    findclose(&r);
    EXPECT_EQ(r.dir, nullptr);
    // A closed record may still be asked for more and simply reports the end.
    EXPECT_EQ(findnext(&r), -1);
    /* A record can start a new walk while one is open. */
    ASSERT_EQ(findfirst(d.c_str(), &r), 0);
    ASSERT_EQ(findfirst((d + "/a.*").c_str(), &r), 0);
    EXPECT_STREQ(r.entry_name(), "a.far");
}

TEST_F(FindFileTest, WalkFileSize)
{
    vrltest::write_file(d + "/big", std::string(300, 'z'));
    ASSERT_EQ(symlink((d + "/big").c_str(), (d + "/to-big").c_str()), 0);
    // Links are followed and a pattern gives the size of its match; b?g fits big but not b.far.
    // Failure is 4294967295, the largest 32-bit value, and not 0.
    struct Case {
        std::string path;
        uint64_t size;
    } cases[] = {
        {d + "/big", 300},
        {d + "/to-big", 300},
        {d + "/b?g", 300},
        {d + "/missing", 4294967295u},
        {d + "/empty", 4294967295u}, /* a directory: its "." is no file */
    };
    for (const Case &c : cases)
        EXPECT_EQ(walk_file_size(c.path.c_str()), c.size) << c.path;
}

} // namespace
