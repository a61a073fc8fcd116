/* ottstatus - a compact table of an engine's status documents.
 *
 * Usage: ottstatus [--watch] [--note TEXT] <engine-no>
 *
 * Reads every channel's status document of the engine (under the document
 * lock, so never a half-written one) and prints one line per channel and one
 * per profile: bit rate, download rate, headroom, sequence, sequence age and
 * errors. With --watch the table is redrawn whenever a round has ended,
 * until interrupted. A note is printed under every table (the demo puts
 * the dashboard's address there, which a redraw would otherwise wipe). */
#include "clib/analysis_doc.h"
#include "clib/xmldoc.h"
#include "debug/print.h"
#include "engine/engine_paths.h"
#include "testbed/testbed_paths.h"

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace ottstatus {

namespace {

volatile sig_atomic_t stopping = 0;
void onSignal(int) { stopping = 1; }

std::string childText(XMLNODE *e, const char *name)
{
    char buf[1024] = "";
    XMLNODE *child = XMLDOC_FindElement(nullptr, e, name);
    if (child)
        XMLDOC_GetElementText(child, buf, sizeof buf);
    return buf;
}

long num(XMLNODE *e, const char *name) { return std::strtol(childText(e, name).c_str(), nullptr, 10); }

struct Channel {
    int id = 0;
    long roundcount = 0;
    bool active = false;
    std::vector<std::string> lines;
};

std::string kbit(long bps)
{
    char buf[32];
    std::snprintf(buf, sizeof buf, "%ld", bps / 1000);
    return buf;
}

bool readChannel(const std::string &path, int id, Channel &c)
{
    XMLDOC *doc = XMLDOC_New(path.c_str());
    char error[XMLDOC_ERRLEN] = "";
    bool ok = XMLDOC_Open(doc, nullptr, error) != 0;
    if (ok) {
        XMLNODE *root = XMLDOC_GetRoot(doc);
        c.id = id;
        c.roundcount = num(root, "roundcount");
        c.active = childText(root, "active") == "true";
        char line[512];
        std::string alarm = childText(root, "alarmtxt");
        std::snprintf(line, sizeof line, "ch %-2d %-24.24s %-5s round %-4ld %3lds  profiles %ld%s%s", id,
                      childText(root, "name").c_str(), childText(root, "type").c_str(), c.roundcount,
                      num(root, "roundTime"), num(root, "profile_count"), alarm.empty() ? "" : "  ERROR: ",
                      alarm.c_str());
        c.lines.emplace_back(line);
        PLIST *profiles = PLIST_New(10);
        XMLDOC_FindElements(doc, nullptr, "/stream/profiles/profile", profiles);
        for (int i = 0; i < PLIST_Num(profiles); i++) {
            auto *p = static_cast<XMLNODE *>(PLIST_Get(profiles, i));
            std::string perr = childText(p, "alarmtxt");
            std::snprintf(line, sizeof line, "  %-2d %-20.20s %7s %8s %5ld%% %9s %4lds %7ld %6.2f %s", i,
                          childText(p, "name").c_str(), kbit(num(p, "bitrate")).c_str(),
                          kbit(num(p, "dlbitrate")).c_str(), num(p, "headroom"), childText(p, "sequence").c_str(),
                          num(p, "sequence_age"), num(p, "size"), std::strtod(childText(p, "chunklength").c_str(), nullptr),
                          perr.c_str());
            c.lines.emplace_back(line);
        }
        PLIST_Free(profiles, 0);
    }
    XMLDOC_Free(doc);
    return ok;
}

std::vector<Channel> readEngine(int engine)
{
    std::vector<Channel> out;
    for (int id = 0; id < 100; id++) {
        std::string path = vrl_pathf(PATH_OTT_STATUS_FMT, engine, id);
        Channel c;
        if (access(path.c_str(), R_OK) == 0 && readChannel(path, id, c))
            out.push_back(std::move(c));
    }
    return out;
}

bool endsWith(const std::string &s, const char *tail)
{
    size_t n = std::strlen(tail);
    return s.size() >= n && s.compare(s.size() - n, n, tail) == 0;
}

/* What the stand-ins did: trmeter verdicts, thumbnails made, jobs waiting. */
std::string handOffSummary(int engine)
{
    int ok = 0, bad = 0;
    if (FILE *f = std::fopen(vrl_path(testbed::PATH_TRMETER_LOG).c_str(), "r")) {
        char line[2048];
        while (std::fgets(line, sizeof line, f))
            (endsWith(line, " ok\n") ? ok : bad)++;
        std::fclose(f);
    }
    int thumbnails = 0, jobs = 0, alarmed = 0;
    std::string dir = vrl_pathf(PATH_OTT_STATE_FMT, engine);
    if (DIR *d = opendir(dir.c_str())) {
        while (dirent *e = readdir(d)) {
            std::string name = e->d_name;
            thumbnails += endsWith(name, ".jpg");
            jobs += endsWith(name, "_analysis.xml");
            /* trmeter's judgement: profiles with a transport indicator in alarm */
            if (name.rfind("analysis_", 0) == 0 && endsWith(name, "_transport.xml"))
                if (auto doc = analysis::read(dir + "/" + name, nullptr))
                    for (const analysis::Profile &p : doc->profiles)
                        alarmed += p.anyAlarm();
        }
        closedir(d);
    }
    char text[256];
    std::snprintf(text, sizeof text,
                  "trmeter: %d chunks clean, %d not clean, %d profiles in alarm   extractor: %d thumbnails, %d jobs "
                  "waiting",
                  ok, bad, alarmed, thumbnails, jobs);
    return text;
}

void print(const std::vector<Channel> &channels, bool clear, int engine, const std::string &note)
{
    if (clear)
        std::printf("\033[H\033[2J");
    std::printf("  #  profile              kbit/s  dl kbit/s  head  sequence   age    bytes  chunk  error\n");
    for (const Channel &c : channels)
        for (const std::string &l : c.lines)
            std::printf("%s\n", l.c_str());
    if (channels.empty())
        std::printf("(no status documents yet)\n");
    std::printf("\n%s\n", handOffSummary(engine).c_str());
    if (!note.empty())
        std::printf("%s\n", note.c_str());
    std::fflush(stdout);
}

/* A round has ended when a channel's round count moved and no channel is busy. */
long roundsSeen(const std::vector<Channel> &channels)
{
    long sum = 0;
    for (const Channel &c : channels)
        sum += c.roundcount * 2 + (c.active ? 1 : 0);
    return sum;
}

} // namespace

} // namespace ottstatus

int main(int argc, char **argv)
{
    using namespace ottstatus;
    bool watch = false;
    int engine = 0;
    std::string note;
    for (int i = 1; i < argc; i++) {
        if (std::strcmp(argv[i], "--watch") == 0)
            watch = true;
        else if (std::strcmp(argv[i], "--note") == 0 && i + 1 < argc)
            note = argv[++i];
        else
            engine = std::atoi(argv[i]);
    }
    if (engine <= 0) {
        std::fprintf(stderr, "Usage: %s [--watch] [--note TEXT] <engine-no>\n", argv[0]);
        return 2;
    }
    set_report_level(0);
    if (!watch) {
        print(readEngine(engine), false, engine, note);
        return 0;
    }
    std::signal(SIGINT, onSignal);
    std::signal(SIGTERM, onSignal);
    long shown = -1;
    while (!stopping) {
        std::vector<Channel> channels = readEngine(engine);
        bool busy = false;
        for (const Channel &c : channels)
            busy = busy || c.active;
        long seen = roundsSeen(channels);
        if (!busy && seen != shown) {
            print(channels, true, engine, note);
            shown = seen;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
    }
    return 0;
}
