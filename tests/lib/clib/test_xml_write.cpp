/* Writer: the exact file layout, the crc and release attributes, element
 * CRCs, refused trees and reading values from a file's head. */
#include <gtest/gtest.h>

#include <string>

#include "capture.h"
#include "algo/crc.h"
#include "testenv.h"
#include "xml_testutil.h"

using namespace xmltest;

namespace {

/* plain with the crc attribute inserted after last_root_attribute. */
std::string with_crc(const std::string &plain, const std::string &last_root_attribute)
{
    // Room for 16 characters: the blank, crc=, two quotes, eight hex digits and the terminator.
    char attr[32];
    // The checksum is taken over the text while it still has no crc attribute, so the stored value
    // does not cover itself. A reader has to leave the attribute out in the same way before
    // comparing.
    snprintf(attr, sizeof attr, " crc=\"%08x\"", crc32(plain.data(), plain.size()));
    std::string full = plain;
    // The first match counts, so last_root_attribute must occur in plain and must be specific
    // enough not to match earlier than the end of the root's attributes.
    full.insert(full.find(last_root_attribute) + last_root_attribute.size(), attr);
    return full;
}

// Used to check XMLDOC_ElementCrc against the literal text of one element, which starts at column
// 0 and includes its final line feed.
uint32_t crc_of(const std::string &s)
{
    return crc32(s.data(), s.size());
}

TEST(XmlWrite, PublishedChecksums)
{
    // The expected checksums are literals instead of results of with_crc. A change to crc32 or to
    // the layout therefore fails here even when the writer and the helper would still agree with
    // each other.
    auto status = new_doc();
    XMLDOC_SetElementText(XMLDOC_AddElement(XMLDOC_SetRoot(status.get(), "status"), "engine"), "3");
    EXPECT_EQ(text_of(status.get()), "<?xml version=\"1.0\"?>\n"
                                     "<status crc=\"8ca9ef58\">\n"
                                     "  <engine>3</engine>\n"
                                     "</status>\n");
    auto a = new_doc();
    XMLDOC_SetRoot(a.get(), "a");
    EXPECT_EQ(text_of(a.get()), "<?xml version=\"1.0\"?>\n<a crc=\"84999722\"></a>\n");
    // The element's crc covers its own lines without the XML declaration, so it differs from the
    // crc attribute above, which covers the declaration too.
    EXPECT_EQ(XMLDOC_ElementCrc(XMLDOC_GetRoot(a.get())), crc_of("<a></a>\n"));
}

TEST(XmlWrite, Layout)
{
    auto doc = new_doc();
    XMLDOC_SetStylesheet(doc.get(), "view.xsl");
    XMLNODE *cfg = XMLDOC_SetRoot(doc.get(), "cfg");
    // The value holds all five characters that are written as entities, so the expected root line
    // shows each replacement once or more.
    XMLDOC_SetAttribute(cfg, "v", "1<2 & \"q\" 'a'>");
    XMLNODE *net = XMLDOC_AddElement(cfg, "net");
    XMLNODE *ip = XMLDOC_AddElement(net, "ip");
    XMLDOC_SetAttribute(ip, "kind", "v4");
    XMLDOC_SetAttribute(ip, "mask", "24");
    XMLDOC_SetElementText(ip, "10.0.0.1");
    XMLDOC_AddElement(cfg, "empty");
    // An element that has lost its only child must look like one that never had any: start and end
    // tag on one line, with no line feed between them.
    XMLNODE *emptied = XMLDOC_AddElement(cfg, "emptied");
    XMLDOC_DeleteElement(XMLDOC_AddElement(emptied, "gone"));

    const std::string plain = "<?xml version=\"1.0\"?>\n"
                              "<?xml-stylesheet type=\"text/xsl\" href=\"view.xsl\" ?>\n"
                              "<cfg v=\"1&lt;2 &amp; &quot;q&quot; &apos;a&apos;&gt;\">\n"
                              "  <net>\n"
                              "    <ip kind=\"v4\" mask=\"24\">10.0.0.1</ip>\n"
                              "  </net>\n"
                              "  <empty></empty>\n"
                              "  <emptied></emptied>\n"
                              "</cfg>\n";
    // The crc goes behind the root's last attribute. The search string is the tail of the escaped
    // value with its closing quote, which occurs just once in plain.
    EXPECT_EQ(text_of(doc.get()), with_crc(plain, "&apos;a&apos;&gt;\""));
    /* The crc attribute lives only in the text. */
    EXPECT_EQ(XMLDOC_HasAttribute(cfg, "crc"), 0);
    // In the document net is indented by two blanks, but its own crc is computed as if it stood at
    // the top level. The value therefore depends on the content and not on the depth.
    EXPECT_EQ(XMLDOC_ElementCrc(net), crc_of("<net>\n  <ip kind=\"v4\" mask=\"24\">10.0.0.1</ip>\n</net>\n"));
    // A document without a root has no text at all; the result is a null pointer, not an empty
    // string.
    EXPECT_EQ(XMLDOC_GetText(new_doc().get(), nullptr), nullptr);
}

TEST(XmlWrite, ReleaseFollowsCrcAndIsKept)
{
    // All steps work on the same document, so a release written in one step is what the next one
    // starts from.
    auto doc = new_doc();
    XMLNODE *r = XMLDOC_SetRoot(doc.get(), "r");
    XMLDOC_SetAttribute(r, "release", "old");
    XMLDOC_SetAttribute(r, "x", "1");
    // The text under the crc has no release attribute. One checksum is therefore valid for all
    // steps, whatever release is written.
    const std::string plain = "<?xml version=\"1.0\"?>\n<r x=\"1\"></r>\n";
    char crc[9];
    snprintf(crc, sizeof crc, "%08x", crc32(plain.data(), plain.size()));
    auto expect = [&](const char *release) {
        return "<?xml version=\"1.0\"?>\n<r x=\"1\" crc=\"" + std::string(crc) + "\" release=\"" +
               release + "\"></r>\n";
    };
    // A null release keeps the one on the root: the third step still writes "2.0" because the
    // second step stored it. A given release replaces the stored one and is escaped.
    struct Step {
        const char *given, *written;
    } steps[] = {{nullptr, "old"}, {"2.0", "2.0"}, {nullptr, "2.0"}, {"a&b", "a&amp;b"}};
    for (const auto &s : steps) {
        SCOPED_TRACE(s.given ? s.given : "(none)");
        EXPECT_EQ(text_of(doc.get(), s.given), expect(s.written));
        // Writing changes the tree as well. The release was set before x but is listed last
        // afterwards, and its value is stored in the escaped form.
        EXPECT_EQ(dump(r), std::string("r[x=1,release=") + s.written + "]");
    }
}

TEST(XmlWrite, OverLongLinesAreRefused)
{
    vrltest::TempDir dir;
    const std::string path = dir.path() + "/long.xml";
    /* The leaf's line is "  <a", the attribute, ">", the text and "</a>";
     * the parser takes lines of up to 2498 characters. */
    struct Case {
        const char *what;
        std::string name, attribute, text;
        size_t refused_line; /* length of line 3 when refused, else 0 */
    } cases[] = {
        {"text that fits", "a", "", std::string(2400, 't'), 0},
        {"line of exactly the limit", "a", "", std::string(2489, 't'), 0},
        {"one character over the limit", "a", "", std::string(2490, 't'), 2499},
        {"text too long", "a", "", std::string(2600, 't'), 2609},
        {"text too long once escaped", "a", "", std::string(600, '&'), 3009},
        {"attribute too long", "a", std::string(2600, 'v'), "", 2614},
        {"attribute and text that fit alone", "a", std::string(1300, 'v'), std::string(1300, 't'), 2614},
        {"name too long", std::string(2600, 'n'), "", "", 5207},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // The file gets known content before the save, so a refused save can be shown to have left
        // it untouched.
        vrltest::write_file(path, "old content\n");
        auto doc = new_doc(path.c_str());
        XMLNODE *leaf = XMLDOC_AddElement(XMLDOC_SetRoot(doc.get(), "r"), c.name.c_str());
        if (!c.attribute.empty())
            XMLDOC_SetAttribute(leaf, "v", c.attribute.c_str());
        if (!c.text.empty())
            XMLDOC_SetElementText(leaf, c.text.c_str());
        char error[XMLDOC_ERRLEN];
        vrltest::captureStderr();
        int saved = XMLDOC_Save(doc.get(), error, nullptr);
        std::string printed = vrltest::capturedStderr();
        // A refusal returns 0, gives the reason both in error and on stderr, and must happen
        // before the target file is opened for writing, or the old content would be lost.
        if (c.refused_line) {
            const std::string why =
                "line 3 would be " + std::to_string(c.refused_line) + " characters long (at most 2498)";
            EXPECT_EQ(saved, 0);
            EXPECT_EQ(std::string(error), "Could not generate XML for document '" + path + "': " + why);
            EXPECT_NE(printed.find(why), std::string::npos) << printed;
            EXPECT_EQ(vrltest::read_file(path), "old content\n");
            continue;
        }
        ASSERT_EQ(saved, 1) << error;
        // Accepted lines are read back through a second document, which proves that the writer's
        // limit is not looser than the parser's.
        auto back = new_doc(path.c_str());
        ASSERT_EQ(XMLDOC_Open(back.get(), nullptr, error), 1) << error;
        // Holds the longest accepted text, 2489 characters, and its terminator.
        char buf[2500];
        EXPECT_EQ(XMLDOC_GetElementText(XMLDOC_FindElement(back.get(), nullptr, "/r/a"), buf,
                                        sizeof buf),
                  1);
        EXPECT_EQ(buf, c.text);
    }
}

/* Trees the parser would not give back as they are: no text, nothing
 * written, and the reason in the message. */
TEST(XmlWrite, UnreadableTreesAreRefused)
{
    vrltest::TempDir dir;
    const std::string path = dir.path() + "/bad.xml";
    struct Case {
        const char *what;
        // The builders capture nothing, so they convert to plain function pointers. They get the
        // document as well as the leaf because some cases change the root or the stylesheet.
        void (*build)(XMLDOC *d, XMLNODE *leaf);
        const char *why;
    } cases[] = {
        {"line feed in a text", [](XMLDOC *, XMLNODE *e) { XMLDOC_SetElementText(e, "a\nb"); },
         "the text of element 'leaf' holds a line break"},
        {"carriage return in a text", [](XMLDOC *, XMLNODE *e) { XMLDOC_SetElementText(e, "a\r"); },
         "the text of element 'leaf' holds a line break"},
        {"line feed in a value", [](XMLDOC *, XMLNODE *e) { XMLDOC_SetAttribute(e, "v", "1\n2"); },
         "attribute 'v' of element 'leaf' holds a line break"},
        {"line feed in the release", [](XMLDOC *d, XMLNODE *) { XMLDOC_SetAttribute(d->root, "release", "1\n"); },
         "attribute 'release' of element 'r' holds a line break"},
        {"unescaped '<' in a raw text", [](XMLDOC *, XMLNODE *e) { XMLDOC_SetElementTextRaw(e, "1<2"); },
         "the text of element 'leaf' holds an unescaped '<', '>', '\"' or '''"},
        {"unescaped '>' in a raw text", [](XMLDOC *, XMLNODE *e) { XMLDOC_SetElementTextRaw(e, "2>1"); },
         "the text of element 'leaf' holds an unescaped '<', '>', '\"' or '''"},
        {"blank in an element name", [](XMLDOC *, XMLNODE *e) { XMLDOC_AddElement(e, "a b"); },
         "the name of element 'a b' does not read back"},
        {"element name like a declaration", [](XMLDOC *, XMLNODE *e) { XMLDOC_AddElement(e, "?x"); },
         "the name of element '?x' does not read back"},
        {"empty element name", [](XMLDOC *, XMLNODE *e) { XMLDOC_AddElement(e, ""); },
         "the name of element '' does not read back"},
        {"'=' in an attribute name", [](XMLDOC *, XMLNODE *e) { XMLDOC_SetAttribute(e, "a=b", "1"); },
         "the name of attribute 'a=b' of element 'leaf' does not read back"},
        {"line feed in the stylesheet", [](XMLDOC *d, XMLNODE *) { XMLDOC_SetStylesheet(d, "a\n.xsl"); },
         "the stylesheet holds a line break"},
        {"nesting deeper than the parser takes",
         [](XMLDOC *, XMLNODE *e) {
             // With the root as level 0 the leaf is at level 1, so this loop ends at level 1001
             // and the element added after it is at 1002, beyond the limit of 1000.
             for (int level = 1; level <= 1000; level++)
                 e = XMLDOC_AddElement(e, "n");
             XMLDOC_AddElement(e, "n");
         },
         "elements are nested deeper than 1000 levels"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        vrltest::write_file(path, "old content\n");
        auto doc = new_doc(path.c_str());
        XMLNODE *leaf = XMLDOC_AddElement(XMLDOC_SetRoot(doc.get(), "r"), "leaf");
        c.build(doc.get(), leaf);
        char error[XMLDOC_ERRLEN];
        // The capture spans both calls, and what they print is dropped below; the reason is
        // checked through error alone.
        vrltest::captureStderr();
        EXPECT_EQ(XMLDOC_Save(doc.get(), error, nullptr), 0);
        // The refusal belongs to generating the text, so asking for the text without saving fails
        // in the same way.
        EXPECT_EQ(XMLDOC_GetText(doc.get(), nullptr), nullptr);
        vrltest::capturedStderr();
        EXPECT_EQ(std::string(error), "Could not generate XML for document '" + path + "': " + c.why);
        EXPECT_EQ(vrltest::read_file(path), "old content\n");
    }

    /* One level less is written and read back. */
    auto doc = new_doc(path.c_str());
    XMLNODE *e = XMLDOC_SetRoot(doc.get(), "r");
    // With the root as level 0 the last element is at level 1000, so the limit itself is still
    // allowed, by the writer and by the parser.
    for (int level = 1; level <= 1000; level++)
        e = XMLDOC_AddElement(e, "n");
    char error[XMLDOC_ERRLEN];
    ASSERT_EQ(XMLDOC_Save(doc.get(), error, nullptr), 1) << error;
    auto back = new_doc(path.c_str());
    EXPECT_EQ(XMLDOC_Open(back.get(), nullptr, error), 1) << error;
}

TEST(XmlWrite, WriteFileFailures)
{
    vrltest::TempDir dir;
    char error[XMLDOC_ERRLEN];
    // A null text stands for a failed generation, so the result of XMLDOC_GetText can be passed on
    // unchecked. The message names no document, since only a path is known here.
    EXPECT_EQ(XMLDOC_WriteFile(nullptr, error, (dir.path() + "/x.xml").c_str()), 0);
    EXPECT_STREQ(error, "Could not generate XML for document");
    const std::string bad = dir.path() + "/no/such/dir.xml";
    // The text is a heap copy to which the test keeps no pointer, so releasing it is left to the
    // call, even when the file cannot be created.
    EXPECT_EQ(XMLDOC_WriteFile(strdup("<a/>\n"), error, bad.c_str()), 0);
    EXPECT_EQ(std::string(error), "Unable to create file '" + bad + "'");
}

TEST(XmlWrite, ReadFileAttribute)
{
    vrltest::TempDir dir;
    const std::string path = dir.path() + "/head.xml";
    vrltest::write_file(path, "<?xml version=\"1.0\"?>\n"
                              "<cfg crc=\"0000abcd\" release=\"7.1\">\n"
                              "  <a name=\"first\">x</a>\n"
                              "  <b only=\"4th\">y</b>\n"
                              "  <c late=\"5th\"/>\n"
                              "</cfg>\n");
    // The size includes the terminator: "7.1" needs 4, and with 3 the value counts as not found
    // instead of being cut short.
    struct Case {
        const char *name;
        int size;
        const char *value; /* nullptr: not found */
    } cases[] = {
        {"release", 20, "7.1"}, {"release", 4, "7.1"}, {"release", 3, nullptr},
        {"name", 20, "first"},  {"only", 20, "4th"},   {"late", 20, nullptr},
        {"absent", 20, nullptr},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.name) + " " + std::to_string(c.size));
        char buf[20] = "";
        int found = XMLDOC_ReadFileAttribute(path.c_str(), c.name, buf, c.size);
        EXPECT_EQ(found, c.value != nullptr);
        if (c.value) {
            EXPECT_STREQ(buf, c.value);
        }
    }
    // The attribute is read as a hex number, so the leading zeros in the file do not matter.
    EXPECT_EQ(XMLDOC_ReadFileCrc(path.c_str()), 0xabcdu);

