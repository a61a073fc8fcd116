/*
 * Checks what the report, hexdump, assertion, timestamp and stack trace functions write to stdout,
 * stderr and files. The report level and the two file settings are global to the process, so the
 * fixture restores them after a test. Output is checked by starting a capture, making the calls
 * and then fetching the text, in that order.
 */
#include "capture.h"
#include "debug/print.h"
#include "path/paths.h"
#include "testenv.h"

#include <gtest/gtest.h>
#include <regex>

using vrltest::captureStderr;
using vrltest::captureStdout;
using vrltest::capturedStderr;
using vrltest::capturedStdout;

namespace {

class PrintTest : public testing::Test {
protected:
    void SetUp() override { set_report_level(2); }
    void TearDown() override
    {
        set_report_level(2);
        set_report_logfile(nullptr);
        set_assert_file(nullptr);
    }
    vrltest::TempRoot root;
};

void report_all()
{
    report1("one\n");
    report2("two\n");
    report3("three\n");
    report4("four\n");
}

TEST_F(PrintTest, LevelFiltersStdoutButLogGetsEverything)
{
    struct Case {
        int level;
        const char *stdout_text;
    } cases[] = {
        {0, ""},
        {2, "one\ntwo\n"},
        {4, "one\ntwo\nthree\nfour\n"},
    };
    for (const Case &c : cases) {
        std::string log = root.file("/log.txt");
        // The cases share one path, so the old log is removed to leave only this case's lines.
        vrltest::remove_tree(log);
        set_report_logfile(log.c_str());
        set_report_level(c.level);
        captureStdout();
        captureStderr();
        report_all();
        // Errors ignore the level: even at 0 the line reaches stderr, and the log as well.
        err("bad %d\n", 7);
        report_log("quiet\n");
        EXPECT_EQ(capturedStdout(), c.stdout_text) << "level " << c.level;
        EXPECT_EQ(capturedStderr(), "bad 7\n");
        EXPECT_EQ(vrltest::read_file(log), "one\ntwo\nthree\nfour\nbad 7\nquiet\n");
    }
}

TEST_F(PrintTest, UnopenableLogLosesReportQuietly)
{
    set_report_logfile("/nonexistent-dir/x/log");
    captureStdout();
    report1("still printed\n");
    EXPECT_EQ(capturedStdout(), "still printed\n");
}

TEST_F(PrintTest, HexdumpRowsAndTail)
{
    unsigned char bytes[20];
    for (int i = 0; i < 20; i++)
        bytes[i] = static_cast<unsigned char>(0x41 + i);
    // A byte that cannot be printed shows as a dot in the text column.
    bytes[1] = 0x00;
    captureStdout();
    // Twenty bytes make a full row of 16 and a tail of 4. The row offset is decimal, hence 0016.
    hexdump(bytes, sizeof bytes);
    EXPECT_EQ(capturedStdout(), "\n0000: 41 00 43 44 45 46 47 48 49 4a 4b 4c 4d 4e 4f 50     A.CDEFGHIJKLMNOP"
                                   "\n0016: 51 52 53 54     QRST\n");
}

TEST_F(PrintTest, AssertionCheckRecordsTwoLinesAndContinues)
{
    int x = 1;
    EXPECT_EQ(ASSERT_CHECK(x == 2), 0);
    EXPECT_EQ(ASSERT_CHECK(x == 1), 1);
    // Only the failed check may leave a record; the pattern spans the whole file.
    std::string rec = vrltest::read_file(vrl_path(PATH_ASSERTS));
    std::regex shape(R"(^\d{4} [A-Z][a-z]{2} \d{1,2} \d\d:\d\d:\d\d ASSERTION FAILED .*test_print\.cpp:\d+: ppid:\d+\nx == 2\n$)");
    EXPECT_TRUE(std::regex_match(rec, shape)) << rec;
}

TEST_F(PrintTest, AssertionFailedRecordsThenAborts)
{
    std::string file = root.file("/asserts.txt");
    set_assert_file(file.c_str());
    // The death happens in a child process, so the record must be in the file before the abort.
    EXPECT_DEATH(ASSERT_FAIL("shmat fails"), "shmat fails");
    std::string rec = vrltest::read_file(file);
    EXPECT_NE(rec.find("ASSERTION FAILED"), std::string::npos);
    EXPECT_NE(rec.find("\n\"shmat fails\" == NULL\n"), std::string::npos) << rec;
}

TEST_F(PrintTest, TimestampShape)
{
    // Twenty characters and the terminator; a one-digit day is padded with a blank.
    char ts[21];
    get_timestamp(ts);
    EXPECT_TRUE(std::regex_match(ts, std::regex(R"(\d{4} [A-Z][a-z]{2} [ \d]\d \d\d:\d\d:\d\d)"))) << ts;
}

TEST_F(PrintTest, StacktraceHasHeaderAndFrames)
{
    captureStdout();
    print_stacktrace();
    std::string out = capturedStdout();
    ASSERT_EQ(out.rfind("Stacktrace:\n", 0), 0u);
    EXPECT_GT(std::count(out.begin(), out.end(), '\n'), 2);
}

} // namespace
