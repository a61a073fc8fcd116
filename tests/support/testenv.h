/* testenv.h - shared helpers for the test suite.
 *
 * TempRoot gives each test a private VRL_ROOT directory so no test touches
 * the device's real paths and tests can run in parallel. */
#pragma once

#include <functional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace vrltest {

/* A fresh directory (with its tmp/) set as VRL_ROOT for the lifetime of the object;
 * the previous VRL_ROOT is restored and the directory removed after. */
class TempRoot {
public:
    TempRoot();
    ~TempRoot();
    TempRoot(const TempRoot &) = delete;
    TempRoot &operator=(const TempRoot &) = delete;

    const std::string &path() const { return path_; }
    /* path() + rel, creating the parent directories of the result. */
    std::string file(const std::string &rel) const;

private:
    std::string path_;
    std::string saved_;
    bool had_saved_ = false;
};

/* A fresh temporary directory, removed on destruction. */
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;
    const std::string &path() const { return path_; }

private:
    std::string path_;
};

std::string read_file(const std::string &path);
void write_file(const std::string &path, const std::string &content);
bool file_exists(const std::string &path);
void make_dirs(const std::string &path);
void remove_tree(const std::string &path);

/* Runs fn in a forked child that exits with fn's result. */
pid_t spawn(const std::function<int()> &fn);
/* Waits for the child; its exit status, or 128 + signal. */
int wait_child(pid_t pid);
/* Runs argv[0] (a path) with its arguments, no shell: what it wrote to its
 * standard output; *status gets wait_child's answer (-1 when not started). */
std::string capture_stdout(const std::vector<std::string> &argv, int *status = nullptr);

/* Where the build tree and source tree are (overridable by environment). */
std::string binary_dir();
std::string source_dir();

} // namespace vrltest
