/* The dashboard's quick document scanner against the XML library: every
 * text the scanner takes, the library takes too and reads to the same
 * names, attribute values and texts; the layouts the library writes are
 * taken, any other text is left to the library. The readers give the
 * library's answers for documents the scanner leaves. */
#include "clib/analysis_doc.h"
#include "clib/xmldoc.h"
#include "dashboard/analysis_reader.h"
#include "dashboard/doc_scan.h"
#include "dashboard/status_reader.h"
#include "status_fixture.h"

#include <gtest/gtest.h>
#include <cstdio>
#include <memory>
#include <zlib.h>

namespace {

namespace scan = dashboard::scan;

constexpr std::time_t NOW = 2000000000;

/* The root's crc and release are the document's seal, not its content. */
bool seal(const std::string &name, bool root) { return root && (name == "crc" || name == "release"); }

/* A tree as readers see it: names, unescaped values and texts, nesting. */
std::string describe(XMLNODE *e, bool root = true)
{
    char name[256] = "";
    XMLDOC_GetElementName(e, name, sizeof name);
    std::string out = std::string("<") + name;
    for (int i = 0; e->attributes && i < PLIST_Num(e->attributes); i++) {
        auto *a = static_cast<XMLATTRIB *>(PLIST_Get(e->attributes, i));
        if (seal(a->name, root))
            continue;
        char *v = XMLDOC_GetAttributeCopy(e, a->name);
        out += std::string(" ") + a->name + "=[" + v + "]";
        free(v);
    }
    out += ">";
    std::vector<char> text(8192);
    if (XMLDOC_GetElementText(e, text.data(), static_cast<int>(text.size())))
        out += "[" + std::string(text.data()) + "]";
    for (int i = 0; e->children && i < PLIST_Num(e->children); i++)
        out += describe(static_cast<XMLNODE *>(PLIST_Get(e->children, i)), false);
    return out + "</>";
}

std::string describe(const scan::Document &d, const scan::Element &e, bool root = true)
{
    std::string out = "<" + std::string(e.name);
    for (const scan::Attribute &a : e.attributes)
        if (!seal(std::string(a.name), root))
            out += " " + std::string(a.name) + "=[" + scan::unescape(a.value) + "]";
    out += ">";
    if (e.children.empty())
        out += "[" + scan::unescape(e.text) + "]";
    for (size_t i : e.children)
        out += describe(d, d.elements[i], false);
    return out + "</>";
}

struct DocFree {
    void operator()(XMLDOC *d) const { XMLDOC_Free(d); }
};

/* The library's reading of text, or "" when it refuses it. */
std::string libraryReading(const std::string &text)
{
    std::unique_ptr<XMLDOC, DocFree> d(XMLDOC_New("scan test"));
    char error[XMLDOC_ERRLEN] = "";
    if (!XMLDOC_Open(d.get(), text.c_str(), error))
        return "";
    return describe(XMLDOC_GetRoot(d.get()));
}

/* text with the crc the library would give it: its CRC-32 as the root's
 * first attribute (text must not have one). */
std::string sealed(const std::string &text, const char *release = nullptr)
{
    char crc[32];
    std::snprintf(crc, sizeof crc, " crc=\"%08lx\"",
                  crc32(0L, reinterpret_cast<const Bytef *>(text.data()), static_cast<uInt>(text.size())));
    size_t line = 0;
    while ((line = text.find("\n<", line)) != std::string::npos && (text[line + 2] == '?' || text[line + 2] == '!'))
        line++;
    size_t rootTag = text.find('>', line == std::string::npos ? 0 : line);
    std::string out = text;
    out.insert(rootTag, std::string(crc) + (release ? std::string(" release=\"") + release + "\"" : ""));
    return out;
}

const std::string DECL = "<?xml version=\"1.0\"?>\n";

/* A document made and written by the library, with every kind of element
 * and value: escaped characters, an unknown entity kept, empty texts. */
std::string libraryWritten(const char *release = nullptr)
{
    std::unique_ptr<XMLDOC, DocFree> d(XMLDOC_New("made"));
    XMLNODE *root = XMLDOC_SetRoot(d.get(), "stream");
    XMLDOC_SetAttribute(root, "engine", "1");
    XMLDOC_SetElementText(XMLDOC_AddElement(root, "name"), "News & \"Sport\" <HD> it's");
    XMLDOC_AddElement(root, "alarmtxt");
    XMLDOC_SetElementTextRaw(XMLDOC_AddElement(root, "url"), "http://h/p?a=1&amp;b=2&x;");
    XMLNODE *profiles = XMLDOC_AddElement(root, "profiles");
    for (const char *n : {"a", "b"}) {
        XMLNODE *p = XMLDOC_AddElement(profiles, "profile");
        XMLDOC_SetAttribute(p, "id", n);
        XMLDOC_SetAttribute(p, "note", "x < y & \"q\" 'z'");
        XMLDOC_SetElementText(XMLDOC_AddElement(p, "name"), n);
        XMLDOC_AddElement(p, "empty");
    }
    char *text = XMLDOC_GetText(d.get(), release);
    std::string out = text ? text : "";
    free(text);
    return out;
}

std::string replaced(std::string s, const std::string &from, const std::string &to)
{
    size_t at = s.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    if (at != std::string::npos)
        s.replace(at, from.size(), to);
    return s;
}

TEST(DocScan, TakesWhatTheLibraryWritesAndReadsItAlike)
{
    const std::string body = DECL + "<stream v=\"1\">\n  <a>x &amp;lt; y &foo; z</a>\n  <b></b>\n"
                                    "  <list>\n    <item n=\"&quot;1&quot;\">one</item>\n  </list>\n</stream>\n";
    struct Case {
        const char *what;
        std::string text;
        bool taken; /* by the scanner: the layout is the library's own */
    };
    const std::string written = libraryWritten();
    const Case cases[] = {
        {"written by the library", written, true},
        {"with a release after the crc", libraryWritten("7.1"), true},
        {"with a release before the crc",
         replaced(sealed(body), "<stream v=\"1\"", "<stream v=\"1\" release=\"2\""), true},
        {"crc in upper case", [&] {
             std::string s = sealed(body);
             size_t at = s.find("crc=\"") + 5;
             for (size_t i = at; i < at + 8; i++)
                 s[i] = static_cast<char>(std::toupper(static_cast<unsigned char>(s[i])));
             return s;
         }(), true},
        {"a root leaf", sealed(DECL + "<stream>text</stream>\n"), true},
        {"a crc that does not match", replaced(written, "<name>", "<name>x"), false},
        {"no crc", body, false},
        {"a comment line", sealed(replaced(body, "  <b></b>\n", "  <!-- note -->\n  <b></b>\n")), false},
        {"a blank line", sealed(replaced(body, "  <b></b>\n", "\n  <b></b>\n")), false},
        {"CRLF line ends", sealed(replaced(replaced(body, "</a>\n", "</a>\r\n"), "</b>\n", "</b>\r\n")), false},
        {"three-space indent", sealed(replaced(body, "  <b>", "   <b>")), false},
        {"tab indent", sealed(replaced(body, "  <b>", "\t<b>")), false},
        {"a raw apostrophe in a text", sealed(replaced(body, "<a>x", "<a>it's x")), false},
        {"a raw quote in a text", sealed(replaced(body, "<a>x", "<a>\"x")), false},
        {"a raw '>' in a text", sealed(replaced(body, "<a>x", "<a>x>")), false},
        {"a raw apostrophe in a value", sealed(replaced(body, "v=\"1\"", "v=\"it's\"")), false},
        {"a duplicate attribute", sealed(replaced(body, "v=\"1\"", "v=\"1\" v=\"2\"")), false},
        {"two spaces before an attribute", sealed(replaced(body, " v=", "  v=")), false},
        {"an empty-element tag", sealed(replaced(body, "<b></b>", "<b/>")), false},
        {"a branch without children", sealed(replaced(body, "  <b></b>\n", "  <b>\n  </b>\n")), false},
        {"text after a leaf's end tag", sealed(replaced(body, "</a>\n", "</a> \n")), false},
        {"a wrong end tag", sealed(replaced(body, "</list>", "</lost>")), false},
        {"a second root", sealed(body + "<stream></stream>\n"), false},
        {"no final line end", sealed(body.substr(0, body.size() - 1)), false},
        {"no declaration", [&] {
             std::string s = sealed(body);
             return s.substr(DECL.size());
         }(), false},
        {"a stylesheet line",
         sealed(DECL + "<?xml-stylesheet type=\"text/xsl\" href=\"s.xsl\" ?>\n" + body.substr(DECL.size())), false},
        {"a NUL byte", sealed(replaced(body, "<a>x", std::string("<a>\0x", 5))), false},
        {"empty", "", false},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.what);
        scan::Document doc;
        bool taken = scan::scan(k.text, doc);
        EXPECT_EQ(taken, k.taken);
        if (taken) {
            EXPECT_EQ(describe(doc, doc.root()), libraryReading(k.text));
        }
    }
}