    /* A long line counts as several pieces of 179 characters. */
    struct Head {
        // The search covers four pieces. With its line feed a line of 400 takes three (179 + 179 +
        // 43), which leaves the fourth for the root tag. A line of 600 takes four (3 * 179 + 64),
        // so the root tag is not reached and the result is 0.
        size_t first_line;
        uint32_t crc;
    } heads[] = {{400, 0x1234}, {600, 0}};
    for (const auto &h : heads) {
        // The comment marks take 7 characters, so the line has exactly the wanted length.
        vrltest::write_file(path, "<!--" + std::string(h.first_line - 7, '-') + "-->\n<r crc=\"1234\">\n</r>\n");
        EXPECT_EQ(XMLDOC_ReadFileCrc(path.c_str()), h.crc) << h.first_line;
    }

    // A missing file is reported on stdout, not stderr, and gives 0, the same result as a file
    // without a crc in its head.
    vrltest::captureStdout();
    EXPECT_EQ(XMLDOC_ReadFileCrc((dir.path() + "/none.xml").c_str()), 0u);
    EXPECT_EQ(vrltest::capturedStdout(),
              "Error! Can't open file " + dir.path() + "/none.xml\n");
}

/* A crc attribute already on the root, left by an open whose check failed
 * or set by a program, is replaced and not covered by the new crc. */
