/* livemon_run.h - running the real livemon program in end-to-end tests.
 *
 * A test writes a channel list, installs the stand-ins of the device
 * programs (trmeter, f4fconv) under its private VRL_ROOT, starts livemon
 * as the device would and reads the status documents it writes. */
#pragma once

#include "server.h"

#include <string>
#include <vector>

namespace vrltest {

struct ProfileStatus {
    std::string name, alarmtxt, url;
    long bitrate = 0, alarmid = 0, actual_bitrate = 0, size = 0, streamtype = 0, mediatype = 0;
    double targetlength = 0, chunklength = 0, fetchtime = 0;
    long dlbitrate = 0, manifestSize = 0, headroom = 0, encryption = 0, sequence_age = 0;
    long long sequence = 0;
    bool active = false;
};

struct ChannelStatus {
    bool read = false; /* the document exists and parsed */
    long profile_count = 0, roundcount = 0, alarmid = 0, roundTime = 0, manifestSize = 0;
    long encryption = 0, progress = 0;
    bool active = false;
    std::string name, url, type, alarmtxt;
    std::vector<ProfileStatus> profiles;
};

/* The status document of a channel of the engine, read under its lock. */
ChannelStatus readStatus(int engine, int channel);

/* One ottChannel element: its attributes in order, e.g.
 * {{"id","0"},{"name","a"},{"address",url},{"thumb","true"}}. */
using Attributes = std::vector<std::pair<std::string, std::string>>;
/* Writes the channel list (with its checksum) for engine `engine`; every
 * channel gets engine="<engine>" first. */
void writeChannelList(const Attributes &root, const std::vector<Attributes> &channels, int engine);

/* Makes the device's state root under VRL_ROOT and links the built
 * trmeter (and f4fconv when built) to their device paths. */
void installStandIns();

/* The engine's state directory and a file in it. */
std::string stateFile(int engine, const std::string &name);

class Livemon {
public:
    explicit Livemon(int engine = 1, int report_level = 4);
    ~Livemon() { stop(); }
    Livemon(const Livemon &) = delete;
    Livemon &operator=(const Livemon &) = delete;

    bool start();
    void stop();
    bool running() { return process_.alive(); }
    /* The engine's standard output and error so far. */
    std::string log() const;
    /* Waits until the channel's document shows `rounds` finished rounds. */
    bool waitRounds(int channel, int rounds, int timeout_ms);

private:
    int engine_;
    int level_;
    std::string log_;
    ServerProcess process_;
};

/* The extractor stand-in for the engine, polling every 100 ms; its output
 * (one line per job) goes to log_path. */
class Extractor {
public:
    Extractor(int engine, std::string log_path);
    ~Extractor() { process_.stop(); }
    bool start();
    void stop() { process_.stop(); }
    std::string log() const;

private:
    int engine_;
    std::string log_;
    ServerProcess process_;
};

/* How often needle occurs in text (overlaps counted). */
inline int countOf(const std::string &text, const std::string &needle)
{
    int n = 0;
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1))
        n++;
    return n;
}

} // namespace vrltest
