/* status_reader.cpp - the status documents of every engine, read under their lock. */
#include "dashboard/status_reader.h"

#include "clib/xmldoc.h"
#include "dashboard/dashboard_paths.h"
#include "dashboard/doc_scan.h"
#include "engine/engine_paths.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <map>
#include <memory>
#include <sys/stat.h>
#include <system_error>
#include <thread>

namespace dashboard {

namespace {

constexpr Field CHANNEL_FIELDS[] = {
    {"profile_count", Kind::Integer}, {"roundcount", Kind::Integer}, {"active", Kind::Flag},
    {"name", Kind::Text},             {"url", Kind::Text},           {"type", Kind::Text},
    {"alarmid", Kind::Integer},       {"alarmtxt", Kind::Text},      {"roundTime", Kind::Integer},
    {"manifestSize", Kind::Integer},  {"encryption", Kind::Integer}, {"progress", Kind::Integer},
};

constexpr Field PROFILE_FIELDS[] = {
    {"name", Kind::Text},           {"bitrate", Kind::Integer},      {"alarmid", Kind::Integer},
    {"alarmtxt", Kind::Text},       {"url", Kind::Text},             {"actual_bitrate", Kind::Integer},
    {"size", Kind::Integer},        {"streamtype", Kind::Integer},   {"mediatype", Kind::Integer},
    {"targetlength", Kind::Real},   {"chunklength", Kind::Real},     {"dlbitrate", Kind::Integer},
    {"fetchtime", Kind::Real},      {"manifestSize", Kind::Integer}, {"headroom", Kind::Integer},
    {"encryption", Kind::Integer},  {"sequence", Kind::Integer},     {"sequence_age", Kind::Integer},
    {"active", Kind::Flag},
};

const Value &lookup(std::span<const Field> fields, const std::vector<Value> &values, const char *name)
{
    static const Value absent;
    for (size_t i = 0; i < fields.size() && i < values.size(); i++)
        if (std::strcmp(fields[i].name, name) == 0)
            return values[i];
    return absent;
}

Value parse(Kind kind, std::string text)
{
    Value v;
    v.text = std::move(text);
    const char *s = v.text.c_str();
    char *end = nullptr;
    errno = 0;
    switch (kind) {
    case Kind::Text:
        v.present = true;
        break;
    case Kind::Flag:
        v.present = v.text == "true" || v.text == "false";
        v.number = v.text == "true" ? 1 : 0;
        break;
    case Kind::Integer:
        v.number = static_cast<double>(std::strtoll(s, &end, 10));
        v.present = end != s && *end == '\0' && errno == 0;
        break;
    case Kind::Real:
        v.number = std::strtod(s, &end);
        v.present = end != s && *end == '\0' && errno == 0;
        break;
    }
    if (!v.present)
        v.number = 0;
    return v;
}

std::vector<Value> readFields(XMLDOC *doc, XMLNODE *parent, std::span<const Field> fields)
{
    std::vector<Value> values;
    values.reserve(fields.size());
    for (const Field &f : fields) {
        XMLNODE *e = XMLDOC_FindElement(doc, parent, f.name);
        if (!e) {
            values.emplace_back();
            continue;
        }
        char text[1024] = "";
        XMLDOC_GetElementText(e, text, sizeof text);
        values.push_back(parse(f.kind, std::strcmp(f.name, "url") == 0 ? publicAddress(text) : std::string(text)));
    }
    return values;
}

struct DocCloser {
    void operator()(XMLDOC *d) const { XMLDOC_Free(d); }
};
struct ListCloser {
    void operator()(PLIST *l) const { PLIST_Free(l, 0); }
};

struct DirCloser {
    void operator()(DIR *d) const { closedir(d); }
};
using Dir = std::unique_ptr<DIR, DirCloser>;

/* The number after prefix when name is prefix, digits and suffix exactly. */
std::optional<int> numberIn(const char *name, const char *prefix, const char *suffix)
{
    size_t p = std::strlen(prefix), s = std::strlen(suffix), n = std::strlen(name);
    if (n <= p + s || std::strncmp(name, prefix, p) != 0 || std::strcmp(name + n - s, suffix) != 0)
        return std::nullopt;
    long value = 0;
    for (size_t i = p; i < n - s; i++) {
        if (name[i] < '0' || name[i] > '9' || i - p >= 6)
            return std::nullopt;
        value = value * 10 + (name[i] - '0');
    }
    return static_cast<int>(value);
}

/* "ott_ch_<id>_<anything>.jpg": a thumbnail the extractor made for channel id. */
std::optional<int> thumbnailChannel(const char *name)
{
    const char *prefix = "ott_ch_";
    size_t n = std::strlen(name);
    if (n < 4 || std::strcmp(name + n - 4, ".jpg") != 0 || std::strncmp(name, prefix, 7) != 0)
        return std::nullopt;
    const char *digits = name + 7;
    const char *end = digits;
    while (*end >= '0' && *end <= '9' && end - digits < 6)
        end++;
    if (end == digits || *end != '_')
        return std::nullopt;
    return std::atoi(digits);
}

/* only: the one channel to read (its thumbnail only), or -1 for all. */
EngineStatus readEngine(int engine, const std::string &dir, std::time_t now, int only = -1)
{
    EngineStatus e;
    e.engine = engine;
    Dir d(opendir(dir.c_str()));
    if (!d)
        return e;
    std::map<int, std::string> documents;
    std::map<int, std::pair<std::time_t, std::string>> thumbnails;
    while (dirent *entry = readdir(d.get())) {
        if (auto id = numberIn(entry->d_name, "ott", ".xml")) {
            documents[*id] = dir + "/" + entry->d_name;
        } else if (auto ch = thumbnailChannel(entry->d_name)) {
            std::string path = dir + "/" + entry->d_name;
            struct stat st{};
            if (stat(path.c_str(), &st) == 0 && st.st_size > 0 &&
                (!thumbnails.count(*ch) || st.st_mtime >= thumbnails[*ch].first))
                thumbnails[*ch] = {st.st_mtime, path};
        }
    }
    if (only >= 0) {
        ChannelStatus c;
        c.engine = engine;
        c.id = only;
        documents.clear();
        if (auto t = thumbnails.find(only); t != thumbnails.end())
            c.thumbnail = t->second.second;
        e.channels.push_back(std::move(c));
        return e;
    }
    std::map<int, std::vector<AnalysisDoc>> analysis = readAnalysisDocs(dir);
    for (const auto &[id, path] : documents) {
        ChannelStatus c = readChannel(engine, id, path, now);
        if (auto a = analysis.find(id); a != analysis.end())
            c.analysis = std::move(a->second);
        if (auto t = thumbnails.find(id); t != thumbnails.end()) {
            c.thumbnail = t->second.second;
            c.thumbnail_mtime = t->second.first;
        }
        e.channels.push_back(std::move(c));
    }
    return e;
}

} // namespace

std::string publicAddress(std::string_view url)
{
    url = url.substr(0, url.find_first_of("?#"));
    size_t scheme = url.find("://");
    if (scheme == std::string_view::npos)
        return std::string(url);
    size_t host = scheme + 3;
    size_t path = url.find('/', host);
    std::string_view authority = url.substr(host, path == std::string_view::npos ? url.npos : path - host);
    if (size_t at = authority.rfind('@'); at != std::string_view::npos)
        authority.remove_prefix(at + 1);
    std::string out(url.substr(0, host));
    out += authority;
    if (path != std::string_view::npos)
        out += url.substr(path);
    return out;
}

std::span<const Field> channelFields() { return CHANNEL_FIELDS; }
std::span<const Field> profileFields() { return PROFILE_FIELDS; }

const Value &ProfileStatus::get(const char *name) const { return lookup(PROFILE_FIELDS, values, name); }
const Value &ChannelStatus::get(const char *name) const { return lookup(CHANNEL_FIELDS, values, name); }

std::optional<double> ChannelStatus::manifestAge() const
{
    std::optional<double> age;
    for (const ProfileStatus &p : profiles)
        if (const Value &v = p.get("sequence_age"); v.present)
            age = std::max(age.value_or(v.number), v.number);
    return age;
}

namespace {

/* The document as the library reads it: any layout, its own messages. */
void readWithLibrary(ChannelStatus &c)
{
    std::unique_ptr<XMLDOC, DocCloser> doc(XMLDOC_New(c.path.c_str()));
    char error[XMLDOC_ERRLEN] = "";
    if (!XMLDOC_Open(doc.get(), nullptr, error)) {
        c.error = error[0] ? error : "cannot be parsed";
        return;
    }
    XMLNODE *root = XMLDOC_GetRoot(doc.get());
    char rootName[64] = "";
    XMLDOC_GetElementName(root, rootName, sizeof rootName);
    if (std::strcmp(rootName, "stream") != 0) {
        c.error = std::string("root element is \"") + rootName + "\", not \"stream\"";
        return;
    }
    c.readable = true;
    c.values = readFields(doc.get(), root, CHANNEL_FIELDS);
    std::unique_ptr<PLIST, ListCloser> list(PLIST_New(10));
    XMLDOC_FindElements(doc.get(), nullptr, "/stream/profiles/profile", list.get());
    for (int i = 0; i < PLIST_Num(list.get()); i++) {
        auto *p = static_cast<XMLNODE *>(PLIST_Get(list.get(), i));
        c.profiles.push_back({readFields(doc.get(), p, PROFILE_FIELDS)});
    }
}

/* What XMLDOC_GetElementText gives into a buffer of 1024 bytes (which
 * readFields starts empty): a branch's or an over-long text stays empty. */
std::vector<Value> scannedFields(const scan::Document &doc, const scan::Element &parent,
                                 std::span<const Field> fields)
{
    std::vector<Value> values;
    values.reserve(fields.size());
    for (const Field &f : fields) {
        const scan::Element *e = doc.child(parent, f.name);
        if (!e) {
            values.emplace_back();
            continue;
        }
        std::string text = e->children.empty() ? scan::unescape(e->text) : "";
        if (text.size() >= 1024)
            text.clear();
        values.push_back(parse(f.kind, std::strcmp(f.name, "url") == 0 ? publicAddress(text) : std::move(text)));
    }
    return values;
}

/* The document read under its lock and scanned; false when it is to be
 * left to the library. A lock not had within the wait is reported as the
 * library reports it, rather than waited for a second time. */
bool readScanned(ChannelStatus &c)
{
    std::string text;
    scan::Document doc;
    scan::FileRead got = scan::readFile(c.path, true, text);
    if (got == scan::FileRead::NotLocked) {
        c.error = ("Can't lock file '" + c.path + "'").substr(0, XMLDOC_ERRLEN - 1);
        return true;
    }
    if (got != scan::FileRead::Read || !scan::scan(std::move(text), doc) || doc.root().name != "stream")
        return false;
    c.readable = true;
    c.values = scannedFields(doc, doc.root(), CHANNEL_FIELDS);
    for (size_t i : doc.root().children) {
        const scan::Element &list = doc.elements[i];
        if (list.name != "profiles")
            continue;
        for (size_t k : list.children)
            if (doc.elements[k].name == "profile")
                c.profiles.push_back({scannedFields(doc, doc.elements[k], PROFILE_FIELDS)});
    }
    return true;
}

} // namespace

ChannelStatus readChannel(int engine, int id, const std::string &path, std::time_t now)
{
    ChannelStatus c;
    c.engine = engine;
    c.id = id;
    c.path = path;
    struct stat st{};
    if (stat(path.c_str(), &st) != 0) {
        c.error = std::string("cannot be read: ") + std::strerror(errno);
        return c;
    }
    c.age_seconds = std::max<double>(0, static_cast<double>(now - st.st_mtime));
    if (!S_ISREG(st.st_mode)) {
        c.error = "not a regular file";
        return c;
    }
    if (!readScanned(c))
        readWithLibrary(c);
    return c;
}

std::string findThumbnail(int engine, int id)
{
    if (engine <= 0 || id < 0)
        return "";
    EngineStatus e = readEngine(engine, vrl_pathf(PATH_OTT_STATE_FMT, engine), 0, id);
    return e.channels.empty() ? "" : e.channels.front().thumbnail;
}

std::optional<RecorderState> readRecorderState(const std::string &path)
{
    FILE *f = std::fopen(path.c_str(), "r");
    if (!f)
        return std::nullopt;
    RecorderState s;
    bool any = false;
    char line[2048];
    while (std::fgets(line, sizeof line, f)) {
        std::string l(line);
        while (!l.empty() && (l.back() == '\n' || l.back() == ' '))
            l.pop_back();
        if (l.rfind("recording=", 0) == 0) {
            s.recording = l.substr(10) == "1";
            any = true;
        } else if (l.rfind("updated=", 0) == 0) {
            s.updated = static_cast<std::time_t>(std::atoll(l.c_str() + 8));
        } else if (l.rfind("message=", 0) == 0) {
            s.message = l.substr(8);
        }
    }
    std::fclose(f);
    return any ? std::optional<RecorderState>(s) : std::nullopt;
}

Snapshot readSnapshot(std::time_t now)
{
    Snapshot s;
    s.taken = now;
    s.recorder = readRecorderState(vrl_path(PATH_HISTORY_STATE));
    std::string var = vrl_path(PATH_VAR_DIR);
    Dir d(opendir(var.c_str()));
    if (!d)
        return s;
    std::map<int, std::string> engines;
    while (dirent *entry = readdir(d.get()))
        if (auto n = numberIn(entry->d_name, "ott", ""); n && *n > 0)
            engines[*n] = var + entry->d_name;
    /* Engines are read side by side, one directory each: an answer waits
     * for all of them, and the machine has more than one core to give. */
    std::vector<std::pair<int, std::string>> list(engines.begin(), engines.end());
    s.engines.resize(list.size());
    std::atomic<size_t> next{0};
    auto work = [&] {
        for (size_t i; (i = next.fetch_add(1)) < list.size();)
            s.engines[i] = readEngine(list[i].first, list[i].second, now);
    };
    {
        std::vector<std::jthread> helpers;
        size_t wanted = std::min<size_t>(list.size(), std::max(1u, std::thread::hardware_concurrency()));
        try {
            while (helpers.size() + 1 < wanted)
                helpers.emplace_back(work);
        } catch (const std::system_error &) {
            /* fewer helpers: the others take their share */
        }
        work();
    }
    return s;
}

} // namespace dashboard
