/*
 * Fixes the results of wildcard matching, of splitting path text into name and extension, and of
 * asking what kind of object a path leads to. The first two groups work on strings alone, so their
 * paths need not exist. The disk tests build files, directories, links and a FIFO in a temporary
 * directory and put the same questions to each. Cases stand in tables, and a failure prints the
 * input that caused it.
 */
#include "file/filetest.h"
#include "testenv.h"

#include <cstring>
#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

TEST(Wildcard, MatchesWholeNames)
{
    struct Case {
        const char *name;
        const char *pattern;
        int match;
    } cases[] = {
        {"", "", 1},
        {"", "*", 1},
        {"", "?", 0},
        {"abc", "abc", 1},
        {"abc", "ab", 0},        /* the whole name must be used */
        {"ab", "abc", 0},
        {"abc", "Abc", 0},       /* case counts */
        {"abc", "a?c", 1},
        {"ac", "a?c", 0},        /* ? needs exactly one character */
        {"abc", "*", 1},
        {"abc", "a*", 1},
        {"abc", "*c", 1},
        {"abc", "*b", 0},
        {"abc", "a*b*c", 1},     /* stars may match nothing */
        {"abcbc", "a*bc", 1},    /* the first "bc" is not the one */
        {"abcbd", "a*bc", 0},
        {"ab", "a**b", 1},
        {"mississippi", "m*iss*ppi", 1},
        {"mississippi", "m*iss*ppx", 0},
        {"video_1080p.ts", "video_*p.??", 1},
        {"arc.far.bak", "*.far", 0},
    };
    for (const Case &c : cases)
        EXPECT_EQ(wildcard_match(c.name, c.pattern), c.match) << c.name << " ~ " << c.pattern;
}

TEST(Wildcard, CountedTextsStopAtTheirLength)
{
    // The counts cut both texts: 5 of each compares users with user? and ignores what follows.
    // With 4 the name is just user, so the pattern users fails although an s comes next in memory.
    // The last call sees user against u*r.
    const char *path = "users/user";
    EXPECT_EQ(wildcard_match_len(path, 5, "user?/rest", 5), 1);
    EXPECT_EQ(wildcard_match_len(path, 4, "user*", 5), 1);
    EXPECT_EQ(wildcard_match_len(path, 4, "users", 5), 0);
    EXPECT_EQ(wildcard_match_len(path + 6, 4, "u*r/x", 3), 1);
}

TEST(Wildcard, ManyStarsDoNotBacktrackForever)
{
    // No b exists in the first name, so a matcher that retried all earlier stars would go through
    // an enormous number of ways to split the 200 letters. The test then shows up as one that does
    // not finish.
    std::string name(200, 'a');
    EXPECT_EQ(wildcard_match(name.c_str(), "*a*a*a*a*a*a*a*a*a*a*a*a*b"), 0);
    EXPECT_EQ(wildcard_match((name + "b").c_str(), "*a*a*a*a*a*a*a*a*a*a*a*a*b"), 1);
}

TEST(Wildcard, HasWildcard)
{
    // Star and question mark are the two wildcards tested for; square brackets count as plain
    // text.
    struct Case {
        const char *text;
        int has;
    } cases[] = {{"", 0}, {"plain.far", 0}, {"*.far", 1}, {"arc?.far", 1}, {"dir/x*", 1}, {"[a]", 0}};
    for (const Case &c : cases)
        EXPECT_EQ(has_wildcard(c.text), c.has) << c.text;
}

TEST(PathText, NameAndExtensionOffsets)
{
    // Offsets count from the start of the path, and ext points behind the last dot: in
    // dir/sub/file.xml the name starts at 8, the dot is at 12 and ext is 13. No dot gives -1,
    // whereas a dot at the very end gives the text length, an empty extension.
    struct Case {
        const char *path;
        int name;
        int ext;
    } cases[] = {
        {"", 0, -1},
        {"name", 0, -1},
        {"a.txt", 0, 2},
        {"/a", 1, -1},
        {"dir/sub/file.xml", 8, 13},
        {"dir/", 4, -1},
        {"dir.d/file", 6, -1},   /* a dot in a directory is no extension */
        {"dir/x.tar.gz", 4, 10},
        {".hidden", 0, 1},
        {"file.", 0, 5},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(path_name_offset(c.path), c.name) << c.path;
        EXPECT_EQ(path_ext_offset(c.path), c.ext) << c.path;
    }
}

