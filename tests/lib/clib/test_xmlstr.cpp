/* Streaming builder: its layout equals the tree writer's (same crc), release
 * handling on finish, option bits, appended trees, and the saved file
 * passing the check on open. */
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "clib/xmlstr.h"
#include "testenv.h"
#include "xml_testutil.h"

using namespace xmltest;

namespace {

struct StrDeleter {
    void operator()(XMLSTR *s) const { XMLSTR_Free(s); }
};
using Builder = std::unique_ptr<XMLSTR, StrDeleter>;

// The builder is freed with the returned pointer, so text obtained from XMLSTR_GetText must not be
// used after that.
Builder builder(int bits = 0, const char *name = "built.xml")
{
    return Builder(XMLSTR_New(name, bits));
}

// The finished text is a separate heap block that the caller frees. A null result becomes
// "(none)", which cannot be mistaken for real output.
std::string finish(XMLSTR *s, const char *release = nullptr)
{
    char *t = XMLSTR_Finish(s, release);
    if (!t)
        return "(none)";
    std::string text(t);
    free(t);
    return text;
}

TEST(XmlStr, SameTextAsTheTreeWriter)
{
    /* status engine="3" with the leaf state "ok", built both ways. */
    auto b = builder();
    XMLSTR_StartElement(b.get(), "status");
    XMLSTR_Attribute(b.get(), "engine", "3");
    XMLSTR_StartElement(b.get(), "state");
    XMLSTR_Text(b.get(), "ok");
    XMLSTR_EndElement(b.get(), "state");
    XMLSTR_EndElement(b.get(), "status");
    // Before finishing, the text has neither a crc nor a line feed after the last end tag. Both
    // are added by XMLSTR_Finish, and the tree writer's crc covers that line feed.
    EXPECT_STREQ(XMLSTR_GetText(b.get()), "<?xml version=\"1.0\"?>\n"
                                          "<status engine=\"3\">\n"
                                          "  <state>ok</state>\n"
                                          "</status>");

    auto doc = new_doc();
    XMLNODE *root = XMLDOC_SetRoot(doc.get(), "status");
    XMLDOC_SetAttribute(root, "engine", "3");
    XMLDOC_SetElementText(XMLDOC_AddElement(root, "state"), "ok");
    // Comparing the whole text compares the crc as well, so one different blank or line feed in
    // the builder's layout would show twice.
    EXPECT_EQ(finish(b.get()), text_of(doc.get()));
}

TEST(XmlStr, NestedDocumentMatchesTree)
{
    // The tree is built first as the reference. It combines what affects the layout: a stylesheet
    // line, escaped values, an element without content and elements nested to different depths.
    auto doc = new_doc();
    XMLDOC_SetStylesheet(doc.get(), "s.xsl");
    XMLNODE *root = XMLDOC_SetRoot(doc.get(), "cfg");
    XMLNODE *net = XMLDOC_AddElement(root, "net");
    XMLDOC_SetAttribute(net, "q", "a&b \"c\"");
    XMLDOC_SetElementText(XMLDOC_AddElement(net, "ip"), "1<2");
    XMLDOC_AddElement(net, "empty");
    XMLNODE *deep = XMLDOC_AddElement(XMLDOC_AddElement(root, "x"), "y");
    XMLDOC_SetElementText(deep, "z");

    auto b = builder();
    // The stylesheet line stands between the declaration and the root, so it has to be added
    // before the first start tag.
    XMLSTR_Stylesheet(b.get(), "s.xsl");
    XMLSTR_StartElement(b.get(), "cfg");
    XMLSTR_StartElement(b.get(), "net");
    XMLSTR_Attribute(b.get(), "q", "a&b \"c\"");
    XMLSTR_Element(b.get(), "ip", "1<2");
    // Started and ended with nothing between, the element must come out as a start and end tag on
    // one line, as in the tree writer.
    XMLSTR_StartElement(b.get(), "empty");
    XMLSTR_EndElement(b.get(), "empty");
    XMLSTR_EndElement(b.get(), "net");
    XMLSTR_StartElement(b.get(), "x");
    XMLSTR_StartElement(b.get(), "y");
    XMLSTR_TextRaw(b.get(), "z");
    XMLSTR_EndElement(b.get(), "y");
    XMLSTR_EndElement(b.get(), "x");
    XMLSTR_EndElement(b.get(), "cfg");
    // The release needs no escaping here, which matters: the tree writer escapes it and the
    // builder writes it as given, so a value with "&" would make the two texts differ.
    EXPECT_EQ(finish(b.get(), "2.1"), text_of(doc.get(), "2.1"));
}

TEST(XmlStr, AppendedTreeKeepsTheLayout)
{
    // The part is parsed at the top level but lands one level deeper, so its lines have to be
    // indented anew instead of being copied.
    Parsed part = parse("<net a=\"1\">\n  <ip>1</ip>\n  <ip>2</ip>\n</net>");
    ASSERT_EQ(part.ok, 1);
    auto b = builder();
    XMLSTR_StartElement(b.get(), "cfg");
    XMLSTR_Attribute(b.get(), "v", "1");
    // The start tag of cfg is still open at this point; appending the tree has to close it first.
    XMLSTR_AppendNode(b.get(), XMLDOC_GetRoot(part.doc.get()));
    // An element after the appended tree shows that the builder's level is back where it was
    // before.
    XMLSTR_Element(b.get(), "name", "box");
    XMLSTR_EndElement(b.get(), "cfg");

    auto doc = new_doc();
    XMLNODE *root = XMLDOC_SetRoot(doc.get(), "cfg");
    XMLDOC_SetAttribute(root, "v", "1");
    XMLDOC_AddBranchCopy(root, XMLDOC_GetRoot(part.doc.get()), 1);
    XMLDOC_SetElementText(XMLDOC_AddElement(root, "name"), "box");
    EXPECT_EQ(finish(b.get()), text_of(doc.get()));
}

TEST(XmlStr, TextsAndAttributes)
{
    struct Case {
        const char *text;
        const char *written;
    } cases[] = {
        {"plain text", "plain text"},
        {"a & b", "a &amp; b"},
        {"<\"'>", "&lt;&quot;&apos;&gt;"},
        {"", ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        // Without the declaration the text starts directly with the element, so it can be compared
        // as a whole.
        auto b = builder(XMLSTR_NO_DECLARATION);
        XMLSTR_StartElement(b.get(), "e");
        XMLSTR_Attribute(b.get(), "v", c.text);
        XMLSTR_Text(b.get(), c.text);
        XMLSTR_EndElement(b.get(), "e");
        // Values and texts are escaped alike. An empty text still closes the start tag and adds
        // nothing else.
        EXPECT_EQ(std::string(XMLSTR_GetText(b.get())),
                  std::string("<e v=\"") + c.written + "\">" + c.written + "</e>");
    }
}

TEST(XmlStr, FinishWithRelease)
{
    // The root_tag strings are formats whose %s takes the crc. With a null release the builder
    // drops a release set while building, unlike the tree writer, which keeps it.
    struct Case {
        const char *what;
        const char *release_attribute; /* set while building, or nullptr */
        bool release_last;             /* ... after the other attribute */
        const char *release;           /* given to finish */
        const char *root_tag;          /* expected, with its crc */
    } cases[] = {
        {"none", nullptr, false, nullptr, "<r a=\"1\" crc=\"%s\">"},
        {"given, unescaped", nullptr, false, "1.0 & co",
         "<r a=\"1\" crc=\"%s\" release=\"1.0 & co\">"},
        {"built-in release is cut", "old", false, nullptr, "<r a=\"1\" crc=\"%s\">"},
        {"built-in release last is cut", "old", true, nullptr, "<r a=\"1\" crc=\"%s\">"},
        {"built-in release replaced", "old", false, "new",
         "<r a=\"1\" crc=\"%s\" release=\"new\">"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        auto b = builder();
        XMLSTR_StartElement(b.get(), "r");
        // The release is set either before or after the other attribute, because cutting it from
        // the middle of the tag and from its end must both leave a well-formed tag.
        if (c.release_attribute && !c.release_last)
            XMLSTR_Attribute(b.get(), "release", c.release_attribute);
        XMLSTR_Attribute(b.get(), "a", "1");
        if (c.release_attribute && c.release_last)
            XMLSTR_Attribute(b.get(), "release", c.release_attribute);
        XMLSTR_Element(b.get(), "leaf", "t");
        XMLSTR_EndElement(b.get(), "r");
        std::string text = finish(b.get(), c.release);

        // The expected crc comes from a tree that never had a release. It fits all cases only if
        // the builder cuts its own release before computing the checksum.
        auto doc = new_doc();
        XMLNODE *root = XMLDOC_SetRoot(doc.get(), "r");
        XMLDOC_SetAttribute(root, "a", "1");
        XMLDOC_SetElementText(XMLDOC_AddElement(root, "leaf"), "t");
        std::string tree = text_of(doc.get());
        // Skips the five characters of crc=" and takes the eight hex digits behind them.
        std::string crc = tree.substr(tree.find("crc=\"") + 5, 8);

        char tag[200];
        snprintf(tag, sizeof tag, c.root_tag, crc.c_str());
        EXPECT_EQ(text, "<?xml version=\"1.0\"?>\n" + std::string(tag) + "\n  <leaf>t</leaf>\n</r>\n");
    }
}

TEST(XmlStr, OptionBits)
{
    /* Without a declaration the first 22 characters are still taken as is. */
    auto bare = builder(XMLSTR_NO_DECLARATION);
    // The declaration line has 22 characters with its line feed. This comment fills the same
    // space, so the search for the root's start tag begins behind it.
    XMLSTR_Append(bare.get(), "<!-- 22 characters -->\n");
    XMLSTR_StartElement(bare.get(), "r");
    XMLSTR_EndElement(bare.get(), "r");
    std::string text = finish(bare.get());
    EXPECT_EQ(text.substr(0, 23), "<!-- 22 characters -->\n");
    EXPECT_NE(text.find("<r crc=\""), std::string::npos);

    // The option removes the leading blanks only; the line feeds between elements stay.
    auto flat = builder(XMLSTR_NO_INDENT);
    XMLSTR_StartElement(flat.get(), "r");
    XMLSTR_Element(flat.get(), "a", "1");
    XMLSTR_EndElement(flat.get(), "r");
    EXPECT_STREQ(XMLSTR_GetText(flat.get()), "<?xml version=\"1.0\"?>\n<r>\n<a>1</a>\n</r>");

    /* No root start tag: nothing to finish. */
    auto empty = builder();
    EXPECT_EQ(finish(empty.get()), "(none)");
}

TEST(XmlStr, AppendBuilderAndLevel)
{
    auto part = builder(XMLSTR_NO_DECLARATION);
    // The level sets the indentation of what follows, two blanks for level 1, so a part can be
    // built separately for the place where it will go.
    XMLSTR_SetLevel(part.get(), 1);
    XMLSTR_Element(part.get(), "a", "1");
    auto b = builder();
    XMLSTR_StartElement(b.get(), "r");
    // The start tag is left open for attributes, and here the test closes it by hand, because the
    // part's text is inserted as it is.
    XMLSTR_Append(b.get(), ">\n");
    XMLSTR_AppendBuilder(b.get(), part.get());
    XMLSTR_Append(b.get(), "\n</r>");
    EXPECT_STREQ(XMLSTR_GetText(b.get()), "<?xml version=\"1.0\"?>\n<r>\n  <a>1</a>\n</r>");
}

TEST(XmlStr, SavedFilePassesTheOpenCheck)
{
    vrltest::TempRoot root;
    struct Case {
        int bits;
        // The check on open recomputes the crc from the tree in the indented layout. Text built
        // without indentation has a different crc and fails, although it is well formed.
        int opens;
    } cases[] = {{0, 1}, {XMLSTR_NO_INDENT, 0}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.bits);
        const std::string path = root.path() + "/built.xml";
        // The old file is far longer than the new text, so a save that did not cut it off would
        // leave "#" characters behind the root.
        vrltest::write_file(path, std::string(40000, '#'));
        auto b = builder(c.bits, path.c_str());
        XMLSTR_StartElement(b.get(), "status");
        XMLSTR_Attribute(b.get(), "engine", "2");
        for (int i = 0; i < 3; i++)
            XMLSTR_Element(b.get(), "item", std::to_string(i).c_str());
        XMLSTR_EndElement(b.get(), "status");
        char error[XMLDOC_ERRLEN];
        ASSERT_EQ(XMLSTR_Save(b.get(), error, "7"), 1) << error;

        auto doc = new_doc(path.c_str());
        EXPECT_EQ(XMLDOC_Open(doc.get(), nullptr, error), c.opens) << error;
        char release[8];
        // This holds for the failed open too: the tree stays available after the crc check has
        // failed.
        EXPECT_EQ(XMLDOC_GetAttribute(XMLDOC_GetRoot(doc.get()), "release", release, sizeof release), 1);
        EXPECT_STREQ(release, "7");
    }
    // Nothing was built, so there is no text to save and the call fails with the message for a
    // null text.
    auto none = builder(0, (root.path() + "/none.xml").c_str());
    char error[XMLDOC_ERRLEN];
    EXPECT_EQ(XMLSTR_Save(none.get(), error, nullptr), 0);
    EXPECT_STREQ(error, "Could not generate XML for document");
}

TEST(XmlStr, MisuseIsFatal)
{
    vrltest::TempRoot root;
    // In this style the child process runs the test program anew up to the death statement instead
    // of continuing from a fork, which is reliable when threads exist.
    testing::FLAGS_gtest_death_test_style = "threadsafe";
    // The empty pattern matches any message, so these cases check only that the process dies: for
    // a name of 100 characters, an end without a start, and a builder that XMLSTR_New did not set
    // up.
    EXPECT_DEATH(XMLSTR_StartElement(builder().get(), std::string(100, 'n').c_str()), "");
    EXPECT_DEATH(XMLSTR_EndElement(builder().get(), "r"), "");
    EXPECT_DEATH(
        {
            XMLSTR other{};
            XMLSTR_AppendBuilder(builder().get(), &other);
        },
        "");
}

} // namespace
