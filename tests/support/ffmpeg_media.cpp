/* ffmpeg_media.cpp - programs run without a shell; HDS made by ffmpeg. */
#include "ffmpeg_media.h"

#include "testenv.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <regex>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace vrltest {

namespace {

/* A temporary file for a child's output, removed afterwards. */
struct CaptureFile {
    std::string path;
    int fd;
    CaptureFile()
    {
        path = (fs::temp_directory_path() / "vrlrun.XXXXXX").string();
        fd = mkstemp(path.data());
    }
    ~CaptureFile()
    {
        if (fd >= 0)
            close(fd);
        unlink(path.c_str());
    }
};

std::string attribute(const std::string &text, const std::string &element, const std::string &name)
{
    std::smatch m;
    std::regex re("<" + element + "[^>]*\\s" + name + "=\"([^\"]*)\"");
    return std::regex_search(text, m, re) ? m[1].str() : std::string();
}

} // namespace

RunResult run_capture(const std::vector<std::string> &argv)
{
    RunResult result;
    if (argv.empty())
        return result;
    CaptureFile out, err;
    if (out.fd < 0 || err.fd < 0)
        return result;
    std::vector<char *> args;
    for (const std::string &a : argv)
        args.push_back(const_cast<char *>(a.c_str()));
    args.push_back(nullptr);

    pid_t pid = fork();
    if (pid == 0) {
        int in = open("/dev/null", O_RDONLY);
        dup2(in, 0);
        dup2(out.fd, 1);
        dup2(err.fd, 2);
        execvp(args[0], args.data());
        _exit(127);
    }
    if (pid < 0)
        return result;
    result.status = wait_child(pid);
    result.out = read_file(out.path);
    result.err = read_file(err.path);
    return result;
}

bool have_program(const std::string &name)
{
    const char *path = std::getenv("PATH");
    std::string dirs = path ? path : "/usr/bin:/bin";
    size_t start = 0;
    while (start <= dirs.size()) {
        size_t end = dirs.find(':', start);
        if (end == std::string::npos)
            end = dirs.size();
        std::string candidate = dirs.substr(start, end - start) + "/" + name;
        if (access(candidate.c_str(), X_OK) == 0)
            return true;
        start = end + 1;
    }
    return false;
}

std::string base64_decode(std::string_view text)
{
    static const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    unsigned bits = 0, nbits = 0;
    for (char c : text) {
        size_t v = alphabet.find(c);
        if (v == std::string::npos)
            continue;
        bits = (bits << 6) | unsigned(v);
        nbits += 6;
        if (nbits >= 8) {
            nbits -= 8;
            out.push_back(char((bits >> nbits) & 0xFF));
        }
    }
    return out;
}

bool make_hds(const std::string &dir, const HdsOptions &o, HdsPresentation *hds, std::string *error)
{
    if (!have_program("ffmpeg")) {
        *error = "ffmpeg not found on PATH (scripts/install-deps.sh installs it)";
        return false;
    }
    make_dirs(dir);
    const std::string seconds = std::to_string(o.seconds);
    RunResult r = run_capture({
        "ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error", "-y",
        "-f", "lavfi", "-i", "testsrc2=size=" + o.size + ":rate=" + std::to_string(o.rate),
        "-f", "lavfi", "-i", "sine=frequency=1000:sample_rate=48000",
        "-t", seconds,
        "-c:v", "libx264", "-preset", o.preset, "-b:v", o.video_bitrate, "-g", std::to_string(2 * o.rate),
        "-c:a", "aac", "-b:a", "64k",
        "-f", "hds", "-min_frag_duration", std::to_string(int64_t(o.fragment_ms) * 1000),
        dir + "/",
    });
    if (r.status != 0) {
        *error = "ffmpeg failed (status " + std::to_string(r.status) + "): " + r.err;
        return false;
    }

    hds->dir = dir;
    hds->manifest = read_file(dir + "/index.f4m");
    std::smatch m;
    if (std::regex_search(hds->manifest, m, std::regex("<metadata>([^<]*)</metadata>")))
        hds->metadata = base64_decode(m[1].str());
    hds->bootstrap_path = dir + "/" + attribute(hds->manifest, "bootstrapInfo", "url");

    std::regex fragmentName("stream0Seg1-Frag([0-9]+)");
    std::vector<std::pair<unsigned, std::string>> found;
    for (const auto &entry : fs::directory_iterator(dir)) {
        std::string name = entry.path().filename().string();
        if (std::regex_match(name, m, fragmentName))
            found.emplace_back(unsigned(std::stoul(m[1].str())), entry.path().string());
    }
    std::sort(found.begin(), found.end());
    hds->fragments.clear();
    hds->fragment_numbers.clear();
    for (auto &[n, path] : found) {
        hds->fragment_numbers.push_back(n);
        hds->fragments.push_back(path);
    }
    if (hds->manifest.empty() || hds->metadata.empty() || found.empty()) {
        *error = "ffmpeg wrote no usable HDS presentation in " + dir;
        return false;
    }
    return true;
}

} // namespace vrltest
