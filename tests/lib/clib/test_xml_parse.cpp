/* Parser: the line-oriented layout, its messages and line numbers, raw and
 * escaped text, the UTF-8 check and the CRC check on open. */
#include <gtest/gtest.h>

#include <string>

#include "capture.h"
#include "testenv.h"
#include "xml_testutil.h"

using namespace xmltest;

namespace {

struct ParseCase {
    const char *what;
    // The whole input, handed over in memory. Line breaks matter, because the parser works line by
    // line.
    std::string text;
    // With 0 quotes and '>' in the text are escaped when stored while ampersands stay as they are.
    // With 1 the text is stored exactly as read.
    int raw;
    const char *tree;  /* expected dump of the root when ok */
    // If tree and error are both null the row only demands that parsing fails. The row with the
    // 150-character tag does this, and its message is checked in LongTagIsShownCut.
    const char *error; /* expected message when not ok */
};

TEST(XmlParse, LayoutTable)
{
    const ParseCase cases[] = {
        {"text on one line", "<a>x</a>", 0, "a{x}", nullptr},
        {"text keeps inner spaces", "<a> x y </a>", 0, "a{ x y }", nullptr},
        {"start and end tag with nothing between", "<a></a>", 0, "a", nullptr},
        {"empty-element tag", "<a/>", 0, "a", nullptr},
        {"empty-element tag with attribute", "<a b=\"1\"/>", 0, "a[b=1]", nullptr},
        {"declaration, group with indented item",
         "<?xml version=\"1.0\"?>\n<group>\n  <item k=\"v\">t</item>\n</group>\n", 0,
         "group(item[k=v]{t})", nullptr},
        {"tabs before a line, blanks and '=' runs in a tag",
         "<r>\n\t<i  a = \"1\"\tb=\"2\" />\n</r>", 0, "r(i[a=1,b=2])", nullptr},
        {"text after a start tag without end tag is ignored", "<g>ignored\n<i/>\n</g>", 0,
         "g(i)", nullptr},
        {"text after an end tag is ignored", "<a>x</a> tail <b>", 0, "a{x}", nullptr},
        {"one-line comment skipped", "<!-- note -->\n<a>\n  <!-- inner -->\n</a>", 0, "a",
         nullptr},
        {"second occurrence of an attribute replaces the first", "<a x=\"1\" y=\"2\" x=\"3\"/>", 0,
         "a[y=2,x=3]", nullptr},
        {"entity in attribute kept as stored, quote escaped", "<a v=\"&amp;'\"/>", 0,
         "a[v=&amp;&apos;]", nullptr},
        {"raw 0 keeps entity references, escapes quotes and '>'", "<a>x &amp; 'y' > \"z\"</a>", 0,
         "a{x &amp; &apos;y&apos; &gt; &quot;z&quot;}", nullptr},
        {"raw 0 keeps a bare ampersand", "<a>x & y</a>", 0, "a{x & y}", nullptr},
        {"raw 1 keeps the text as stored", "<a>x &amp; y</a>", 1, "a{x &amp; y}", nullptr},
        {"end tag at the top ends the parse", "<a/>\n</z>\n<b/>\n<c/>", 0, "a", nullptr},
        {"blank lines and CR LF line ends", "\r\n<a>\r\n\r\n  <b/>\r\n</a>\r\n", 0, "a(b)",
         nullptr},

        {"text split over two lines", "<a>x\ny</a>", 0, nullptr,
         "Error reading element '' (line:2)"},
        {"comment over several lines", "<!-- one\ntwo -->\n<a/>", 0, nullptr,
         "Error reading element '' (line:2)"},
        {"a line of up to 6 characters is no comment", "<a>\n<!-->\n</a>", 0, nullptr,
         "Error closing element '!--' (line:3)"},
        {"document type line", "<!DOCTYPE html>\n<html/>", 0, nullptr,
         "Expected '\"' for attribute (line:1)"},
        {"two top-level elements", "<a/>\n<b/>", 0, nullptr,
         "Xml document 'doc.xml' contains multiple root elements"},
        {"only a declaration", "<?xml version=\"1.0\"?>\n", 0, nullptr,
         "Empty document 'doc.xml'"},
        {"nothing at all", "", 0, nullptr, "Empty document 'doc.xml'"},
        {"blank lines do not count", "<a>\n\n\n\n<b>x</c>\n</a>", 0, nullptr,
         "Error closing element (line:2)"},
        {"leaf without end tag on its line", "<a>x<b/>", 0, nullptr,
         "Error closing element (line:1)"},
        {"input ends inside an element", "<a>\n  <b/>\n", 0, nullptr,
         "Error closing element 'a' (line:2)"},
        {"end tag of another element", "<a>\n</b>", 0, nullptr,
         "Error closing element 'a' (line:2)"},
        {"end tag with a blank", "<a>\n</a >", 0, nullptr, "Error closing element 'a' (line:2)"},
        {"line without a tag", "hello", 0, nullptr, "Error reading element '' (line:1)"},
        {"single character", "<", 0, nullptr, "Error reading element '' (line:1)"},
        {"tag without '>'", "<a\n", 0, nullptr, "Error reading element 'a' (line:1)"},
        {"long tag without '>' is cut", "<" + std::string(150, 'n'), 0, nullptr, nullptr},
        {"value without closing quote", "<a b=\"1/>", 0, nullptr,
         "Attribute syntax error (line:1)"},
        {"attribute without name", "<a =\"1\"/>", 0, nullptr, "Attribute syntax error (line:1)"},
        {"single-quoted value", "<a b='1'/>", 0, nullptr, "Expected '\"' for attribute (line:1)"},
        {"'>' inside a value ends the tag early", "<a b=\"x>y\"/>", 0, nullptr,
         "Attribute syntax error (line:1)"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // The UTF-8 check is switched off here, so a failure in this table comes from the parser.
        Parsed p = parse(c.text, 1, c.raw);
        if (c.tree) {
            ASSERT_EQ(p.ok, 1) << p.error;
            // Success must also leave the message untouched, not just return 1.
            EXPECT_EQ(p.error, "(no error)");
            EXPECT_EQ(dump(XMLDOC_GetRoot(p.doc.get())), c.tree);
            EXPECT_EQ(XMLDOC_GetRoot(p.doc.get())->parent, nullptr);
        } else {
            EXPECT_EQ(p.ok, 0);
            // After a parse error no partial tree is left in the document. A failed CRC check
            // behaves differently, see CrcCheckOnOpen.
            EXPECT_EQ(XMLDOC_GetRoot(p.doc.get()), nullptr);
            if (c.error) {
                EXPECT_EQ(p.error, c.error);
            }
        }
    }
}

TEST(XmlParse, LongTagIsShownCut)
{
    Parsed p = parse("<" + std::string(150, 'n'));
    EXPECT_EQ(p.error, "Error reading element '" + std::string(100, 'n') + "(cont)' (line:1)");
}

// Whatever form the text was stored in, the getters return it unescaped. The first two rows differ
// only in the raw flag and must read back the same.
TEST(XmlParse, ReadBackOfTexts)
{
    struct Case {
        const char *text;
        int raw;
        // One level of escaping is undone, so "&amp;amp;" in the input reads back as "&amp;". Bare
        // quotes and '>' in the same row are escaped on storing with raw 0 and come back as they
        // were.
        const char *element_text;
        const char *attribute;
    } cases[] = {
        {"<a v=\"1&amp;2\">x &amp; y</a>", 0, "x & y", "1&2"},
        {"<a v=\"1&amp;2\">x &amp; y</a>", 1, "x & y", "1&2"},
        {"<a v=\"&lt;&gt;\">&quot;&apos;</a>", 1, "\"'", "<>"},
        {"<a v=\"&lt;&gt;\">&quot;&apos; \"'> &amp;amp;</a>", 0, "\"' \"'> &amp;", "<>"},
        {"<a v=\"\"></a>", 0, "", ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        Parsed p = parse(c.text, 1, c.raw);
        ASSERT_EQ(p.ok, 1) << p.error;
        XMLNODE *root = XMLDOC_GetRoot(p.doc.get());
        char buf[64];
        ASSERT_EQ(XMLDOC_GetElementText(root, buf, sizeof buf), 1);
        EXPECT_STREQ(buf, c.element_text);
        ASSERT_EQ(XMLDOC_GetAttribute(root, "v", buf, sizeof buf), 1);
        EXPECT_STREQ(buf, c.attribute);
    }
}

// The octets are checked before the text is parsed. The message names the first octet that does
// not fit and says whether a lead or a trail octet was due: in "\xC3x" the 'x' is octet 78 where a
// trail octet was expected.
TEST(XmlParse, Utf8Check)
{
    struct Case {
        const char *what;
        std::string text;
        // With 1 the octets are not looked at, and the parser itself accepts FF as ordinary text.
        int skip_check;
        const char *error; /* nullptr: opens */
    } cases[] = {
        {"two-byte sequence", "<a>\xC3\xA9</a>", 0, nullptr},
        {"four-byte sequence", "<a>\xF0\x9F\x98\x80</a>", 0, nullptr},
        {"bad lead octet", "<a>\n<b>\xFF</b>\n</a>", 0,
         "RAM file contains illegal octet (FF), expecting UTF-8 lead octet line=2"},
        {"stray trail octet", "<a>\x80</a>", 0,
         "RAM file contains illegal octet (80), expecting UTF-8 lead octet line=1"},
        {"missing trail octet", "<a>\xC3x</a>", 0,
         "RAM file contains illegal octet (78), expecting UTF-8 trail octet line=1"},
        {"bad octet ignored without the check", "<a>\xFF</a>", 1, nullptr},
        /* The pending trail count runs across the line end, so the check
         * passes and the parser is the one to fail. */
        {"sequence split by a line end", "<a>\xE2\x82\n\xAC</a>", 0,
         "Error reading element '' (line:2)"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // A failed check also prints a notice on standard output, so the capture must start before
        // parsing.
        vrltest::captureStdout();
        Parsed p = parse(c.text, c.skip_check, 0);
        // Fetched before the branch below, so that the capture also ends for rows that open
        // without an error.
        std::string out = vrltest::capturedStdout();
        if (!c.error) {
            EXPECT_EQ(p.ok, 1) << p.error;
            continue;
        }
        EXPECT_EQ(p.ok, 0);
        EXPECT_EQ(p.error, c.error);
        // Tells the two sources of errors apart by the wording: the messages of the check contain
        // "octet", those of the parser do not. The printed notice must appear for the former and
        // be absent for the latter.
        bool utf8_failure = std::string(c.error).find("octet") != std::string::npos;
        EXPECT_EQ(out.find("********************* FILE NOT LEGAL!\n") != std::string::npos,
                  utf8_failure);
    }
}

// A root with a crc attribute has its content checked on open. The rows are made from one good
// text by a single replacement, to show which differences the check notices.
TEST(XmlParse, CrcCheckOnOpen)
{
    // The crc value belongs to exactly this content. Changing the engine text from 3 to 4 is
    // enough to fail, so an edit to this document needs a new value too.
    const std::string good = "<?xml version=\"1.0\"?>\n<status crc=\"8ca9ef58\" release=\"r1\">\n"
                             "  <engine>3</engine>\n</status>\n";
    {
        Parsed p = parse(good);
        ASSERT_EQ(p.ok, 1) << p.error;
        /* crc is gone after a passed check; release stays. */
        EXPECT_EQ(dump(XMLDOC_GetRoot(p.doc.get())), "status[release=r1](engine{3})");
    }
    struct Same {
        // Names the harmless difference; a row here must still open.
        const char *what;
        std::string from, to;
    } same[] = {
        {"upper-case crc digits", "8ca9ef58", "8CA9EF58"},
        /* The check regenerates the text from the tree, and the tree does
         * not hold the blanks before a tag. */
        {"other indentation", "  <engine>", "\t<engine>"},
    };
    for (const auto &c : same) {
        SCOPED_TRACE(c.what);
        std::string text = good;
        // The text to replace must occur in the good document. Otherwise find() returns npos and
        // replace() throws std::out_of_range, so a change to the document has to be matched in the
        // rows.
        text.replace(text.find(c.from), c.from.size(), c.to);
        EXPECT_EQ(parse(text).ok, 1);
    }
    struct Case {
        const char *what;
        std::string from, to;
    } bad[] = {
        {"changed text", "<engine>3<", "<engine>4<"},
        {"changed crc", "8ca9ef58", "8ca9ef59"},
        {"crc too long to be ours", "8ca9ef58", std::string(24, '0') + "8ca9ef58"},
    };
    for (const auto &c : bad) {
        SCOPED_TRACE(c.what);
        std::string text = good;
        text.replace(text.find(c.from), c.from.size(), c.to);
        Parsed p = parse(text);
        EXPECT_EQ(p.ok, 0);
        EXPECT_EQ(p.error, "****** CRC check failed for RAM file");
        // The check runs on the finished tree, so when it fails the tree is already in the
        // document. A caller cannot take a root that is present as proof of a successful open.
        EXPECT_NE(XMLDOC_GetRoot(p.doc.get()), nullptr); /* the parsed tree stays */
    }
}

TEST(XmlParse, LongLinesComeInPieces)
{
    /* 2498 characters fit one line; a longer line is read as two. */
    std::string fits = "<a>" + std::string(2498 - 7, 'x') + "</a>";
    ASSERT_EQ(fits.size(), 2498u);
    EXPECT_EQ(parse(fits).ok, 1);
    Parsed p = parse("<a>" + std::string(3000, 'x') + "</a>");
    EXPECT_EQ(p.ok, 0);
    EXPECT_EQ(p.error, "Error reading element '' (line:2)");
}

// Elements may be nested 1000 deep, and the next level is refused with a message.
TEST(XmlParse, DeepNestingRefused)
{
    std::string deep, close;
    for (int i = 0; i < 1200; i++) {
        deep += "<e>\n";
        close += "</e>\n";
    }
    Parsed p = parse(deep + close);
    EXPECT_EQ(p.ok, 0);
    EXPECT_EQ(p.error, "Element nesting too deep (line:1001)");

    std::string ok, ok_close;
    for (int i = 0; i < 1000; i++) {
        ok += "<e>\n";
        ok_close += "</e>\n";
    }
    // Exactly 1000 levels still open, which pins the limit from the other side.
    EXPECT_EQ(parse(ok + ok_close).ok, 1);
}

// The error buffer is optional: a failing open with a null buffer just returns 0. The same
// document can be opened again afterwards, as the second call shows.
TEST(XmlParse, WithoutErrorBuffer)
{
    auto doc = new_doc();
    EXPECT_EQ(XMLDOC_Open(doc.get(), "<a>\n", nullptr), 0);
    EXPECT_EQ(XMLDOC_Open(doc.get(), "<a/>", nullptr), 1);
}

TEST(XmlParse, OpenFromFile)
{
    vrltest::TempDir dir;
    std::string path = dir.path() + "/doc.xml";
    vrltest::write_file(path, "<?xml version=\"1.0\"?>\n<a>\n  <b>1</b>\n</a>\n");
    auto doc = new_doc(path.c_str());
    char error[XMLDOC_ERRLEN];
    // With null in place of the text, the input is read from the file whose path is the document
    // name given to new_doc.
    ASSERT_EQ(XMLDOC_Open(doc.get(), nullptr, error), 1) << error;
    EXPECT_EQ(dump(XMLDOC_GetRoot(doc.get())), "a(b{1})");

    /* The display name of file messages is the path. */
    vrltest::write_file(path, "<a>\xFF</a>\n");
    auto bad = new_doc(path.c_str());
    vrltest::captureStdout();
    // For input from a file the path stands where the messages for text in memory say "RAM file".
    EXPECT_EQ(XMLDOC_OpenUtf8(bad.get(), nullptr, error), 0);
    // Called only to end the capture; the printed notice itself is checked in Utf8Check.
    vrltest::capturedStdout();
    EXPECT_EQ(std::string(error),
              path + " contains illegal octet (FF), expecting UTF-8 lead octet line=1");

    // This path is never written, so opening it has to fail before any parsing.
    auto missing = new_doc((dir.path() + "/none.xml").c_str());
    vrltest::captureStdout();
    EXPECT_EQ(XMLDOC_Open(missing.get(), nullptr, error), 0);
    std::string out = vrltest::capturedStdout();
    // The failure is reported twice with different wording: in the buffer as "Can't" with the path
    // in quotes, and on standard output as "Cant" without quotes and with a line end.
    EXPECT_EQ(std::string(error), "Can't open file '" + dir.path() + "/none.xml'");
    EXPECT_EQ(out, "Cant open file " + dir.path() + "/none.xml\n");
}

} // namespace
