/* testenv.cpp - shared helpers for the test suite. */
#include "testenv.h"

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <sys/wait.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace vrltest {

namespace {

std::string make_temp_dir()
{
    std::string tmpl = (fs::temp_directory_path() / "vrltest.XXXXXX").string();
    if (!mkdtemp(tmpl.data()))
        throw std::runtime_error("mkdtemp failed");
    return tmpl;
}

std::string env_or(const char *name, const char *fallback)
{
    const char *v = std::getenv(name);
    return v ? v : fallback;
}

} // namespace

TempRoot::TempRoot() : path_(make_temp_dir())
{
    if (const char *old = std::getenv("VRL_ROOT")) {
        saved_ = old;
        had_saved_ = true;
    }
    setenv("VRL_ROOT", path_.c_str(), 1);
    make_dirs(path_ + "/tmp"); /* always there on a real machine */
}

TempRoot::~TempRoot()
{
    if (had_saved_)
        setenv("VRL_ROOT", saved_.c_str(), 1);
    else
        unsetenv("VRL_ROOT");
    remove_tree(path_);
}

std::string TempRoot::file(const std::string &rel) const
{
    std::string p = path_ + rel;
    make_dirs(fs::path(p).parent_path().string());
    return p;
}

TempDir::TempDir() : path_(make_temp_dir()) {}
TempDir::~TempDir() { remove_tree(path_); }

std::string read_file(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

void write_file(const std::string &path, const std::string &content)
{
    make_dirs(fs::path(path).parent_path().string());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
}

bool file_exists(const std::string &path)
{
    std::error_code ec;
    return fs::exists(path, ec);
}

void make_dirs(const std::string &path)
{
    std::error_code ec;
    if (!path.empty())
        fs::create_directories(path, ec);
}

void remove_tree(const std::string &path)
{
    std::error_code ec;
    fs::remove_all(path, ec);
}

pid_t spawn(const std::function<int()> &fn)
{
    pid_t pid = fork();
    if (pid == 0)
        _exit(fn());
    return pid;
}

int wait_child(pid_t pid)
{
    int status = 0;
    if (waitpid(pid, &status, 0) < 0)
        return -1;
    if (WIFEXITED(status))
        return WEXITSTATUS(status);
    if (WIFSIGNALED(status))
        return 128 + WTERMSIG(status);
    return -1;
}

std::string capture_stdout(const std::vector<std::string> &argv, int *status)
{
    if (status)
        *status = -1;
    std::vector<char *> cargv;
    for (const std::string &a : argv)
        cargv.push_back(const_cast<char *>(a.c_str()));
    cargv.push_back(nullptr);
    int fds[2];
    if (argv.empty() || pipe(fds) != 0)
        return {};
    pid_t pid = fork();
    if (pid == 0) {
        dup2(fds[1], STDOUT_FILENO);
        close(fds[0]);
        close(fds[1]);
        execv(cargv[0], cargv.data());
        _exit(127);
    }
    close(fds[1]);
    std::string out;
    char buf[4096];
    ssize_t n;
    while (pid > 0 && ((n = read(fds[0], buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR)))
        if (n > 0)
            out.append(buf, static_cast<size_t>(n));
    close(fds[0]);
    if (pid > 0) {
        int st = wait_child(pid);
        if (status)
            *status = st;
    }
    return out;
}

std::string binary_dir() { return env_or("VRL_TEST_BINARY_DIR", VRL_TEST_BINARY_DIR_DEFAULT); }
std::string source_dir() { return env_or("VRL_TEST_SOURCE_DIR", VRL_TEST_SOURCE_DIR_DEFAULT); }

} // namespace vrltest