TEST(XmlWrite, CrcLeftOnTheRootIsReplaced)
{
    // The stale value has 21 characters, more than the eight a crc takes, so replacing it must
    // remove the whole value and not just overwrite eight digits.
    const std::string stale_long = "<status crc=\"0123456789abcdef01234\">\n  <engine>3</engine>\n</status>\n";
    // The failed open still leaves its tree in the document, and that tree is what gets written
    // below.
    Parsed failed = parse(stale_long);
    ASSERT_EQ(failed.ok, 0);
    ASSERT_EQ(failed.error, "****** CRC check failed for RAM file");
    auto by_hand = new_doc();
    XMLDOC_SetAttribute(XMLDOC_AddElement(XMLDOC_SetRoot(by_hand.get(), "status"), "engine"), "k", "v");
    XMLDOC_SetAttribute(XMLDOC_GetRoot(by_hand.get()), "crc", "12345678");

    struct Case {
        const char *what;
        XMLDOC *doc;
    } cases[] = {{"left by a failed open", failed.doc.get()}, {"set by hand", by_hand.get()}};
    // The cases hold plain pointers; failed and by_hand own the documents and have to outlive this
    // loop.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        const std::string text = text_of(c.doc);
        // The second search starts behind the first hit, so a find here means two crc attributes.
        EXPECT_EQ(text.find("crc=", text.find("crc=") + 1), std::string::npos) << text;
        Parsed back = parse(text);
        EXPECT_EQ(back.ok, 1) << back.error << "\n" << text;
    }
    // This is the checksum of the same tree built from scratch in PublishedChecksums, so neither
    // the stale value nor its length has entered the new one.
    EXPECT_EQ(text_of(failed.doc.get()), "<?xml version=\"1.0\"?>\n"
                                         "<status crc=\"8ca9ef58\">\n"
                                         "  <engine>3</engine>\n"
                                         "</status>\n");
}

TEST(XmlWrite, CrcHexConversion)
{
    // The tree built below has the crc 8ca9ef58. Hex digits of either case match, while seven
    // digits give a different number and fail.
    struct Case {
        const char *value;
        int passes;
    } cases[] = {
        {"8ca9ef58", 1},
        {"8CA9EF58", 1},
        {"8ca9ef58zz", 1}, /* only the first 8 characters count */
        {"8ca9ef5", 0},
        {"", 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.value);
        auto doc = new_doc();
        XMLNODE *root = XMLDOC_SetRoot(doc.get(), "status");
        XMLDOC_SetElementText(XMLDOC_AddElement(root, "engine"), "3");
        XMLDOC_SetAttribute(root, "crc", c.value);
        // The check recomputes the crc from the tree, although the attribute is part of that tree;
        // it must be left out of the sum for the first case to pass.
        EXPECT_EQ(XMLDOC_CheckCrc(doc.get()), c.passes);
    }
}

} // namespace