TEST(PathText, SetNameReplacesOnlyTheNamePart)
{
    struct Case {
        const char *path;
        const char *name;
        size_t size;
        const char *result;
        int ok;
    } cases[] = {
        {"dir/old.txt", "new.far", 32, "dir/new.far", 1},
        {"old", "new", 32, "new", 1},
        {"dir/", "x", 32, "dir/x", 1},
        {"/a/b/c", "longer-name", 32, "/a/b/longer-name", 1},
        {"d/x", "abc", 6, "d/abc", 1},  /* exactly fits with its NUL */
        {"d/x", "abcd", 6, "d/x", 0},   /* would not fit: unchanged */
    };
    for (const Case &c : cases) {
        // The buffer is larger than the size passed in the two tight cases, so a limit that was
        // ignored would show as wrong text and not as a write past the array. There d/abc needs 5
        // + 1 = 6 bytes and fits, while d/abcd needs 7.
        char buf[32];
        std::strcpy(buf, c.path);
        EXPECT_EQ(path_set_name(buf, c.size, c.name), c.ok) << c.path;
        EXPECT_STREQ(buf, c.result);
    }
}

TEST(FileTests, KindsOfPath)
{
    vrltest::TempDir dir;
    std::string d = dir.path();
    vrltest::write_file(d + "/file", "12345");
    vrltest::write_file(d + "/empty", "");
    vrltest::make_dirs(d + "/sub");
    ASSERT_EQ(symlink((d + "/file").c_str(), (d + "/to-file").c_str()), 0);
    ASSERT_EQ(symlink((d + "/sub").c_str(), (d + "/to-sub").c_str()), 0);
    ASSERT_EQ(symlink((d + "/gone").c_str(), (d + "/dangling").c_str()), 0);
    // A FIFO exists but is neither file nor directory. Opening one to read can block until a
    // writer comes, so a test that opened it might hang here.
    ASSERT_EQ(mkfifo((d + "/fifo").c_str(), 0600), 0);

    // Links are followed: to-file reports the 5 bytes of its target and to-sub is a directory. A
    // size of 0 stands for an empty file as well as for anything that is no regular file.
    struct Case {
        const char *name;
        int regular, file_or_link, directory;
        uint64_t size;
    } cases[] = {
        {"/file", 1, 1, 0, 5},
        {"/empty", 1, 1, 0, 0},
        {"/sub", 0, 0, 1, 0},
        {"/to-file", 1, 1, 0, 5},
        {"/to-sub", 0, 0, 1, 0},
        {"/dangling", 0, 0, 0, 0},
        {"/fifo", 0, 0, 0, 0},
        {"/missing", 0, 0, 0, 0},
    };
    for (const Case &c : cases) {
        std::string p = d + c.name;
        EXPECT_EQ(is_regular_file(p.c_str()), c.regular) << c.name;
        EXPECT_EQ(is_file_or_link(p.c_str()), c.file_or_link) << c.name;
        EXPECT_EQ(is_directory(p.c_str()), c.directory) << c.name;
        EXPECT_EQ(regular_file_size(p.c_str()), c.size) << c.name;
    }
}

TEST(FileTests, OpenRegularFileRefusesOtherObjects)
{
    vrltest::TempDir dir;
    std::string file = dir.path() + "/f.txt";
    vrltest::write_file(file, "data");
    struct Case {
        std::string path;
        // A plain fopen for reading succeeds on /dev/null, so the refusal has to come from a look
        // at the type of the object.
        bool opens;
    } cases[] = {{file, true}, {dir.path(), false}, {"/dev/null", false}, {dir.path() + "/none", false}};
    for (const Case &c : cases) {
        FILE *f = open_regular_file(c.path.c_str(), "r");
        EXPECT_EQ(f != nullptr, c.opens) << c.path;
        if (f)
            std::fclose(f);
    }
}

} // namespace
