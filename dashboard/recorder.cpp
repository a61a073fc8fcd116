/* recorder - keeps the history of what the engines report.
 *
 *   recorder [--retention-days N] [--max-mb N] [--scan-seconds N]
 *
 * Started by the device beside the engines. Watches the engines' state
 * directories (inotify) and, for each status document rewritten, records
 * alarm raises and clears and, once per round, the profiles' figures in
 * the history database /var/opt/vrl/history.db (under VRL_ROOT). A full
 * scan every --scan-seconds (default 30) catches new engines and anything
 * the watches missed. --retention-days (default 7) bounds what is kept;
 * --max-mb bounds the database's size (default: the disk's). When the
 * database cannot take more (disk or budget full) it stops recording, says
 * so in its state file (shown by /bin/status) and on standard error, and
 * resumes once writing works again. Stops on SIGTERM or SIGINT. */
#include "dashboard/dashboard_paths.h"
#include "dashboard/history.h"
#include "dashboard/status_reader.h"
#include "debug/print.h"
#include "engine/engine_paths.h"

#include <sqlite3.h>

#include <csignal>
#include <dirent.h>
#include <memory>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <poll.h>
#include <set>
#include <string>
#include <sys/inotify.h>
#include <unistd.h>

namespace {

volatile std::sig_atomic_t g_stop = 0;

void onSignal(int) { g_stop = 1; }

/* The number in name between prefix and suffix, when it is all digits. */
int numberIn(const std::string &name, const char *prefix, const char *suffix)
{
    size_t p = std::strlen(prefix), s = std::strlen(suffix);
    if (name.size() <= p + s || name.size() > p + s + 6 || name.compare(0, p, prefix) != 0 ||
        name.compare(name.size() - s, s, suffix) != 0)
        return -1;
    int n = 0;
    for (size_t i = p; i < name.size() - s; i++) {
        if (name[i] < '0' || name[i] > '9')
            return -1;
        n = n * 10 + (name[i] - '0');
    }
    return n;
}

class Recorder {
public:
    Recorder(history::Settings s, std::string statePath, int scanSeconds)
        : writer_(std::move(s)), statePath_(std::move(statePath)), scanSeconds_(scanSeconds)
    {
    }

    int run()
    {
        std::string note;
        if (!writer_.open(&note)) {
            say(false, note);
            return 1;
        }
        say(true, note.empty() ? "recording" : note);
        inotify_ = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        varDir_ = vrl_path(PATH_VAR_DIR);
        if (inotify_ >= 0)
            inotify_add_watch(inotify_, varDir_.c_str(), IN_CREATE | IN_MOVED_TO | IN_ONLYDIR);
        std::time_t nextScan = 0, nextMaintain = std::time(nullptr) + 60;
        while (!g_stop) {
            std::time_t now = std::time(nullptr);
            if (now >= nextScan) {
                scan(now);
                nextScan = now + scanSeconds_;
            }
            if (now >= nextMaintain) {
                maintain(now);
                nextMaintain = now + 3600;
            }
            struct pollfd p{inotify_, POLLIN, 0};
            if (poll(&p, inotify_ >= 0 ? 1 : 0, 1000) > 0) {
                drain();
                usleep(100 * 1000); /* the rest of a round's writes join the batch */
                drain();
                recordPending();
            }
        }
        if (inotify_ >= 0)
            close(inotify_);
        say(false, "stopped");
        return 0;
    }

private:
    void say(bool recording, const std::string &message)
    {
        if (message != lastMessage_)
            std::fprintf(stderr, "recorder: %s\n", message.c_str());
        lastMessage_ = message;
        recording_ = recording;
        history::writeState(statePath_, {recording, std::time(nullptr), message});
    }

    void watchEngines()
    {
        if (inotify_ < 0)
            return;
        std::unique_ptr<DIR, int (*)(DIR *)> d(opendir(varDir_.c_str()), closedir);
        if (!d)
            return;
        while (dirent *e = readdir(d.get())) {
            int engine = numberIn(e->d_name, "ott", "");
            if (engine <= 0)
                continue;
            int wd = inotify_add_watch(inotify_, (varDir_ + e->d_name).c_str(), IN_CLOSE_WRITE | IN_MOVED_TO);
            if (wd >= 0)
                engines_[wd] = engine;
        }
    }

