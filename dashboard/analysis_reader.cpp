/* analysis_reader.cpp - analysis documents into the status JSON and the metrics. */
#include "dashboard/analysis_reader.h"

#include "dashboard/doc_scan.h"
#include "dashboard/json_writer.h"
#include "dashboard/prometheus_writer.h"
#include "dashboard/status_reader.h"
#include "algo/utf8.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <memory>

namespace dashboard {

namespace {

struct DirCloser {
    void operator()(DIR *d) const { closedir(d); }
};

bool sourceChar(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_'; }

/* Channel id and source of any analysis document name. */
std::optional<std::pair<int, std::string>> analysisName(const char *name)
{
    const char *prefix = "analysis_";
    const char *suffix = ".xml";
    size_t n = std::strlen(name), p = std::strlen(prefix), s = std::strlen(suffix);
    if (n <= p + s || std::strncmp(name, prefix, p) != 0 || std::strcmp(name + n - s, suffix) != 0)
        return std::nullopt;
    size_t i = p;
    long id = 0;
    while (i < n && name[i] >= '0' && name[i] <= '9' && i - p < 6)
        id = id * 10 + (name[i++] - '0');
    if (i == p || name[i] != '_')
        return std::nullopt;
    std::string source(name + i + 1, n - s - i - 1);
    if (source.empty() || source[0] < 'a' || source[0] > 'z')
        return std::nullopt;
    for (char c : source)
        if (!sourceChar(c))
            return std::nullopt;
    return std::make_pair(static_cast<int>(id), source);
}

void appendNumber(std::string &out, double v)
{
    /* to_chars with a precision writes what printf's %.0f / %.10g would. */
    char buf[40];
    std::to_chars_result r{buf, {}};
    if (!std::isfinite(v)) {
        out += "null";
        return;
    }
    if (v == std::floor(v) && std::fabs(v) < 1e15)
        r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed, 0);
    else
        r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::general, 10);
    out.append(buf, r.ptr);
}

/* What the metrics call each known source's series. */
struct SourceFamilies {
    const char *source;
    const char *label;       /* the check's label */
    const char *alarm;       /* 0/1 gauge from the check's state */
    const char *alarm_help;
    const char *second;      /* from total (a counter) or value (a gauge) */
    const char *second_help;
    bool second_is_total;
};

constexpr SourceFamilies SOURCES[] = {
    {"content", "check", "livemon_content_alarm", "1 while the content check is in alarm, else 0.",
     "livemon_content_value", "Figure the content check measured last.", false},
    {"transport", "indicator", "livemon_transport_alarm",
     "1 while the TR 101 290 indicator is in alarm (it fired in the last chunks), else 0.",
     "livemon_transport_errors_total", "Events of the TR 101 290 indicator since the analyser started.", true},
    {"conformance", "rule", "livemon_conformance_violation", "1 while the conformance rule is violated, else 0.",
     "livemon_conformance_violations_total", "Violations of the conformance rule since the engine started.", true},
};

void appendLabelValue(std::string &out, std::string_view s)
{
    for (size_t i = 0; i < s.size();) {
        size_t n = utf8Length(s, i);
        char c = s[i];
        if (n == 0)
            out += "\xEF\xBF\xBD";
        else if (c == '\\')
            out += "\\\\";
        else if (c == '"')
            out += "\\\"";
        else if (c == '\n')
            out += "\\n";
        else if (static_cast<unsigned char>(c) >= 0x20 && c != 0x7F)
            out.append(s.substr(i, n));
        i += n ? n : 1;
    }
}

void appendInt(std::string &out, long long v)
{
    char buf[24];
    out.append(buf, std::to_chars(buf, buf + sizeof buf, v).ptr);
}

void appendSample(std::string &out, std::string_view name, std::string_view labels, double v)
{
    out += name;
    out += '{';
    out += labels;
    out += "} ";
    appendNumber(out, v);
    out += '\n';
}

/* An analysis document scanned, with what analysis::parse makes of the
 * library's tree: attribute values unescaped, numbers read by from_chars
 * (0 when absent or not a number), a check's text through a 4096-byte
 * buffer. nullopt when the document is to be left to the library. */
std::optional<analysis::Document> readScanned(const std::string &path)
{
    std::string text;
    scan::Document doc;
    if (scan::readFile(path, false, text) != scan::FileRead::Read || !scan::scan(std::move(text), doc) ||
        doc.root().name != "analysis")
        return std::nullopt;
    auto attribute = [](const scan::Element &e, std::string_view name) {
        const std::string_view *v = scan::Document::attribute(e, name);
        return v ? scan::unescape(*v) : std::string();
    };
    auto integer = [&](const scan::Element &e, std::string_view name) {
        std::string s = attribute(e, name);
        long long v = 0;
        std::from_chars(s.data(), s.data() + s.size(), v);
        return v;
    };
    auto real = [&](const scan::Element &e, std::string_view name) {
        std::string s = attribute(e, name);
        double v = 0;
        std::from_chars(s.data(), s.data() + s.size(), v);
        return v;
    };
    const scan::Element &root = doc.root();
    analysis::Document out;
    out.source = attribute(root, "source");
    out.engine = static_cast<int>(integer(root, "engine"));
    out.channel = static_cast<int>(integer(root, "channel"));
    out.updated = static_cast<std::time_t>(integer(root, "updated"));
    for (size_t pi : root.children) {
        const scan::Element &pe = doc.elements[pi];
        if (pe.name != "profile")
            continue;
        analysis::Profile &p = out.profiles.emplace_back();
        p.id = static_cast<int>(integer(pe, "id"));
        p.sequence = integer(pe, "sequence");
        p.updated = static_cast<std::time_t>(integer(pe, "updated"));
        p.error = attribute(pe, "error");
        for (size_t ci : pe.children) {
            const scan::Element &ce = doc.elements[ci];
            if (ce.name != "check")
                continue;
            analysis::Check &c = p.checks.emplace_back();
            c.name = attribute(ce, "name");
            c.alarm = attribute(ce, "state") == "alarm";
            c.since = static_cast<std::time_t>(integer(ce, "since"));
            c.value = real(ce, "value");
            c.total = integer(ce, "total");
            c.priority = static_cast<int>(integer(ce, "priority"));
            c.evidence = ce.children.empty() ? scan::unescape(ce.text) : "";
            if (c.evidence.size() >= 4096)
                c.evidence.clear();
        }
        for (size_t fi : pe.children) {
            const scan::Element &fe = doc.elements[fi];
            if (fe.name != "figure")
                continue;
            analysis::Figure &f = p.figures.emplace_back();
            f.name = attribute(fe, "name");
            f.value = real(fe, "value");
            f.unit = attribute(fe, "unit");
        }
    }
    return out;
}

} // namespace

