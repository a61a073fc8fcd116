/* json_writer.cpp - the snapshot as JSON for the dashboard page. */
#include "dashboard/json_writer.h"

#include <charconv>
#include <cmath>
#include <cstdio>

#include "algo/utf8.h"

namespace dashboard {

namespace {

void appendNumber(std::string &out, double v, Kind kind)
{
    char buf[64];
    if (!std::isfinite(v))
        out += "null";
    else if (kind == Kind::Integer)
        out += std::to_string(static_cast<long long>(v));
    else {
        /* what printf's %.17g writes */
        auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::general, 17);
        out.append(buf, r.ptr);
    }
}

void appendValue(std::string &out, const Field &f, const Value &v)
{
    appendJsonString(out, f.name);
    out += ':';
    if (!v.present)
        out += "null";
    else if (f.kind == Kind::Text)
        appendJsonString(out, v.text);
    else if (f.kind == Kind::Flag)
        out += v.number != 0 ? "true" : "false";
    else
        appendNumber(out, v.number, f.kind);
}

void appendFields(std::string &out, std::span<const Field> fields, const std::vector<Value> &values)
{
    static const Value absent;
    for (size_t i = 0; i < fields.size(); i++) {
        out += ',';
        appendValue(out, fields[i], i < values.size() ? values[i] : absent);
    }
}

void appendOptional(std::string &out, const char *key, std::optional<double> v)
{
    out += ',';
    appendJsonString(out, key);
    out += ':';
    if (v)
        appendNumber(out, *v, Kind::Real);
    else
        out += "null";
}

void appendChannel(std::string &out, const ChannelStatus &c)
{
    out += "{\"engine\":" + std::to_string(c.engine) + ",\"id\":" + std::to_string(c.id);
    out += ",\"readable\":";
    out += c.readable ? "true" : "false";
    out += ",\"error\":";
    appendJsonString(out, c.error);
    appendOptional(out, "document_age_seconds", c.age_seconds);
    appendOptional(out, "manifest_age", c.manifestAge());
    if (c.readable)
        appendFields(out, channelFields(), c.values);
    out += ",\"thumbnail\":";
    if (c.thumbnail.empty())
        out += "null";
    else
        appendJsonString(out, thumbnailUrl(c));
    appendAnalysisJson(out, c.analysis);
    out += ",\"profiles\":[";
    for (size_t i = 0; i < c.profiles.size(); i++) {
        if (i)
            out += ',';
        out += "{\"slot\":" + std::to_string(i);
        appendFields(out, profileFields(), c.profiles[i].values);
        out += '}';
    }
    out += "]}";
}

} // namespace

void appendJsonString(std::string &out, std::string_view s)
{
    out += '"';
    for (size_t i = 0; i < s.size();) {
        /* Printable ASCII that needs no escape goes in runs. */
        size_t run = i;
        while (run < s.size() && s[run] >= 0x20 && s[run] < 0x7F && s[run] != '"' && s[run] != '\\' && s[run] != '<')
            run++;
        out.append(s.data() + i, run - i);
        i = run;
        if (i == s.size())
            break;
        unsigned char c = static_cast<unsigned char>(s[i]);
        size_t n = utf8Length(s, i);
        if (n == 0) {
            out += "\\ufffd";
            i++;
            continue;
        }
        if (n > 1) {
            out.append(s.substr(i, n));
            i += n;
            continue;
        }
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
            if (c < 0x20 || c == 0x7F) {
                char buf[8];
                std::snprintf(buf, sizeof buf, "\\u%04x", c);
                out += buf;
            } else if (c == '<') {
                out += "\\u003c"; /* never "</script>" when embedded in a page */
            } else {
                out += static_cast<char>(c);
            }
        }
        i++;
    }
    out += '"';
}

std::string thumbnailUrl(const ChannelStatus &c)
{
    return "/bin/thumb?engine=" + std::to_string(c.engine) + "&channel=" + std::to_string(c.id) +
           "&t=" + std::to_string(static_cast<long long>(c.thumbnail_mtime));
}

std::string toJson(const Snapshot &s)
{
    std::string out;
    /* Room for the whole answer at once (see toMetrics). */
    size_t room = 64 * 1024;
    for (const EngineStatus &e : s.engines)
        for (const ChannelStatus &c : e.channels) {
            room += 4096 + 4096 * c.profiles.size();
            for (const AnalysisDoc &d : c.analysis)
                for (const AnalysisProfile &p : d.profiles)
                    room += 512 * p.checks.size() + 128 * p.figures.size();
        }
    out.reserve(room);
    out += "{\"taken\":" + std::to_string(static_cast<long long>(s.taken)) + ",\"engines\":[";
    for (size_t e = 0; e < s.engines.size(); e++) {
        const EngineStatus &engine = s.engines[e];
        if (e)
            out += ',';
        out += "{\"engine\":" + std::to_string(engine.engine) + ",\"channels\":[";
        for (size_t i = 0; i < engine.channels.size(); i++) {
            if (i)
                out += ',';
            appendChannel(out, engine.channels[i]);
        }
        out += "]}";
    }
    out += "],\"recorder\":";
    if (s.recorder) {
        out += "{\"recording\":";
        out += s.recorder->recording ? "true" : "false";
        out += ",\"updated\":" + std::to_string(static_cast<long long>(s.recorder->updated)) + ",\"message\":";
        appendJsonString(out, s.recorder->message);
        out += '}';
    } else {
        out += "null";
    }
    out += "}\n";
    return out;
}

} // namespace dashboard
