#include "capture.h"
#include "flarc/flashimage.h"

#include "flarc_fixture.h"
#include "flarc/flarc_paths.h"

using namespace flarc;
using namespace flarctest;
using testing::HasSubstr;
using vrltest::captureStderr;
using vrltest::captureStdout;
using vrltest::capturedStderr;
using vrltest::capturedStdout;

namespace {

class FlashImageTest : public FlarcTest {
protected:
    void SetUp() override
    {
        FlarcTest::SetUp();
        mkdir("work", 0700);
        setenv("TMPDIR", (work_.path() + "/work").c_str(), 1);
    }
};

TEST_F(FlashImageTest, MembersAtTheWindowEdge)
{
    /* Window 0x1000..0x1100: "fits" ends exactly at its end, "over" one
     * byte later, "below" starts before it; "late" overlaps "first". */
    make_archive("img.far", {
                                {"first", "", Bytes(0x20, 0x11), true, true, 0x1000, 0x40},
                                {"fits", "", Bytes(0x10, 0x22), false, true, 0x10F0, 0x10},
                                {"over", "", Bytes(0x11, 0x33), true, false, 0x10F0, 0x20},
                                {"below", "", Bytes(4, 0x44), false, false, 0x0FFF, 4},
                                {"late", "", Bytes(8, 0x55), false, false, 0x1018, 8},
                            });
    RunResult r = run_flarc({"-b", "img.far", "0x1000", "256", "flash.bin"});
    ASSERT_EQ(r.status, 0) << r.err;

    Bytes expected(0x100, 0xFF);
    std::fill(expected.begin(), expected.begin() + 0x20, 0x11);
    std::fill(expected.begin() + 0x18, expected.begin() + 0x20, 0x55);
    std::fill(expected.begin() + 0xF0, expected.end(), 0x22);
    EXPECT_TRUE(contents("flash.bin") == str(expected));

    EXPECT_THAT(r.out, HasSubstr("Saves content of archive to binary file, filling in with archive files\n"
                                 "Flash begin is 0x001000, size is 256 bytes (0x000100)\n"));
    EXPECT_THAT(r.out, HasSubstr("Binary will contain fits at 0x0010f0 (len=0x000010)\n"));
    EXPECT_THAT(r.out, HasSubstr("Warning: archive file over not inside flash - will not be written to binary file\n"));
    EXPECT_THAT(r.out, HasSubstr("Warning: archive file below not inside flash"));
    EXPECT_THAT(r.out, HasSubstr("flash.bin written OK\n"));
    /* Extracted members stay in the work directory. */
    EXPECT_EQ(contents("work/fits"), std::string(0x10, 0x22));
    EXPECT_FALSE(vrltest::file_exists("work/over"));
    EXPECT_TRUE(leftovers().empty());
}

TEST_F(FlashImageTest, HexAndDecimalWindowsAgree)
{
    make_archive("img.far", {{"blob", "", random_bytes(300, 3), true, false, 0x10010, 300}});
    RunResult hex = run_flarc({"-b", "img.far", "0x10000", "0X200", "hex.bin"});
    RunResult dec = run_flarc({"-b", "img.far", "65536", "512", "dec.bin"});
    ASSERT_EQ(hex.status, 0) << hex.err;
    ASSERT_EQ(dec.status, 0) << dec.err;
    EXPECT_EQ(contents("hex.bin").size(), 512u);
    EXPECT_TRUE(contents("hex.bin") == contents("dec.bin"));
    EXPECT_TRUE(contents("hex.bin").substr(0x10, 300) == str(random_bytes(300, 3)));
}

TEST_F(FlashImageTest, EmptyWindowIsErased)
{
    make_archive("img.far", {{"far", "", Bytes(16, 0), false, false, 0x8000, 16}});
    captureStdout();
    EXPECT_EQ(write_flash_image("img.far", "empty.bin", 0, 1000, FLARC_KEY_MX40), 0);
    EXPECT_THAT(capturedStdout(), HasSubstr("Warning: archive file far not inside flash"));
    EXPECT_TRUE(contents("empty.bin") == std::string(1000, '\xFF'));
}

TEST_F(FlashImageTest, EmptyTmpdirUsesTheFixedWorkDirectory)
{
    setenv("TMPDIR", "", 1);
    EXPECT_EQ(flarc_work_dir(), vrl_path(PATH_FLARC_WORK_DIR));
    make_archive("img.far", {{"part", "", Bytes(4, 9), false, false, 0, 4}});
    captureStdout();
    EXPECT_EQ(write_flash_image("img.far", "out.bin", 0, 4, FLARC_KEY_MX40), 0);
    capturedStdout();
    EXPECT_EQ(contents(vrl_path(PATH_FLARC_WORK_DIR) + "/part"), std::string(4, 9));
}

TEST_F(FlashImageTest, FailingMemberWritesNoImage)
{
    unsetenv("FLARC_KEY_MX30");
    make_archive("img.far",
                 {{"ok", "", Bytes(4, 1), false, false, 0, 4}, {"locked", "", Bytes(8, 2), false, true, 4, 8}},
                 FLARC_KEY_MX30);
    RunResult r = run_flarc({"-b", "img.far", "0", "16", "never.bin", "-k30"});
    EXPECT_EQ(r.status, 255);
    EXPECT_THAT(r.err, HasSubstr("No key for model MX30"));
    EXPECT_FALSE(vrltest::file_exists("never.bin"));

    captureStderr();
    captureStdout();
    EXPECT_EQ(write_flash_image("missing.far", "never.bin", 0, 16, 0), -1);
    capturedStdout();
    EXPECT_EQ(capturedStderr(), "Could not open archive\n");
    EXPECT_FALSE(vrltest::file_exists("never.bin"));
}

/* Every way the image or a member in it can fail ends the command with
 * its message, and no image file is left behind. */
TEST_F(FlashImageTest, FailuresWriteNoImage)
{
    make_archive("img.far", {{"part", "", Bytes(16, 7), true, false, 0x10, 16}});
    make_archive("null.far", {{"null", "", Bytes(16, 7), false, false, 0x10, 16}});
    vrltest::write_file("plainfile", "a regular file, no directory");
    const std::string long_dir = work_.path() + "/" + std::string(99, 'w');
    mkdir(long_dir.c_str(), 0700);
    struct Case {
        const char *what;
        std::vector<std::string> args;
        const char *tmpdir; /* nullptr: the fixture's work directory */
        rlim_t max_file_size;
        std::string message;
        const char *output; /* must not exist afterwards, or nullptr */
    } cases[] = {
        {"output under a regular file", {"-b", "img.far", "0", "256", "plainfile/flash.bin"}, nullptr, 0,
         "Cannot create file plainfile/flash.bin\n", nullptr},
        {"device without space", {"-b", "img.far", "0", "256", "/dev/full"}, nullptr, 0,
         "Wrong number of bytes written to /dev/full\n", nullptr},
        {"disk full part-way", {"-b", "img.far", "0", "8192", "flash.bin"}, nullptr, 4096,
         "Wrong number of bytes written to flash.bin\n", "flash.bin"},
        {"member reads back short", {"-b", "null.far", "0", "256", "flash.bin"}, "/dev", 0,
         "Wrong bytes written to binary!\n", "flash.bin"},
        {"member path too long", {"-b", "img.far", "0", "256", "flash.bin"}, long_dir.c_str(), 0,
         "Can't extract part: output path " + long_dir + "/part is longer than 99 characters\n", "flash.bin"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        if (c.tmpdir)
            setenv("TMPDIR", c.tmpdir, 1);
        RunResult r = run_flarc(c.args, c.max_file_size);
        setenv("TMPDIR", (work_.path() + "/work").c_str(), 1);
        EXPECT_EQ(r.status, 255);
        EXPECT_EQ(r.err, c.message);
        EXPECT_EQ(r.out.find("written OK"), std::string::npos);
        if (c.output) {
            EXPECT_FALSE(vrltest::file_exists(c.output));
        }
        EXPECT_EQ(contents("plainfile"), "a regular file, no directory");
        EXPECT_TRUE(leftovers().empty());
    }
}

/* An image that cannot be held in memory is refused before anything is
 * read or written. */
TEST_F(FlashImageTest, ImageTooLargeForMemory)
{
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "an address-space limit does not mix with sanitizer shadow memory";
#else
    make_archive("img.far", {{"part", "", Bytes(16, 7), false, false, 0, 16}});
    const std::string err_path = work_.path() + "/alloc.err";
    pid_t pid = vrltest::spawn([&] {
        struct rlimit limit = {rlim_t(1) << 30, rlim_t(1) << 30};
        if (setrlimit(RLIMIT_AS, &limit) != 0 || !freopen(err_path.c_str(), "w", stderr))
            return 2;
        int result = write_flash_image("img.far", "huge.bin", 0, 0xF0000000u, FLARC_KEY_MX40);
        fflush(stderr);
        return result == -1 ? 0 : 1;
    });
    EXPECT_EQ(vrltest::wait_child(pid), 0);
    EXPECT_EQ(contents(err_path), "Cannot alloc -268435456 bytes\n");
    EXPECT_FALSE(vrltest::file_exists("huge.bin"));
#endif
}

} // namespace
