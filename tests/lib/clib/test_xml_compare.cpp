/* Tree comparison: each option bit, subset mode, lists, strict order, and
 * the message naming the first difference. */
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "xml_testutil.h"

using namespace xmltest;

namespace {

constexpr int CHILDREN = XMLCMP_CHILDREN, NO_ATTR = XMLCMP_NO_ATTRIBUTES, SUBSET = XMLCMP_SUBSET,
              VALUES = XMLCMP_VALUES, ORDERED = XMLCMP_ORDERED, NO_TOP = XMLCMP_NO_TOP_ATTRIBUTES;

/* Trees are written one element per line, as the parser reads them. */
const char *const BASE = "<cfg v=\"1\">\n"
                         "  <net a=\"1\" b=\"2\">\n"
                         "    <ip>10.0.0.1</ip>\n"
                         "    <ip>10.0.0.2</ip>\n"
                         "  </net>\n"
                         "  <name>box</name>\n"
                         "</cfg>\n";

struct CompareCase {
    const char *what;
    std::string reference, changed;
    int bits;
    const char *message; /* nullptr: equal */
};

std::string with(const std::string &from, const std::string &to)
{
    std::string s = BASE;
    s.replace(s.find(from), from.size(), to);
    return s;
}

TEST(XmlCompare, ElementsTable)
{
    const CompareCase cases[] = {
        {"same tree, all checks", BASE, BASE, CHILDREN | VALUES, nullptr},
        {"same tree, subset", BASE, BASE, CHILDREN | VALUES | SUBSET, nullptr},
        {"extra child", BASE, with("<name>box</name>", "<name>box</name>\n  <more/>"),
         CHILDREN | VALUES, "Number of children differs for element 'cfg'"},
        {"extra grandchild", BASE, with("</net>", "  <ip>x</ip>\n  </net>"), CHILDREN | VALUES,
         "Number of children differs for element 'cfg/net'"},
        {"attribute value", BASE, with("b=\"2\"", "b=\"3\""), CHILDREN | VALUES,
         "Attribute values (2 and 3) mismatch for element 'cfg/net'"},
        {"attribute value without value bit", BASE, with("b=\"2\"", "b=\"3\""), CHILDREN, nullptr},
        {"root attribute value", BASE, with("v=\"1\"", "v=\"0\""), CHILDREN | VALUES,
         "Attribute values (1 and 0) mismatch for element 'cfg'"},
        {"text value", BASE, with("box", "bag"), CHILDREN | VALUES,
         "Text value for element 'cfg/name' differs between new and original XML-tree"},
        {"text value without value bit", BASE, with("box", "bag"), CHILDREN, nullptr},
        {"root names", "<a/>", "<b/>", 0,
         "The element-name differs (a and b) between the new and original XML-tree"},
        {"child renamed", BASE, with("<name>box</name>", "<nick>box</nick>"), CHILDREN,
         "Element 'cfg/name' is missing in the new XML-tree"},
        {"without children bit only the top counts", BASE, with("box", "bag"), VALUES, nullptr},
        {"attributes ignored everywhere", BASE, with("a=\"1\" b=\"2\"", "c=\"1\""),
         CHILDREN | VALUES | NO_ATTR, nullptr},
        {"top attributes ignored", BASE, with("v=\"1\"", "w=\"9\""), CHILDREN | VALUES | NO_TOP,
         nullptr},
        {"top-only ignoring still compares children", BASE, with("b=\"2\"", "b=\"3\""),
         CHILDREN | VALUES | NO_TOP, "Attribute values (2 and 3) mismatch for element 'cfg/net'"},
        {"attribute count", BASE, with("b=\"2\"", "b=\"2\" c=\"3\""), CHILDREN,
         "Number of attributes mismatch for element 'cfg/net'"},
        {"attribute renamed", BASE, with("b=\"2\"", "c=\"2\""), CHILDREN,
         "Attributes missing in new XML-tree for element 'cfg/net'"},
        {"attributes on one side only", "<r a=\"1\"/>", "<r/>", 0,
         "Not both 'r' elements contain attributes in the new and the original XML-tree"},
        {"children on one side only", "<r>\n  <a>\n    <b/>\n  </a>\n</r>", "<r>\n  <a/>\n</r>",
         CHILDREN, "Not both 'r/a' elements contain children"},

        {"subset: attribute omitted", BASE, with(" b=\"2\"", ""), CHILDREN | VALUES | SUBSET,
         nullptr},
        {"subset: attribute added", BASE, with("b=\"2\"", "b=\"2\" c=\"3\""),
         CHILDREN | VALUES | SUBSET,
         "New document contains additional attributes for element 'cfg/net'"},
        {"subset: attributes where the original has none", BASE,
         with("<name>", "<name x=\"1\">"), CHILDREN | VALUES | SUBSET,
         "There are unmatched attributes for element 'cfg/name' in the new XML-tree"},
        {"subset: child omitted", BASE, with("  <name>box</name>\n", ""),
         CHILDREN | VALUES | SUBSET, nullptr},
        {"subset: child added", BASE, with("<name>box</name>", "<name>box</name>\n  <x/>"),
         CHILDREN | VALUES | SUBSET,
         "Element 'cfg' of the new XML-tree contains child-elements not present in the original"},
        {"subset: children where the original has none", "<r>\n  <a/>\n</r>",
         "<r>\n  <a>\n    <b/>\n  </a>\n</r>", CHILDREN | SUBSET,
         "Element 'r/a' in the XML-tree contains children while the original does not"},
        {"subset: a list may gain children", "<r>\n  <a xmlChildren=\"list\"/>\n</r>",
         "<r>\n  <a xmlChildren=\"list\">\n    <b/>\n  </a>\n</r>", CHILDREN | SUBSET, nullptr},
        {"subset: a list may have more children",
         "<r xmlChildren=\"list\">\n  <i>1</i>\n</r>",
         "<r xmlChildren=\"list\">\n  <i>1</i>\n  <i>2</i>\n</r>", CHILDREN | VALUES | SUBSET,
         nullptr},
        {"dynamic list: children not compared", "<r xmlChildren=\"dynList\">\n  <i>1</i>\n</r>",
         "<r xmlChildren=\"dynList\">\n  <j>2</j>\n</r>", CHILDREN | VALUES, nullptr},
        {"subset: a dynamic list may have other children",
         "<r xmlChildren=\"dynList\">\n  <i>1</i>\n</r>",
         "<r xmlChildren=\"dynList\">\n  <j>2</j>\n  <k>3</k>\n</r>", CHILDREN | VALUES | SUBSET,
         nullptr},
        {"list: children compared", "<r xmlChildren=\"list\">\n  <i>1</i>\n</r>",
         "<r xmlChildren=\"list\">\n  <i>2</i>\n</r>", CHILDREN | VALUES,
         "Text value for element 'r/i' differs between new and original XML-tree"},

        {"same-named children in another order", BASE,
         with("10.0.0.1</ip>\n    <ip>10.0.0.2", "10.0.0.2</ip>\n    <ip>10.0.0.1"),
         CHILDREN | VALUES, nullptr},
        {"same-named children in another order, strictly", BASE,
         with("10.0.0.1</ip>\n    <ip>10.0.0.2", "10.0.0.2</ip>\n    <ip>10.0.0.1"),
         CHILDREN | VALUES | ORDERED,
         "Text value for element 'net/ip' differs between new and original XML-tree"},
        {"children in another order, strictly", "<r>\n  <a/>\n  <b/>\n</r>",
         "<r>\n  <b/>\n  <a/>\n</r>", CHILDREN | ORDERED,
         "The element-name differs (r/a and r/b) between the new and original XML-tree"},
        {"children in another order", "<r>\n  <a/>\n  <b/>\n</r>", "<r>\n  <b/>\n  <a/>\n</r>",
         CHILDREN, nullptr},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        Parsed ref = parse(c.reference), changed = parse(c.changed);
        ASSERT_EQ(ref.ok, 1) << ref.error;
        ASSERT_EQ(changed.ok, 1) << changed.error;
        char error[XMLDOC_ERRLEN] = "";
        int equal = XMLDOC_CompareElements(XMLDOC_GetRoot(ref.doc.get()),
                                           XMLDOC_GetRoot(changed.doc.get()), c.bits, error);
        EXPECT_EQ(equal, c.message == nullptr);
        if (c.message) {
            EXPECT_STREQ(error, c.message);
        }
        /* Without a buffer the answer is the same. */
        EXPECT_EQ(XMLDOC_CompareElements(XMLDOC_GetRoot(ref.doc.get()),
                                         XMLDOC_GetRoot(changed.doc.get()), c.bits, nullptr),
                  equal);
    }
}

TEST(XmlCompare, TreesTable)
{
    const CompareCase cases[] = {
        {"same", BASE, BASE, 0, nullptr},
        {"text", BASE, with("box", "bag"), 0,
         "Text value for element 'cfg/name' differs between new and original XML-tree"},
        {"attribute", BASE, with("a=\"1\"", "a=\"2\""), 0,
         "Attribute values (1 and 2) mismatch for element 'cfg/net'"},
        {"order", BASE, with("10.0.0.1</ip>\n    <ip>10.0.0.2", "10.0.0.2</ip>\n    <ip>10.0.0.1"),
         0, "Text value for element 'net/ip' differs between new and original XML-tree"},
        {"child count", BASE, with("</net>", "  <ip>x</ip>\n  </net>"), 0,
         "Number of children differs for element 'net'"},
        {"children on one side", "<r>\n  <a>\n    <b/>\n  </a>\n</r>", "<r>\n  <a/>\n</r>", 0,
         "Not both a elements contain children"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        Parsed ref = parse(c.reference), changed = parse(c.changed);
        ASSERT_EQ(ref.ok, 1) << ref.error;
        ASSERT_EQ(changed.ok, 1) << changed.error;
        char error[XMLDOC_ERRLEN] = "";
        int equal = XMLDOC_CompareTrees(XMLDOC_GetRoot(ref.doc.get()),
                                        XMLDOC_GetRoot(changed.doc.get()), error);
        EXPECT_EQ(equal, c.message == nullptr);
        if (c.message) {
            EXPECT_STREQ(error, c.message);
        }
    }
}

TEST(XmlCompare, LongNamesAreCutToTheBuffer)
{
    std::string name(3000 / 2, 'n');
    XMLNODE *a = XMLDOC_AddElement(nullptr, name.c_str());
    XMLNODE *b = XMLDOC_AddElement(nullptr, (name + "x").c_str());
    char error[XMLDOC_ERRLEN + 16];
    memset(error, '#', sizeof error);
    EXPECT_EQ(XMLDOC_CompareElements(a, b, 0, error), 0);
    EXPECT_EQ(strlen(error), static_cast<size_t>(XMLDOC_ERRLEN - 1));
    EXPECT_EQ(error[XMLDOC_ERRLEN], '#');
    XMLDOC_DeleteElement(a);
    XMLDOC_DeleteElement(b);
}

} // namespace
