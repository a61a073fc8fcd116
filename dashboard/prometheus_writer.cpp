/* prometheus_writer.cpp - gauge families over the snapshot. */
#include "dashboard/prometheus_writer.h"

#include "dashboard/analysis_reader.h"
#include "algo/utf8.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <set>

namespace dashboard {

namespace {

enum class Source { Field, Scaled, Nonzero, ManifestAge };

struct Family {
    const char *name;
    const char *help;
    const char *field; /* status document element the value comes from */
    Source source = Source::Field;
    double scale = 1;
    const char *type = "gauge";
};

constexpr Family CHANNEL_FAMILIES[] = {
    {"livemon_channel_alarm", "1 while the channel has an alarm, else 0.", "alarmid", Source::Nonzero},
    {"livemon_channel_alarm_id", "Alarm code of the channel (0: none).", "alarmid"},
    {"livemon_channel_profiles", "Profiles of the channel (-1 while the channel has an alarm).", "profile_count"},
    {"livemon_channel_rounds_total", "Rounds the engine has started on the channel since it started.", "roundcount",
     Source::Field, 1, "counter"},
    {"livemon_channel_round_time_seconds", "Round time of the engine.", "roundTime"},
    {"livemon_channel_manifest_size_bytes", "Size of the channel's manifest.", "manifestSize"},
    {"livemon_channel_manifest_age_seconds", "Longest time any profile's live manifest has not moved.", "",
     Source::ManifestAge},
    {"livemon_channel_encryption", "Encryption of the channel's profiles (3: mixed, -1: no profiles).",
     "encryption"},
    {"livemon_channel_progress_ratio", "Share of the channel's profiles done in the current round.", "progress",
     Source::Scaled, 0.01},
    {"livemon_channel_active", "1 while the engine works on the channel.", "active"},
};

constexpr Family PROFILE_FAMILIES[] = {
    {"livemon_profile_bitrate_bytes_per_second", "Bit rate the manifest announces, in bytes per second.", "bitrate",
     Source::Scaled, 0.125},
    {"livemon_profile_download_bitrate_bytes_per_second", "Download rate of the last chunk, in bytes per second.", "dlbitrate",
     Source::Scaled, 0.125},
    {"livemon_profile_actual_bitrate_bytes_per_second", "Bit rate of the last chunk (size over length), in bytes per second.",
     "actual_bitrate", Source::Scaled, 0.125},
    {"livemon_profile_headroom_ratio", "Download time of the last chunk over its length.", "headroom",
     Source::Scaled, 0.01},
    {"livemon_profile_sequence", "Sequence number of the last chunk fetched.", "sequence"},
    {"livemon_profile_sequence_age_seconds", "Time the live manifest of the profile has not moved.",
     "sequence_age"},
    {"livemon_profile_chunk_length_seconds", "Length of the last chunk.", "chunklength"},
    {"livemon_profile_target_length_seconds", "Target chunk length the manifest announces.", "targetlength"},
    {"livemon_profile_chunk_size_bytes", "Size of the last chunk.", "size"},
    {"livemon_profile_fetch_time_seconds", "Time the last chunk took to download.", "fetchtime"},
    {"livemon_profile_manifest_size_bytes", "Size of the profile's manifest.", "manifestSize"},
    {"livemon_profile_stream_type", "Stream type code of the profile.", "streamtype"},
    {"livemon_profile_media_type", "Media type code of the profile.", "mediatype"},
    {"livemon_profile_encryption", "Encryption code of the profile.", "encryption"},
    {"livemon_profile_alarm", "1 while the profile has an error, else 0.", "alarmid", Source::Nonzero},
    {"livemon_profile_alarm_id", "Error code of the profile (0: none).", "alarmid"},
    {"livemon_profile_active", "1 while the engine works on the profile.", "active"},
};

void appendLabelValue(std::string &out, std::string_view s)
{
    for (size_t i = 0; i < s.size();) {
        size_t n = utf8Length(s, i);
        if (n == 0) {
            out += "\xEF\xBF\xBD";
            i++;
            continue;
        }
        char c = s[i];
        if (c == '\\')
            out += "\\\\";
        else if (c == '"')
            out += "\\\"";
        else if (c == '\n')
            out += "\\n";
        else if ((static_cast<unsigned char>(c) < 0x20 && c != '\t') || c == 0x7F)
            out += "\xEF\xBF\xBD"; /* no raw control bytes in a scraped line */
        else
            out.append(s.substr(i, n));
        i += n;
    }
}

void appendLabel(std::string &out, const char *name, std::string_view value, bool first = false)
{
    if (!first)
        out += ',';
    out += name;
    out += "=\"";
    appendLabelValue(out, value);
    out += '"';
}

void appendNumber(std::string &out, double v)
{
    /* to_chars with a precision writes what printf's %.0f / %.17g would. */
    char buf[64];
    std::to_chars_result r{buf, {}};
    if (std::isnan(v))
        out += "NaN";
    else if (std::isinf(v))
        out += v > 0 ? "+Inf" : "-Inf";
    else if (v == std::floor(v) && std::fabs(v) < 1e15)
        r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed, 0);
    else
        r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::general, 17);
    out.append(buf, r.ptr);
}


