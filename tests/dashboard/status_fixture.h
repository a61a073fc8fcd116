/* status_fixture.h - status documents written the way the engine writes
 * them (root "stream", one element per figure, saved with the XML library),
 * and the answers of the dashboard's programs taken apart for checks. */
#pragma once

#include "clib/xmldoc.h"
#include "dashboard/status_reader.h"
#include "engine/engine_paths.h"
#include "testenv.h"

#include <map>
#include <sstream>
#include <unistd.h>
#include <string>
#include <utility>
#include <vector>

namespace dashtest {

using Elements = std::vector<std::pair<std::string, std::string>>;

struct FixtureProfile {
    Elements elements;
};

/* A channel as the engine reports it after a quiet round. */
inline Elements channelElements(const std::string &name, int profiles)
{
    return {{"profile_count", std::to_string(profiles)},
            {"roundcount", "12"},
            {"active", "false"},
            {"name", name},
            {"url", "http://127.0.0.1:8080/live/master.m3u8"},
            {"type", "HLS"},
            {"alarmid", "0"},
            {"alarmtxt", ""},
            {"roundTime", "4"},
            {"manifestSize", "412"},
            {"profiles", ""},
            {"encryption", "1"},
            {"progress", "0"}};
}

inline Elements profileElements(const std::string &name, long bitrate)
{
    return {{"name", name},
            {"bitrate", std::to_string(bitrate)},
            {"alarmid", "0"},
            {"alarmtxt", ""},
            {"url", "http://127.0.0.1:8080/live/" + name + ".m3u8"},
            {"actual_bitrate", std::to_string(bitrate * 9 / 10)},
            {"size", "58468"},
            {"streamtype", "1"},
            {"mediatype", "5"},
            {"targetlength", "2.000000"},
            {"chunklength", "2.000000"},
            {"dlbitrate", std::to_string(bitrate * 40)},
            {"fetchtime", "0.004000"},
            {"manifestSize", "230"},
            {"headroom", "2"},
            {"encryption", "1"},
            {"sequence", "901"},
            {"sequence_age", "0"},
            {"active", "false"}};
}

inline void set(Elements &e, const std::string &name, const std::string &value)
{
    for (auto &kv : e)
        if (kv.first == name)
            kv.second = value;
}

/* Saves the status document of engine/channel under the current VRL_ROOT. */
inline bool writeStatusDocument(int engine, int channel, const Elements &root,
                                const std::vector<Elements> &profiles)
{
    std::string path = vrl_pathf(PATH_OTT_STATUS_FMT, engine, channel);
    vrltest::make_dirs(path.substr(0, path.rfind('/')));
    XMLDOC *d = XMLDOC_New(path.c_str());
    XMLNODE *stream = XMLDOC_SetRoot(d, "stream");
    for (const auto &[name, value] : root) {
        XMLNODE *e = XMLDOC_AddElement(stream, name.c_str());
        if (name == "profiles") {
            for (const Elements &p : profiles) {
                XMLNODE *pe = XMLDOC_AddElement(e, "profile");
                for (const auto &[pn, pv] : p)
                    XMLDOC_SetElementText(XMLDOC_AddElement(pe, pn.c_str()), pv.c_str());
            }
        } else {
            XMLDOC_SetElementText(e, value.c_str());
        }
    }
    char error[XMLDOC_ERRLEN] = "";
    bool ok = XMLDOC_Save(d, error, nullptr) == 1;
    XMLDOC_Free(d);
    return ok;
}

/* c in another round, without writing its document again. */
inline dashboard::ChannelStatus inRound(dashboard::ChannelStatus c, long round)
{
    auto fields = dashboard::channelFields();
    for (size_t i = 0; i < fields.size(); i++)
        if (std::string(fields[i].name) == "roundcount") {
            c.values[i].number = static_cast<double>(round);
            c.values[i].text = std::to_string(round);
        }
    return c;
}

/* Prometheus text: "name{labels}" -> value text; HELP/TYPE lines skipped. */
inline std::map<std::string, std::string> samples(const std::string &text)
{
    std::map<std::string, std::string> out;
    size_t at = 0;
    while (at < text.size()) {
        size_t end = text.find('\n', at);
        if (end == std::string::npos)
            end = text.size();
        std::string line = text.substr(at, end - at);
        at = end + 1;
        if (line.empty() || line[0] == '#')
            continue;
        size_t space = line.rfind(' ');
        out[line.substr(0, space)] = line.substr(space + 1);
    }
    return out;
}

struct Ran {
    int status = -1;
    std::string out;
    std::string err; /* standard error, when kept apart */
};

/* Runs argv with extra environment entries; its standard output and error
 * together in out, or standard error apart in err when separate. */
inline Ran run(const std::vector<std::string> &argv, const std::vector<std::string> &env = {},
        const std::string &input = "", bool separate = false)
{
    vrltest::TempDir tmp;
    std::string in = tmp.path() + "/in", out = tmp.path() + "/out", err = tmp.path() + "/err";
    vrltest::write_file(in, input);
    pid_t pid = fork();
    if (pid == 0) {
        freopen(in.c_str(), "r", stdin);
        freopen(out.c_str(), "w", stdout);
        if (separate)
            freopen(err.c_str(), "w", stderr);
        else
            dup2(STDOUT_FILENO, STDERR_FILENO);
        for (const std::string &e : env)
            putenv(const_cast<char *>(e.c_str()));
        std::vector<char *> args;
        for (const std::string &a : argv)
            args.push_back(const_cast<char *>(a.c_str()));
        args.push_back(nullptr);
        execvp(args[0], args.data());
        _exit(127);
    }
    Ran r;
    r.status = vrltest::wait_child(pid);
    r.out = vrltest::read_file(out);
    if (separate)
        r.err = vrltest::read_file(err);
    return r;
}

/* The JSON as path=value lines from a strict parser; empty when it refused. */
inline std::map<std::string, std::string> parseJson(const std::string &json)
{
    vrltest::TempDir tmp;
    std::string file = tmp.path() + "/doc.json";
    vrltest::write_file(file, json);
    Ran r = run({"python3", vrltest::source_dir() + "/tests/dashboard/json_flat.py", file});
    std::map<std::string, std::string> flat;
    if (r.status != 0)
        return flat;
    std::istringstream lines(r.out);
    for (std::string line; std::getline(lines, line);) {
        size_t eq = line.find('=');
        flat[line.substr(0, eq)] = line.substr(eq + 1);
    }
    return flat;
}

} // namespace dashtest
