/* results.cpp - the analysis document, the profile state, JSON and log line. */
#include "trmeter/results.h"

#include "trmeter/trmeter_paths.h"

#include "clib/plist.h"
#include "clib/xmldoc.h"
#include "algo/utf8.h"
#include "engine/engine_paths.h"

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <unistd.h>

namespace trmeter {

std::optional<ChunkId> chunkIdOf(const std::string &path)
{
    size_t slash = path.rfind('/');
    if (slash == std::string::npos)
        return std::nullopt;
    size_t dir = path.rfind('/', slash - 1);
    if (dir == std::string::npos)
        return std::nullopt;
    ChunkId id;
    int used = 0;
    std::string name = path.substr(slash + 1);
    std::string folder = path.substr(dir + 1, slash - dir - 1);
    if (std::sscanf(name.c_str(), "ott_ch_%d_%d.ts%n", &id.channel, &id.profile, &used) != 2 ||
        size_t(used) != name.size())
        return std::nullopt;
    if (std::sscanf(folder.c_str(), "ott%d%n", &id.engine, &used) != 1 || size_t(used) != folder.size())
        return std::nullopt;
    /* Only the engine's own work file: the name alone could be a copy anywhere. */
    if (id.engine < 1 || id.channel < 0 || id.profile < 0 ||
        vrl_pathf(PATH_OTT_PR_CHUNK_FMT, id.engine, id.channel, id.profile, "ts") != path)
        return std::nullopt;
    return id;
}

namespace {

struct DocCloser {
    void operator()(XMLDOC *d) const { XMLDOC_Free(d); }
};
struct ListCloser {
    void operator()(PLIST *l) const { PLIST_Free(l, 0); }
};

} // namespace

std::optional<long long> statusSequence(const ChunkId &id)
{
    std::string path = vrl_pathf(PATH_OTT_STATUS_FMT, id.engine, id.channel);
    if (access(path.c_str(), R_OK) != 0)
        return std::nullopt;
    std::unique_ptr<XMLDOC, DocCloser> doc(XMLDOC_New(path.c_str()));
    char error[XMLDOC_ERRLEN] = "";
    if (!XMLDOC_Open(doc.get(), nullptr, error))
        return std::nullopt;
    std::unique_ptr<PLIST, ListCloser> list(PLIST_New(10));
    XMLDOC_FindElements(doc.get(), nullptr, "/stream/profiles/profile", list.get());
    if (id.profile >= PLIST_Num(list.get()))
        return std::nullopt;
    auto *p = static_cast<XMLNODE *>(PLIST_Get(list.get(), id.profile));
    XMLNODE *e = XMLDOC_FindElement(doc.get(), p, "sequence");
    char text[64] = "";
    if (!e || !XMLDOC_GetElementText(e, text, sizeof text))
        return std::nullopt;
    char *end = nullptr;
    errno = 0;
    long long v = std::strtoll(text, &end, 10);
    if (end == text || *end != '\0' || errno != 0)
        return std::nullopt;
    return v;
}

/* State file: one "key value..." line each, unknown lines skipped, so an
 * older or damaged file costs at most the carry-over of one chunk. */
ProfileState readState(const std::string &path)
{
    ProfileState s;
    std::ifstream in(path);
    std::string line;
    if (!in || !std::getline(in, line) || line != "trmeter-state 1")
        return s;
    s.valid = true;
    while (std::getline(in, line)) {
        std::istringstream l(line);
        std::string key;
        l >> key;
        long long a = 0, b = 0;
        if (key == "sequence" && (l >> a)) {
            s.sequence = a;
        } else if ((key == "cc" || key == "pcr" || key == "pts") && (l >> a >> b)) {
            if (a < 0 || a > PID_NULL || b < 0)
                continue;
            auto pid = static_cast<uint16_t>(a);
            if (key == "cc")
                s.carry.cc[pid] = static_cast<uint8_t>(b & 0x0F);
            else if (key == "pcr")
                s.carry.pcr[pid] = b % PCR_WRAP;
            else
                s.carry.pts[pid] = b % PTS_WRAP;
        } else if (key == "since") {
            std::string name;
            if (!(l >> name >> a) || a < 0 || a > ALARM_HOLD_CHUNKS)
                continue;
            for (const IndicatorInfo &i : indicators())
                if (name == i.name)
                    s.since_event[static_cast<size_t>(i.id)] = static_cast<int>(a);
        }
    }
    return s;
}

bool writeState(const std::string &path, const ProfileState &s, std::string *error)
{
    std::ostringstream out;
    out << "trmeter-state 1\n";
    out << "sequence " << s.sequence << "\n";
    for (auto [pid, cc] : s.carry.cc)
        out << "cc " << pid << " " << int(cc) << "\n";
    for (auto [pid, v] : s.carry.pcr)
        out << "pcr " << pid << " " << v << "\n";
    for (auto [pid, v] : s.carry.pts)
        out << "pts " << pid << " " << v << "\n";
    for (const IndicatorInfo &i : indicators())
        if (auto n = s.since_event[static_cast<size_t>(i.id)])
            out << "since " << i.name << " " << *n << "\n";
    std::string tmp = path + ".tmp";
    std::string text = out.str();
    FILE *f = std::fopen(tmp.c_str(), "w");
    if (!f) {
        *error = tmp + ": " + std::strerror(errno);
        return false;
    }
    bool ok = std::fwrite(text.data(), 1, text.size(), f) == text.size();
    ok = (std::fclose(f) == 0) && ok;
    if (!ok || std::rename(tmp.c_str(), path.c_str()) != 0) {
        *error = path + ": " + std::strerror(errno);
        std::remove(tmp.c_str());
        return false;
    }
    return true;
}

Continuation continuationOf(const ProfileState &prev, std::optional<long long> sequence)
{
    Continuation c;
    if (!prev.valid || !sequence)
        return c;
    if (*sequence == prev.sequence + 1)
        c.sequel = Sequel::Next;
    else if (*sequence == prev.sequence)
        c.sequel = Sequel::Repeat;
    else if (*sequence > prev.sequence + 1) {
        c.sequel = Sequel::Skipped;
        c.skipped = *sequence - prev.sequence - 1;
    }
    return c;
}

namespace {

const char *kindName(int stream_type)
{
    if (stream_type < 0)
        return "psi";
    switch (streamKind(static_cast<uint8_t>(stream_type))) {
    case StreamKind::Video: return "video";
    case StreamKind::Audio: return "audio";
    default: return "other";
    }
}

} // namespace

void record(analysis::Document &doc, int profile, long long sequence, const ChunkReport &r,
            const Continuation &c, ProfileState &state, std::time_t now)
{
    doc.source = SOURCE_NAME;
    doc.updated = now;
    analysis::Profile &p = doc.profile(profile);
    p.sequence = sequence;
    p.updated = now;
    p.error = r.packets == 0 ? (r.bytes == 0 ? "empty chunk" : "no transport stream packets") : "";
    bool counts = c.sequel != Sequel::Repeat;
    for (const IndicatorInfo &i : indicators()) {
        auto k = static_cast<size_t>(i.id);
        analysis::Check &check = p.check(i.name, now);
        check.priority = i.priority;
        check.value = double(r.counts[k]);
        if (!counts)
            continue;
        check.total += r.counts[k];
        auto &since = state.since_event[k];
        if (r.counts[k] > 0) {
            since = 0;
            check.evidence = analysis::oneLine(r.evidence[k]);
        } else if (since) {
            since = *since + 1 >= ALARM_HOLD_CHUNKS ? std::nullopt : std::optional<int>(*since + 1);
        }
        analysis::setState(check, since.has_value(), now);
    }
    p.figures.clear();
    auto figure = [&](const std::string &name, double v, const char *unit = "") {
        p.figures.push_back({name, v, unit});
    };
    figure("packets", double(r.packets));
    figure("bytes", double(r.bytes), "B");
    figure("bitrate", r.bitrate, "bit/s");
    figure("pcr_interval_max", r.pcr_interval_max_ms, "ms");
    figure("video_duration", r.video_duration, "s");
    figure("audio_duration", r.audio_duration, "s");
    if (r.has_video)
        figure("random_access", r.random_access ? 1 : 0);
    figure("continued", r.carried ? 1 : 0);
    figure("skipped", double(c.skipped));
    for (const PidFigures &f : r.pids) {
        std::string base = "pid_" + std::to_string(f.pid);
        figure(base + "_bitrate", f.bitrate, "bit/s");
        if (f.stream_type >= 0)
            figure(base + "_stream_type", f.stream_type);
    }
    state.valid = true;
    state.sequence = sequence;
    state.carry = r.end;
}

namespace {

void jsonString(std::string &out, std::string_view s)
{
    out += '"';
    for (size_t i = 0; i < s.size();) {
        auto c = static_cast<unsigned char>(s[i]);
        size_t n = utf8Length(s, i);
        if (n == 0) {
            out += "\\ufffd";
            i++;
            continue;
        }
        if (c == '"' || c == '\\') {
            out += '\\';
            out += char(c);
        } else if (c < 0x20 || c == 0x7F) {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\u%04x", c);
            out += buf;
        } else {
            out.append(s.substr(i, n));
        }
        i += n;
    }
    out += '"';
}

std::string number(double v)
{
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.10g", v);
    return buf;
}

} // namespace

std::string toJson(const std::string &chunk, const ChunkReport &r)
{
    std::string out = "{\"chunk\":";
    jsonString(out, chunk);
    out += ",\"packets\":" + std::to_string(r.packets);
    out += ",\"bytes\":" + std::to_string(r.bytes);
    out += ",\"trailing_bytes\":" + std::to_string(r.trailing_bytes);
    for (const IndicatorInfo &i : indicators())
        out += ",\"" + std::string(i.name) + "\":" + std::to_string(r.counts[static_cast<size_t>(i.id)]);
    out += ",\"evidence\":{";
    bool first = true;
    for (const IndicatorInfo &i : indicators()) {
        const std::string &e = r.evidence[static_cast<size_t>(i.id)];
        if (e.empty())
            continue;
        if (!first)
            out += ',';
        first = false;
        out += "\"" + std::string(i.name) + "\":";
        jsonString(out, e);
    }
    out += "},\"bitrate\":" + number(r.bitrate);
    out += ",\"pcr_interval_max_ms\":" + number(r.pcr_interval_max_ms);
    out += ",\"video_duration\":" + number(r.video_duration);
    out += ",\"audio_duration\":" + number(r.audio_duration);
    out += ",\"random_access\":";
    out += r.has_video ? (r.random_access ? "true" : "false") : "null";
    out += ",\"pids\":[";
    for (size_t k = 0; k < r.pids.size(); k++) {
        const PidFigures &f = r.pids[k];
        if (k)
            out += ',';
        out += "{\"pid\":" + std::to_string(f.pid) + ",\"packets\":" + std::to_string(f.packets);
        out += ",\"stream_type\":" + (f.stream_type >= 0 ? std::to_string(f.stream_type) : std::string("null"));
        out += ",\"kind\":\"" + std::string(kindName(f.stream_type)) + "\"";
        out += ",\"bitrate\":" + number(f.bitrate) + "}";
    }
    out += "]}\n";
    return out;
}

std::string logLine(const std::string &chunk, const ChunkReport &r)
{
    std::string line = chunk + " packets=" + std::to_string(r.packets);
    if (r.readable())
        return line + " ok\n";
    std::string reason;
    if (r.bytes == 0)
        reason = "empty";
    else if (r.first_bad_sync)
        reason = "no sync byte at offset " + std::to_string(*r.first_bad_sync);
    else if (r.trailing_bytes > 0)
        reason = "truncated packet at offset " + std::to_string(r.bytes - r.trailing_bytes);
    else
        reason = r.evidence[static_cast<size_t>(Indicator::TsSyncLoss)];
    if (reason.empty())
        reason = "no packets";
    return line + " bad: " + analysis::oneLine(reason) + "\n";
}

} // namespace trmeter
