/* extractor - stand-in for the device's thumbnail extractor.
 *
 * Usage: extractor [--once] [--interval <ms>] <engine-no>
 *
 * Works through the analysis jobs an engine hands over in its state
 * directory: the thumbs index lists one thumbs document per channel, each
 * thumbs document lists the job file of each profile whose chunks are handed
 * on. For every job that exists it reads the handed-over chunk's path, makes
 * a small JPEG thumbnail from its first picture with ffmpeg (beside the
 * chunk, its extension replaced by ".jpg") and deletes the job, which tells
 * the engine it may hand over the next chunk. Without --once it polls until
 * killed. One line per job on standard output:
 *
 *     job <job path>: seq <sequence> <chunk path> -> <thumbnail path> ok|failed
 *
 * (the sequence is the live chunk's sequence number, or "vod <n>" with the
 * VOD chunk number). */
#include "clib/xmldoc.h"
#include "debug/print.h"
#include "engine/engine_paths.h"

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

extern char **environ;

namespace extractor {

namespace {

volatile sig_atomic_t stopping = 0;

void onSignal(int) { stopping = 1; }

/* The texts of the elements at path in an XML file; empty when unreadable. */
std::vector<std::string> elementTexts(const std::string &file, const char *path)
{
    std::vector<std::string> texts;
    if (access(file.c_str(), R_OK) != 0)
        return texts;
    XMLDOC *doc = XMLDOC_New(file.c_str());
    char error[XMLDOC_ERRLEN] = "";
    if (XMLDOC_Open(doc, nullptr, error)) {
        PLIST *list = PLIST_New(10);
        XMLDOC_FindElements(doc, nullptr, path, list);
        for (int i = 0; i < PLIST_Num(list); i++) {
            char text[1024] = "";
            XMLDOC_GetElementText(static_cast<XMLNODE *>(PLIST_Get(list, i)), text, sizeof text);
            texts.emplace_back(text);
        }
        PLIST_Free(list, 0);
    }
    XMLDOC_Free(doc);
    return texts;
}

bool makeThumbnail(const std::string &chunk, const std::string &jpeg)
{
    std::vector<std::string> argv = {"ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error", "-y",
                                     "-i", chunk, "-frames:v", "1", "-vf", "scale=160:-2", jpeg};
    std::vector<char *> args;
    for (std::string &a : argv)
        args.push_back(a.data());
    args.push_back(nullptr);
    pid_t pid;
    if (posix_spawnp(&pid, "ffmpeg", nullptr, nullptr, args.data(), environ) != 0)
        return false;
    int status = 0;
    if (waitpid(pid, &status, 0) < 0)
        return false;
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

std::string thumbnailPath(const std::string &chunk)
{
    size_t slash = chunk.rfind('/');
    size_t dot = chunk.rfind('.');
    if (dot == std::string::npos || (slash != std::string::npos && dot < slash))
        return chunk + ".jpg";
    return chunk.substr(0, dot) + ".jpg";
}

void takeJob(const std::string &job)
{
    std::vector<std::string> chunk = elementTexts(job, "/analysis/path");
    std::vector<std::string> type = elementTexts(job, "/analysis/profile_streamtype");
    bool live = !type.empty() && type[0] == "Live";
    std::vector<std::string> seq = elementTexts(job, live ? "/analysis/profile_sequence" : "/analysis/profile_chunknr");
    std::string where = (live ? "seq " : "vod ") + (seq.empty() ? std::string("?") : seq[0]);
    std::string jpeg;
    bool ok = false;
    if (!chunk.empty()) {
        jpeg = thumbnailPath(chunk[0]);
        ok = makeThumbnail(chunk[0], jpeg);
    }
    std::printf("job %s: %s %s -> %s %s\n", job.c_str(), where.c_str(), chunk.empty() ? "?" : chunk[0].c_str(), jpeg.c_str(),
                ok ? "ok" : "failed");
    std::fflush(stdout);
    unlink(job.c_str());
}

/* One pass over every job the engine has handed over. */
void pass(int engine)
{
    std::string index = vrl_pathf(PATH_OTT_THUMBS_INDEX_FMT, engine);
    for (const std::string &thumbs : elementTexts(index, "/channels/path"))
        for (const std::string &job : elementTexts(thumbs, "/thumbs/path"))
            if (access(job.c_str(), F_OK) == 0)
                takeJob(job);
}

} // namespace

} // namespace extractor

int main(int argc, char **argv)
{
    using namespace extractor;
    bool once = false;
    int interval = 200;
    int engine = 0;
    for (int i = 1; i < argc; i++) {
        if (std::strcmp(argv[i], "--once") == 0)
            once = true;
        else if (std::strcmp(argv[i], "--interval") == 0 && i + 1 < argc)
            interval = std::atoi(argv[++i]);
        else
            engine = std::atoi(argv[i]);
    }
    if (engine <= 0) {
        std::fprintf(stderr, "Usage: %s [--once] [--interval <ms>] <engine-no>\n", argv[0]);
        return 2;
    }
    set_report_level(0);
    std::signal(SIGTERM, onSignal);
    std::signal(SIGINT, onSignal);
    do {
        pass(engine);
        if (!once)
            std::this_thread::sleep_for(std::chrono::milliseconds(interval));
    } while (!once && !stopping);
    return 0;
}