std::optional<std::string> analysisSource(const char *name, int channel)
{
    auto parsed = analysisName(name);
    if (!parsed || parsed->first != channel)
        return std::nullopt;
    return parsed->second;
}

std::map<int, std::vector<AnalysisDoc>> readAnalysisDocs(const std::string &dir)
{
    std::map<int, std::map<std::string, AnalysisDoc>> found;
    std::unique_ptr<DIR, DirCloser> d(opendir(dir.c_str()));
    if (!d)
        return {};
    while (dirent *entry = readdir(d.get())) {
        auto parsed = analysisName(entry->d_name);
        if (!parsed)
            continue;
        AnalysisDoc a;
        a.source = parsed->second;
        std::string error;
        std::string path = dir + "/" + entry->d_name;
        std::optional<analysis::Document> doc = readScanned(path);
        if (!doc)
            doc = analysis::read(path, &error);
        if (doc) {
            a.updated = doc->updated;
            a.profiles = std::move(doc->profiles);
        } else {
            a.error = error.empty() ? "cannot be read" : error;
        }
        found[parsed->first][a.source] = std::move(a);
    }
    std::map<int, std::vector<AnalysisDoc>> out;
    for (auto &[id, docs] : found)
        for (auto &[source, doc] : docs)
            out[id].push_back(std::move(doc));
    return out;
}