    void drain()
    {
        alignas(inotify_event) char buf[16384];
        ssize_t n;
        while ((n = read(inotify_, buf, sizeof buf)) > 0) {
            for (char *at = buf; at < buf + n;) {
                auto *ev = reinterpret_cast<inotify_event *>(at);
                at += sizeof(inotify_event) + ev->len;
                auto engine = engines_.find(ev->wd);
                if (engine == engines_.end()) {
                    newDirs_ = true; /* something appeared in the state root */
                    continue;
                }
                int id = ev->len ? numberIn(ev->name, "ott", ".xml") : -1;
                if (id >= 0)
                    pending_.insert({engine->second, id});
            }
        }
    }

    void recordPending()
    {
        if (newDirs_) {
            watchEngines();
            newDirs_ = false;
        }
        std::time_t now = std::time(nullptr);
        std::vector<dashboard::ChannelStatus> channels;
        for (auto [engine, id] : pending_)
            channels.push_back(dashboard::readChannel(engine, id, vrl_pathf(PATH_OTT_STATUS_FMT, engine, id), now));
        pending_.clear();
        record(channels, now);
    }

    void scan(std::time_t now)
    {
        watchEngines();
        dashboard::Snapshot s = dashboard::readSnapshot(now);
        std::vector<dashboard::ChannelStatus> channels;
        for (dashboard::EngineStatus &e : s.engines)
            for (dashboard::ChannelStatus &c : e.channels)
                channels.push_back(std::move(c));
        record(channels, now);
        if (recording_)
            say(true, lastMessage_); /* the state's time shows the recorder is alive */
    }

    void record(const std::vector<dashboard::ChannelStatus> &channels, std::time_t now)
    {
        if (channels.empty())
            return;
        std::string error;
        if (writer_.record(channels, now, &error)) {
            if (!recording_)
                say(true, "recording again since " + std::to_string(static_cast<long long>(now)) +
                              " (stopped before: " + lastMessage_ + ")");
            else if (lastMessage_.rfind("history database was unusable", 0) == 0 || lastMessage_ == "stopped")
                say(true, "recording");
            return;
        }
        if (recording_ || error != lastError_) {
            if (writer_.full()) {
                say(false, "not recording since " + std::to_string(static_cast<long long>(now)) +
                               ": history database full (" + error + ")");
                std::string ignored;
                writer_.maintain(now, &ignored); /* retention may make room */
            } else {
                say(false, "not recording since " + std::to_string(static_cast<long long>(now)) + ": " + error);
            }
        }
        lastError_ = error;
    }

    void maintain(std::time_t now)
    {
        std::string error;
        if (!writer_.maintain(now, &error))
            std::fprintf(stderr, "recorder: retention failed: %s\n", error.c_str());
    }

    history::HistoryWriter writer_;
    std::string statePath_;
    int scanSeconds_;
    int inotify_ = -1;
    std::string varDir_;
    std::map<int, int> engines_; /* watch -> engine number */
    std::set<std::pair<int, int>> pending_;
    bool newDirs_ = false;
    bool recording_ = false;
    std::string lastMessage_, lastError_;
};

int usage()
{
    std::fprintf(stderr, "Usage: recorder [--retention-days N] [--max-mb N] [--scan-seconds N]\n");
    return 2;
}

} // namespace

int main(int argc, char **argv)
{
    set_report_level(0);
    history::Settings s;
    s.db = vrl_path(PATH_HISTORY_DB);
    int scanSeconds = 30;
    for (int i = 1; i < argc; i++) {
        std::string a = argv[i];
        if (i + 1 >= argc)
            return usage();
        char *end = nullptr;
        long v = std::strtol(argv[++i], &end, 10);
        if (*end || v < 0 || v > 1000000)
            return usage();
        if (a == "--retention-days" && v > 0)
            s.retention_days = static_cast<int>(v);
        else if (a == "--max-mb")
            s.max_bytes = static_cast<long long>(v) * 1024 * 1024;
        else if (a == "--scan-seconds" && v > 0)
            scanSeconds = static_cast<int>(v);
        else
            return usage();
    }
    std::signal(SIGTERM, onSignal);
    std::signal(SIGINT, onSignal);
    std::signal(SIGPIPE, SIG_IGN);
    return Recorder(s, vrl_path(PATH_HISTORY_STATE), scanSeconds).run();
}