/* Engine and channel ids only: a series keeps its identity whatever the
 * document says (or fails to say) about the channel's name. */
void appendChannelLabels(std::string &out, const ChannelStatus &c)
{
    appendLabel(out, "engine", std::to_string(c.engine), true);
    appendLabel(out, "channel", std::to_string(c.id));
}

void appendSample(std::string &out, const char *name, const std::string &labels, double v)
{
    out += name;
    out += '{';
    out += labels;
    out += "} ";
    appendNumber(out, v);
    out += '\n';
}

std::optional<double> valueOf(const Family &f, const Value &v)
{
    if (!v.present)
        return std::nullopt;
    switch (f.source) {
    case Source::Scaled:
        return v.number * f.scale;
    case Source::Nonzero:
        return v.number != 0 ? 1 : 0;
    default:
        return v.number;
    }
}

template <typename Each> void forEachChannel(const Snapshot &s, Each each)
{
    for (const EngineStatus &e : s.engines)
        for (const ChannelStatus &c : e.channels)
            each(c);
}

} // namespace

std::vector<std::string> profileLabels(const ChannelStatus &c)
{
    std::vector<std::string> labels;
    std::set<std::string> seen;
    for (size_t i = 0; i < c.profiles.size(); i++) {
        std::string name = c.profiles[i].get("name").text;
        if (!seen.insert(name).second) {
            name += "#" + std::to_string(i);
            seen.insert(name);
        }
        labels.push_back(std::move(name));
    }
    return labels;
}

std::string toMetrics(const Snapshot &s)
{
    /* Room for the whole answer at once: pages never written are never
     * touched, while growing by doubling copies and faults in every step. */
    std::string out;
    size_t room = 64 * 1024;
    forEachChannel(s, [&](const ChannelStatus &c) {
        room += 4096 + 4096 * c.profiles.size();
        for (const AnalysisDoc &d : c.analysis)
            for (const AnalysisProfile &p : d.profiles)
                room += 512 * p.checks.size() + 256 * p.figures.size();
    });
    out.reserve(room);

    /* Label texts once per channel and profile, reused by every family. */
    struct Labels {
        const ChannelStatus *channel;
        std::string text;
        std::vector<std::string> profiles;
    };
    std::vector<Labels> labels;
    forEachChannel(s, [&](const ChannelStatus &c) {
        Labels l{&c, {}, {}};
        appendChannelLabels(l.text, c);
        for (const std::string &p : profileLabels(c)) {
            std::string t = l.text;
            appendLabel(t, "profile", p);
            l.profiles.push_back(std::move(t));
        }
        labels.push_back(std::move(l));
    });

    appendMetricHead(out, "livemon_status_documents", "Status documents found per engine.");
    for (const EngineStatus &e : s.engines) {
        std::string l;
        appendLabel(l, "engine", std::to_string(e.engine), true);
        appendSample(out, "livemon_status_documents", l, static_cast<double>(e.channels.size()));
    }
    appendMetricHead(out, "livemon_status_document_readable", "1 when the channel's status document could be read.");
    for (const Labels &l : labels)
        appendSample(out, "livemon_status_document_readable", l.text, l.channel->readable ? 1 : 0);
    appendMetricHead(out, "livemon_status_document_age_seconds", "Time since the engine last wrote the document.");
    for (const Labels &l : labels)
        if (l.channel->age_seconds)
            appendSample(out, "livemon_status_document_age_seconds", l.text, *l.channel->age_seconds);

    appendMetricHead(out, "livemon_channel_info", "Name, type and public address of the channel.");
    for (const Labels &l : labels) {
        if (!l.channel->readable)
            continue;
        std::string t = l.text;
        appendLabel(t, "channel_name", l.channel->get("name").text);
        appendLabel(t, "type", l.channel->get("type").text);
        appendLabel(t, "url", l.channel->get("url").text);
        appendSample(out, "livemon_channel_info", t, 1);
    }
    for (const Family &f : CHANNEL_FAMILIES) {
        appendMetricHead(out, f.name, f.help, f.type);
        for (const Labels &l : labels) {
            if (!l.channel->readable)
                continue;
            std::optional<double> v =
                f.source == Source::ManifestAge ? l.channel->manifestAge() : valueOf(f, l.channel->get(f.field));
            if (v)
                appendSample(out, f.name, l.text, *v);
        }
    }
    for (const Family &f : PROFILE_FAMILIES) {
        appendMetricHead(out, f.name, f.help);
        for (const Labels &l : labels)
            for (size_t i = 0; i < l.profiles.size(); i++)
                if (std::optional<double> v = valueOf(f, l.channel->profiles[i].get(f.field)))
                    appendSample(out, f.name, l.profiles[i], *v);
    }
    appendAnalysisMetrics(out, s);
    return out;
}

void appendMetricHead(std::string &out, std::string_view name, const char *help, const char *type)
{
    out += "# HELP ";
    out += name;
    out += ' ';
    out += help;
    out += "\n# TYPE ";
    out += name;
    out += ' ';
    out += type;
    out += '\n';
}

} // namespace dashboard
