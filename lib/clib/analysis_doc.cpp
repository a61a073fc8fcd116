/* analysis_doc.cpp - writing and reading the analysis documents. */
#include "clib/analysis_doc.h"

#include "clib/plist.h"
#include "clib/xmldoc.h"

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <unistd.h>

namespace analysis {

namespace {

struct DocFree {
    void operator()(XMLDOC *d) const { XMLDOC_Free(d); }
};
using DocPtr = std::unique_ptr<XMLDOC, DocFree>;

std::string number(double v)
{
    char buf[32];
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    return std::string(buf, r.ptr);
}

std::string number(long long v) { return std::to_string(v); }

std::string attribute(XMLNODE *e, const char *name)
{
    char *copy = XMLDOC_GetAttributeCopy(e, name);
    if (!copy)
        return {};
    std::string s(copy);
    std::free(copy);
    return s;
}

double realAttribute(XMLNODE *e, const char *name)
{
    std::string s = attribute(e, name);
    double v = 0;
    std::from_chars(s.data(), s.data() + s.size(), v);
    return v;
}

long long intAttribute(XMLNODE *e, const char *name)
{
    std::string s = attribute(e, name);
    long long v = 0;
    std::from_chars(s.data(), s.data() + s.size(), v);
    return v;
}

std::string elementText(XMLNODE *e)
{
    char buf[4096];
    return XMLDOC_GetElementText(e, buf, sizeof buf) ? std::string(buf) : std::string();
}

std::vector<XMLNODE *> children(XMLDOC *d, XMLNODE *start, const char *name)
{
    std::vector<XMLNODE *> out;
    PLIST *list = PLIST_New(16);
    XMLDOC_FindElements(d, start, name, list);
    for (int i = 0; i < PLIST_Num(list); i++)
        out.push_back(static_cast<XMLNODE *>(PLIST_Get(list, i)));
    PLIST_Free(list, 0);
    return out;
}

} // namespace

Check &Profile::check(const std::string &name, std::time_t now)
{
    for (Check &c : checks)
        if (c.name == name)
            return c;
    Check &c = checks.emplace_back();
    c.name = name;
    c.since = now;
    return c;
}

const Check *Profile::findCheck(const std::string &name) const
{
    for (const Check &c : checks)
        if (c.name == name)
            return &c;
    return nullptr;
}

bool Profile::anyAlarm() const
{
    for (const Check &c : checks)
        if (c.alarm)
            return true;
    return false;
}

Profile &Document::profile(int id)
{
    for (Profile &p : profiles)
        if (p.id == id)
            return p;
    Profile &p = profiles.emplace_back();
    p.id = id;
    return p;
}

const Profile *Document::findProfile(int id) const
{
    for (const Profile &p : profiles)
        if (p.id == id)
            return &p;
    return nullptr;
}

void setState(Check &c, bool alarm, std::time_t now)
{
    if (c.alarm != alarm) {
        c.alarm = alarm;
        c.since = now;
    }
}

std::string oneLine(const std::string &text)
{
    std::string out;
    out.reserve(text.size());
    for (unsigned char ch : text) {
        if (ch < 0x20) {
            out += '^';
            out += static_cast<char>(ch + 0x40);
        } else if (ch == 0x7f) {
            out += "^?";
        } else {
            out += static_cast<char>(ch);
        }
    }
    return out;
}

std::string toXml(const Document &doc)
{
    DocPtr d(XMLDOC_New("analysis"));
    XMLNODE *root = XMLDOC_SetRoot(d.get(), "analysis");
    XMLDOC_SetAttribute(root, "source", doc.source.c_str());
    XMLDOC_SetAttribute(root, "engine", number(static_cast<long long>(doc.engine)).c_str());
    XMLDOC_SetAttribute(root, "channel", number(static_cast<long long>(doc.channel)).c_str());
    XMLDOC_SetAttribute(root, "updated", number(static_cast<long long>(doc.updated)).c_str());
    for (const Profile &p : doc.profiles) {
        XMLNODE *pe = XMLDOC_AddElement(root, "profile");
        XMLDOC_SetAttribute(pe, "id", number(static_cast<long long>(p.id)).c_str());
        XMLDOC_SetAttribute(pe, "sequence", number(p.sequence).c_str());
        XMLDOC_SetAttribute(pe, "updated", number(static_cast<long long>(p.updated)).c_str());
        if (!p.error.empty())
            XMLDOC_SetAttribute(pe, "error", oneLine(p.error).c_str());
        for (const Check &c : p.checks) {
            XMLNODE *ce = XMLDOC_AddElement(pe, "check");
            XMLDOC_SetAttribute(ce, "name", oneLine(c.name).c_str());
            XMLDOC_SetAttribute(ce, "state", c.alarm ? "alarm" : "ok");
            XMLDOC_SetAttribute(ce, "since", number(static_cast<long long>(c.since)).c_str());
            XMLDOC_SetAttribute(ce, "value", number(c.value).c_str());
            XMLDOC_SetAttribute(ce, "total", number(c.total).c_str());
            if (c.priority)
                XMLDOC_SetAttribute(ce, "priority", number(static_cast<long long>(c.priority)).c_str());
            if (!c.evidence.empty())
                XMLDOC_SetElementText(ce, oneLine(c.evidence).c_str());
        }
        for (const Figure &f : p.figures) {
            XMLNODE *fe = XMLDOC_AddElement(pe, "figure");
            XMLDOC_SetAttribute(fe, "name", oneLine(f.name).c_str());
            XMLDOC_SetAttribute(fe, "value", number(f.value).c_str());
            if (!f.unit.empty())
                XMLDOC_SetAttribute(fe, "unit", oneLine(f.unit).c_str());
        }
    }
    char *text = XMLDOC_GetText(d.get(), nullptr);
    if (!text)
        return {};
    std::string s(text);
    std::free(text);
    return s;
}

bool write(const std::string &path, const Document &doc, std::string *error)
{
    std::string text = toXml(doc);
    if (text.empty()) {
        if (error)
            *error = "document too large";
        return false;
    }
    std::string tmp = path + ".tmp";
    FILE *f = std::fopen(tmp.c_str(), "w");
    if (!f) {
        if (error)
            *error = tmp + ": " + std::strerror(errno);
        return false;
    }
    bool ok = std::fwrite(text.data(), 1, text.size(), f) == text.size();
    ok = (std::fclose(f) == 0) && ok;
    if (ok && std::rename(tmp.c_str(), path.c_str()) == 0)
        return true;
    if (error)
        *error = path + ": " + std::strerror(errno);
    unlink(tmp.c_str());
    return false;
}

std::optional<Document> parse(const std::string &text, std::string *error)
{
    DocPtr d(XMLDOC_New("analysis"));
    char why[XMLDOC_ERRLEN] = "";
    if (!XMLDOC_Open(d.get(), text.c_str(), why)) {
        if (error)
            *error = why;
        return std::nullopt;
    }
    XMLNODE *root = XMLDOC_GetRoot(d.get());
    char name[32] = "";
    if (!root || !XMLDOC_GetElementName(root, name, sizeof name) || std::strcmp(name, "analysis") != 0) {
        if (error)
            *error = "not an analysis document";
        return std::nullopt;
    }
    Document doc;
    doc.source = attribute(root, "source");
    doc.engine = static_cast<int>(intAttribute(root, "engine"));
    doc.channel = static_cast<int>(intAttribute(root, "channel"));
    doc.updated = static_cast<std::time_t>(intAttribute(root, "updated"));
    for (XMLNODE *pe : children(d.get(), root, "profile")) {
        Profile &p = doc.profiles.emplace_back();
        p.id = static_cast<int>(intAttribute(pe, "id"));
        p.sequence = intAttribute(pe, "sequence");
        p.updated = static_cast<std::time_t>(intAttribute(pe, "updated"));
        p.error = attribute(pe, "error");
        for (XMLNODE *ce : children(d.get(), pe, "check")) {
            Check &c = p.checks.emplace_back();
            c.name = attribute(ce, "name");
            c.alarm = attribute(ce, "state") == "alarm";
            c.since = static_cast<std::time_t>(intAttribute(ce, "since"));
            c.value = realAttribute(ce, "value");
            c.total = intAttribute(ce, "total");
            c.priority = static_cast<int>(intAttribute(ce, "priority"));
            c.evidence = elementText(ce);
        }
        for (XMLNODE *fe : children(d.get(), pe, "figure")) {
            Figure &f = p.figures.emplace_back();
            f.name = attribute(fe, "name");
            f.value = realAttribute(fe, "value");
            f.unit = attribute(fe, "unit");
        }
    }
    return doc;
}

std::optional<Document> read(const std::string &path, std::string *error)
{
    FILE *f = std::fopen(path.c_str(), "r");
    if (!f) {
        if (error)
            *error = path + ": " + std::strerror(errno);
        return std::nullopt;
    }
    std::string text;
    char buf[8192];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0)
        text.append(buf, n);
    std::fclose(f);
    return parse(text, error);
}

} // namespace analysis
