#include "engine/engine_paths.h"
#include "testbed/testbed_paths.h"
#include "testenv.h"

#include <gtest/gtest.h>
#include <unistd.h>

namespace {

std::string packets(int n, int sync_at_bad = -1)
{
    std::string ts;
    for (int i = 0; i < n; i++) {
        std::string p(188, '\xff');
        p[0] = i == sync_at_bad ? '\x00' : '\x47';
        ts += p;
    }
    return ts;
}

int runTrmeter(const std::string &chunk)
{
    pid_t pid = vrltest::spawn([&] {
        execl(TRMETER_BIN, "trmeter", chunk.c_str(), static_cast<char *>(nullptr));
        return 127;
    });
    return vrltest::wait_child(pid);
}

TEST(Trmeter, JudgesTheChunkAndLogsEachRun)
{
    vrltest::TempRoot root;
    vrltest::make_dirs(vrl_path(PATH_VAR_DIR));
    struct Case {
        const char *name;
        std::string content;
        int status;
        const char *log_tail;
    } cases[] = {
        {"three.ts", packets(3), 0, "packets=3 ok"},
        {"badsync.ts", packets(4, 2), 1, "packets=2 bad: no sync byte at offset 376"},
        {"short.ts", packets(2) + std::string("\x47\x00", 2), 1, "packets=2 bad: truncated packet at offset 376"},
        {"empty.ts", "", 1, "packets=0 bad: empty"},
    };
    std::string expected_log;
    for (const Case &c : cases) {
        std::string chunk = root.file(std::string("/chunks/") + c.name);
        vrltest::write_file(chunk, c.content);
        EXPECT_EQ(runTrmeter(chunk), c.status) << c.name;
        expected_log += chunk + " " + c.log_tail + "\n";
    }
    std::string missing = root.path() + "/chunks/none.ts";
    EXPECT_EQ(runTrmeter(missing), 1);
    expected_log += missing + " packets=0 bad: cannot open\n";
    EXPECT_EQ(vrltest::read_file(vrl_path(testbed::PATH_TRMETER_LOG)), expected_log);
}

} // namespace