void appendAnalysisJson(std::string &out, const std::vector<AnalysisDoc> &docs)
{
    out += ",\"analysis\":{";
    for (size_t k = 0; k < docs.size(); k++) {
        const AnalysisDoc &d = docs[k];
        if (k)
            out += ',';
        appendJsonString(out, d.source);
        out += ":{\"updated\":";
        appendInt(out, static_cast<long long>(d.updated));
        out += ",\"error\":";
        appendJsonString(out, d.error);
        out += ",\"profiles\":[";
        for (size_t i = 0; i < d.profiles.size(); i++) {
            const AnalysisProfile &p = d.profiles[i];
            if (i)
                out += ',';
            out += "{\"id\":";
            appendInt(out, p.id);
            out += ",\"sequence\":";
            appendInt(out, p.sequence);
            out += ",\"updated\":";
            appendInt(out, static_cast<long long>(p.updated));
            out += ",\"error\":";
            appendJsonString(out, p.error);
            out += ",\"checks\":[";
            for (size_t c = 0; c < p.checks.size(); c++) {
                const analysis::Check &ch = p.checks[c];
                if (c)
                    out += ',';
                out += "{\"name\":";
                appendJsonString(out, ch.name);
                out += ",\"state\":";
                out += ch.alarm ? "\"alarm\"" : "\"ok\"";
                out += ",\"since\":";
                appendInt(out, static_cast<long long>(ch.since));
                out += ",\"value\":";
                appendNumber(out, ch.value);
                out += ",\"total\":";
                appendInt(out, ch.total);
                out += ",\"priority\":";
                if (ch.priority)
                    appendInt(out, ch.priority);
                else
                    out += "null";
                out += ",\"evidence\":";
                appendJsonString(out, ch.evidence);
                out += '}';
            }
            out += "],\"figures\":{";
            for (size_t f = 0; f < p.figures.size(); f++) {
                if (f)
                    out += ',';
                appendJsonString(out, p.figures[f].name);
                out += ':';
                appendNumber(out, p.figures[f].value);
            }
            out += "}}";
        }
        out += "]}";
    }
    out += '}';
}

void appendAnalysisMetrics(std::string &out, const Snapshot &s)
{
    /* Each family's samples gathered apart, then written after its head;
     * the buffers keep their room from one source to the next. */
    std::string alarm, second, figures, base, l;
    for (const SourceFamilies &src : SOURCES) {
        alarm.clear();
        second.clear();
        figures.clear();
        const std::string fig = std::string("livemon_") + src.source + "_figure";
        for (const EngineStatus &e : s.engines) {
            for (const ChannelStatus &c : e.channels) {
                for (const AnalysisDoc &d : c.analysis) {
                    if (d.source != src.source)
                        continue;
                    std::vector<std::string> names = profileLabels(c);
                    for (const AnalysisProfile &p : d.profiles) {
                        /* The profile's name as the status families label it; a
                         * profile the status document does not list keeps its index. */
                        bool named = p.id >= 0 && static_cast<size_t>(p.id) < names.size();
                        base = "engine=\"";
                        appendInt(base, c.engine);
                        base += "\",channel=\"";
                        appendInt(base, c.id);
                        base += "\",profile=\"";
                        appendLabelValue(base, named ? names[static_cast<size_t>(p.id)] : std::to_string(p.id));
                        base += '"';
                        for (const analysis::Check &ch : p.checks) {
                            l = base;
                            l += ',';
                            l += src.label;
                            l += "=\"";
                            appendLabelValue(l, ch.name);
                            l += '"';
                            appendSample(alarm, src.alarm, l, ch.alarm ? 1 : 0);
                            appendSample(second, src.second, l, src.second_is_total ? double(ch.total) : ch.value);
                        }
                        for (const analysis::Figure &f : p.figures) {
                            l = base;
                            l += ",figure=\"";
                            appendLabelValue(l, f.name);
                            l += '"';
                            appendSample(figures, fig, l, f.value);
                        }
                    }
                }
            }
        }
        out.reserve(out.size() + alarm.size() + second.size() + figures.size() + 1024);
        appendMetricHead(out, src.alarm, src.alarm_help, "gauge");
        out += alarm;
        appendMetricHead(out, src.second, src.second_help, src.second_is_total ? "counter" : "gauge");
        out += second;
        appendMetricHead(out, fig, "Figures the analysis measured on the last chunk or round.", "gauge");
        out += figures;
    }
}

} // namespace dashboard