TEST(DocScan, UnescapesAsTheLibraryGetters)
{
    const struct {
        const char *escaped, *plain;
    } cases[] = {
        {"a &amp; b", "a & b"},
        {"&quot;&apos;&lt;&gt;", "\"'<>"},
        {"&amp;lt;", "&lt;"},
        {"&foo; &#38; & &am", "&foo; &#38; & &am"},
        {"", ""},
    };
    for (const auto &k : cases)
        EXPECT_EQ(scan::unescape(k.escaped), k.plain) << k.escaped;
}

/* Documents the scanner leaves are read by the library: a status document
 * and an analysis document edited by hand (no crc, a comment) read as
 * before, one with a broken crc is reported with the library's reason. */
TEST(DocScan, ReadersFallBackToTheLibrary)
{
    vrltest::TempRoot root;
    const std::string status = vrl_pathf(PATH_OTT_STATUS_FMT, 1, 4);
    ASSERT_TRUE(dashtest::writeStatusDocument(1, 4, dashtest::channelElements("Four", 1),
                                              {dashtest::profileElements("640x360", 800000)}));
    const std::string written = vrltest::read_file(status);
    dashboard::ChannelStatus scanned = dashboard::readChannel(1, 4, status, NOW);
    ASSERT_TRUE(scanned.readable) << scanned.error;

    size_t crc = written.find(" crc=\"");
    std::string edited = written.substr(0, crc) + written.substr(crc + 15);
    edited = replaced(edited, "  <name>", "  <!-- edited -->\n  <name>");
    vrltest::write_file(status, edited);
    dashboard::ChannelStatus byLibrary = dashboard::readChannel(1, 4, status, NOW);
    ASSERT_TRUE(byLibrary.readable) << byLibrary.error;
    EXPECT_EQ(byLibrary.get("name").text, "Four");
    ASSERT_EQ(byLibrary.values.size(), scanned.values.size());
    for (size_t i = 0; i < scanned.values.size(); i++)
        EXPECT_EQ(byLibrary.values[i].text, scanned.values[i].text) << dashboard::channelFields()[i].name;
    ASSERT_EQ(byLibrary.profiles.size(), 1u);
    EXPECT_EQ(byLibrary.profiles[0].get("bitrate").text, "800000");

    vrltest::write_file(status, replaced(written, "<name>Four", "<name>Fours"));
    dashboard::ChannelStatus broken = dashboard::readChannel(1, 4, status, NOW);
    EXPECT_FALSE(broken.readable);
    EXPECT_NE(broken.error.find("CRC check failed"), std::string::npos) << broken.error;

    analysis::Document a;
    a.source = "transport";
    a.engine = 1;
    a.channel = 4;
    a.updated = NOW;
    analysis::Profile &p = a.profile(0);
    p.checks.push_back({"PAT_error", true, NOW - 5, 2.5, 7, 1, "pid 0: gap"});
    p.figures.push_back({"packets", 11280, ""});
    const std::string path = vrl_pathf(PATH_OTT_ANALYSIS_FMT, 1, 4, "transport");
    std::string text = analysis::toXml(a);
    crc = text.find(" crc=\"");
    vrltest::write_file(path, replaced(text.substr(0, crc) + text.substr(crc + 15), "  <profile",
                                       "  <!-- edited -->\n  <profile"));
    auto docs = dashboard::readAnalysisDocs(vrl_pathf(PATH_OTT_STATE_FMT, 1));
    ASSERT_EQ(docs[4].size(), 1u);
    const dashboard::AnalysisDoc &d = docs[4][0];
    EXPECT_EQ(d.error, "");
    ASSERT_EQ(d.profiles.size(), 1u);
    ASSERT_EQ(d.profiles[0].checks.size(), 1u);
    EXPECT_EQ(d.profiles[0].checks[0].evidence, "pid 0: gap");
    EXPECT_EQ(d.profiles[0].checks[0].total, 7);
    EXPECT_EQ(d.profiles[0].figures.at(0).value, 11280);
}

