/* flarc_fixture.h - a private root, a private current directory and test
 * keys for the archive tests, plus a runner for the flarc program. */
#pragma once

#include "flarc/archive_writer.h"
#include "flarc/keys.h"

#include "corpus.h"
#include "testenv.h"

#include <csignal>
#include <dirent.h>
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace flarctest {

using namespace flarc;

/* Test keys only; the devices' keys are never in the source tree. */
inline const char *const TEST_KEYS[3] = {
    "0123456789abcdef0011223344556677", /* MX40 */
    "fedcba98765432108899aabbccddeeff", /* MX10 */
    "00000001000000020000000300000004", /* MX30 */
};
inline const char *const KEY_VARS[3] = {"FLARC_KEY_MX40", "FLARC_KEY_MX10", "FLARC_KEY_MX30"};

struct RunResult {
    int status;
    std::string out;
    std::string err;
};

class FlarcTest : public testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_NE(getcwd(saved_cwd_, sizeof saved_cwd_), nullptr);
        ASSERT_EQ(chdir(work_.path().c_str()), 0);
        for (int k = 0; k < 3; k++)
            setenv(KEY_VARS[k], TEST_KEYS[k], 1);
        unsetenv("TMPDIR");
    }
    void TearDown() override
    {
        for (const char *var : KEY_VARS)
            unsetenv(var);
        unsetenv("TMPDIR");
        EXPECT_EQ(chdir(saved_cwd_), 0);
    }

    static void key_of(int keytype, uint32_t key[4]) { ASSERT_TRUE(flarc_parse_key(TEST_KEYS[keytype], key)); }

    /* Writes an archive into the current directory. */
    std::string make_archive(const std::string &name, const std::vector<FlarcMember> &members,
                             int keytype = FLARC_KEY_MX40)
    {
        uint32_t key[4];
        key_of(keytype, key);
        std::string err;
        EXPECT_TRUE(flarc_write_archive(name.c_str(), members, key, &err)) << err;
        return name;
    }

    std::string make_stored(const std::string &name, const std::vector<FlarcStored> &stored)
    {
        std::string err;
        EXPECT_TRUE(flarc_write_bytes(name.c_str(), flarc_layout(stored), &err)) << err;
        return name;
    }

    static FlarcStored store(const FlarcMember &m, int keytype = FLARC_KEY_MX40)
    {
        uint32_t key[4];
        key_of(keytype, key);
        FlarcStored s;
        std::string err;
        EXPECT_TRUE(flarc_store_member(m, key, &s, &err)) << err;
        return s;
    }

    /* Names of temporary files left in the current directory. */
    static std::vector<std::string> leftovers()
    {
        std::vector<std::string> names;
        if (DIR *d = opendir(".")) {
            while (dirent *e = readdir(d))
                if (std::string(e->d_name).rfind("tmpfile_", 0) == 0)
                    names.push_back(e->d_name);
            closedir(d);
        }
        return names;
    }

    static std::string contents(const std::string &path) { return vrltest::read_file(path); }
    static std::string str(const Bytes &b) { return std::string(b.begin(), b.end()); }

    /* Runs the flarc program with the arguments; its status and output.
     * max_file_size, when given, limits the size of every file it writes
     * (a write beyond fails as on a full disk). */
    RunResult run_flarc(const std::vector<std::string> &args, rlim_t max_file_size = 0)
    {
        std::string exe = FLARC_EXE;
        std::string out_path = work_.path() + "/.stdout", err_path = work_.path() + "/.stderr";
        pid_t pid = fork();
        if (pid == 0) {
            int o = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            int e = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            dup2(o, 1);
            dup2(e, 2);
            if (max_file_size) {
                signal(SIGXFSZ, SIG_IGN);
                struct rlimit limit = {max_file_size, max_file_size};
                setrlimit(RLIMIT_FSIZE, &limit);
            }
            std::vector<char *> argv{const_cast<char *>(exe.c_str())};
            for (const auto &a : args)
                argv.push_back(const_cast<char *>(a.c_str()));
            argv.push_back(nullptr);
            execv(exe.c_str(), argv.data());
            _exit(127);
        }
        int st = 0;
        waitpid(pid, &st, 0);
        RunResult r{WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st), contents(out_path),
                    contents(err_path)};
        unlink(out_path.c_str());
        unlink(err_path.c_str());
        return r;
    }

    vrltest::TempRoot root_;
    vrltest::TempDir work_;

private:
    char saved_cwd_[4096] = "";
};

} // namespace flarctest