/* What the scanner reads of an analysis document is what analysis::read
 * makes of it, field by field, including numbers that do not parse. */
TEST(DocScan, AnalysisDocumentsReadAsTheLibraryReadsThem)
{
    vrltest::TempRoot root;
    analysis::Document a;
    a.source = "content";
    a.engine = 2;
    a.channel = 9;
    a.updated = NOW;
    for (int id : {0, 3}) {
        analysis::Profile &p = a.profile(id);
        p.sequence = 901 + id;
        p.updated = NOW - id;
        p.error = id ? "no pictures & no \"sound\"" : "";
        p.checks.push_back({"black", id == 3, NOW - 60, 0.125, 3, 0, "black for 2.0 s <x>"});
        p.checks.push_back({"silent", false, NOW - 61, -1e-7, 0, 2, ""});
        p.figures.push_back({"pictures", 50, ""});
        p.figures.push_back({"video_seconds", 1.96, "s"});
    }
    vrltest::make_dirs(vrl_pathf(PATH_OTT_STATE_FMT, 2));
    const std::string path = vrl_pathf(PATH_OTT_ANALYSIS_FMT, 2, 9, "content");
    std::string error;
    ASSERT_TRUE(analysis::write(path, a, &error)) << error;
    /* Values that are no number (or a number and more) read alike too. */
    std::string text = vrltest::read_file(path);
    size_t crc = text.find(" crc=\"");
    text = sealed(replaced(replaced(text.substr(0, crc) + text.substr(crc + 15), "total=\"3\"", "total=\"3x\""),
                           "value=\"50\"", "value=\"many\""));
    vrltest::write_file(path, text);
    scan::Document probe;
    ASSERT_TRUE(scan::scan(text, probe)) << "the writer's layout must be taken";

    auto expected = analysis::read(path, &error);
    ASSERT_TRUE(expected) << error;
    auto docs = dashboard::readAnalysisDocs(vrl_pathf(PATH_OTT_STATE_FMT, 2));
    ASSERT_EQ(docs[9].size(), 1u);
    const dashboard::AnalysisDoc &got = docs[9][0];
    EXPECT_EQ(got.error, "");
    EXPECT_EQ(got.updated, expected->updated);
    ASSERT_EQ(got.profiles.size(), expected->profiles.size());
    for (size_t i = 0; i < got.profiles.size(); i++) {
        const analysis::Profile &g = got.profiles[i], &e = expected->profiles[i];
        EXPECT_EQ(g.id, e.id);
        EXPECT_EQ(g.sequence, e.sequence);
        EXPECT_EQ(g.updated, e.updated);
        EXPECT_EQ(g.error, e.error);
        ASSERT_EQ(g.checks.size(), e.checks.size());
        for (size_t c = 0; c < g.checks.size(); c++) {
            EXPECT_EQ(g.checks[c].name, e.checks[c].name);
            EXPECT_EQ(g.checks[c].alarm, e.checks[c].alarm);
            EXPECT_EQ(g.checks[c].since, e.checks[c].since);
            EXPECT_EQ(g.checks[c].value, e.checks[c].value);
            EXPECT_EQ(g.checks[c].total, e.checks[c].total);
            EXPECT_EQ(g.checks[c].priority, e.checks[c].priority);
            EXPECT_EQ(g.checks[c].evidence, e.checks[c].evidence);
        }
        ASSERT_EQ(g.figures.size(), e.figures.size());
        for (size_t f = 0; f < g.figures.size(); f++) {
            EXPECT_EQ(g.figures[f].name, e.figures[f].name);
            EXPECT_EQ(g.figures[f].value, e.figures[f].value);
            EXPECT_EQ(g.figures[f].unit, e.figures[f].unit);
        }
    }
}

} // namespace
