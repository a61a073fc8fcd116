/* Document model: stored (escaped) forms, getters and their buffer limits,
 * tree operations, copies, path search and wildcards, and the fatal checks
 * on misuse. */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "capture.h"
#include "testenv.h"
#include "xml_testutil.h"

using namespace xmltest;

namespace {

// Each row goes through one element: the value is stored under the given mode, the stored form is
// read through dump(), and both attribute getters must then return the same unescaped text.
TEST(XmlModel, EscapeModesAndUnescape)
{
    struct Case {
        const char *value;
        // With 1 an '&' in the value is always escaped, so "x&amp;y" is stored as "x&amp;amp;y"
        // and reads back as given. With 0 ampersands are left as they stand while '<' is still
        // escaped, so "x&amp;y<" is stored as "x&amp;y&lt;" and reads back as "x&y<".
        int literal;
        const char *stored;
        // Reading undoes one level of escaping: "&amp;lt;" gives "&lt;", not "<". An unknown
        // reference such as "&bogus;" and a cut one such as "&am" come back unchanged.
        const char *read_back;
    } cases[] = {
        {"a&b\"c'd<e>f", 1, "a&amp;b&quot;c&apos;d&lt;e&gt;f", "a&b\"c'd<e>f"},
        {"x&amp;y<", 0, "x&amp;y&lt;", "x&y<"},
        {"x&amp;y", 1, "x&amp;amp;y", "x&amp;y"},
        {"&bogus; & &am", 0, "&bogus; & &am", "&bogus; & &am"},
        {"&amp;lt;", 0, "&amp;lt;", "&lt;"},
        {"", 1, "", ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.value);
        XMLNODE *e = XMLDOC_AddElement(nullptr, "e");
        XMLDOC_SetAttributeEx(e, "v", c.value, c.literal);
        EXPECT_EQ(dump(e), std::string("e[v=") + c.stored + "]");
        char buf[64];
        ASSERT_EQ(XMLDOC_GetAttribute(e, "v", buf, sizeof buf), 1);
        EXPECT_STREQ(buf, c.read_back);
        // This getter needs no size from the caller, but the string it returns belongs to the
        // caller and has to be released with free().
        char *copy = XMLDOC_GetAttributeCopy(e, "v");
        EXPECT_STREQ(copy, c.read_back);
        free(copy);
        // The element was made with a null parent, so no document holds it and the test has to
        // delete it itself.
        XMLDOC_DeleteElement(e);
    }
}

// Shows the difference between the two text setters, then the rule shared by the name and text
// getters: the buffer must hold the unescaped characters plus the terminator, otherwise the call
// returns 0.
TEST(XmlModel, TextSettersAndGetter)
{
    auto doc = new_doc();
    XMLNODE *root = XMLDOC_SetRoot(doc.get(), "r");
    XMLNODE *leaf = XMLDOC_AddElement(root, "leaf");
    XMLNODE *raw = XMLDOC_AddElement(root, "raw");
    XMLDOC_SetElementText(leaf, "1<2 & 3");
    // The raw setter expects text that is already escaped. Passing "1&lt;2" through the other
    // setter's literal escaping would store the '&' itself as a reference.
    XMLDOC_SetElementTextRaw(raw, "1&lt;2");
    // In the dump notation children stand in parentheses separated by ';', text in braces and
    // attributes in square brackets. Values appear in their stored form, which is why the
    // references are visible here.
    EXPECT_EQ(dump(root), "r(leaf{1&lt;2 &amp; 3};raw{1&lt;2})");

    char buf[16];
    EXPECT_EQ(XMLDOC_GetElementText(leaf, buf, sizeof buf), 1);
    EXPECT_STREQ(buf, "1<2 & 3");
    /* Unescaped "1<2 & 3" is 7 characters: 8 bytes fit, 7 do not. */
    EXPECT_EQ(XMLDOC_GetElementText(leaf, buf, 8), 1);
    EXPECT_EQ(XMLDOC_GetElementText(leaf, buf, 7), 0);

    XMLNODE *empty = XMLDOC_AddElement(root, "empty");
    // An element that never got a text is not an error: the getter succeeds and yields an empty
    // string. The terminator still needs one byte, so the call with size 0 below fails.
    EXPECT_EQ(XMLDOC_GetElementText(empty, buf, sizeof buf), 1);
    EXPECT_STREQ(buf, "");
    EXPECT_EQ(XMLDOC_GetElementText(empty, buf, 0), 0);
    EXPECT_EQ(XMLDOC_GetElementText(root, buf, sizeof buf), 0); /* has children */

    // The same limit applies to names: "leaf" has 4 characters, so 5 bytes are enough and 4 are
    // not.
    EXPECT_EQ(XMLDOC_GetElementName(leaf, buf, 5), 1);
    EXPECT_STREQ(buf, "leaf");
    EXPECT_EQ(XMLDOC_GetElementName(leaf, buf, 4), 0);
}

TEST(XmlModel, AttributesStayUniqueAndOrdered)
{
    XMLNODE *e = XMLDOC_AddElement(nullptr, "e");
    XMLDOC_SetAttribute(e, "a", "1");
    XMLDOC_SetAttribute(e, "b", "2");
    XMLDOC_SetAttribute(e, "c", "3");
    // Setting an existing name does not change the value in place. The old entry goes and the new
    // one is appended, so b moves from second place to last: a,b,c becomes a,c,b.
    XMLDOC_SetAttribute(e, "b", "4");
    EXPECT_EQ(dump(e), "e[a=1,c=3,b=4]");
    EXPECT_EQ(XMLDOC_HasAttribute(e, "b"), 1);
    XMLDOC_RemoveAttribute(e, "a");
    // Removing a name the element does not have must leave the other attributes alone.
    XMLDOC_RemoveAttribute(e, "zzz");
    EXPECT_EQ(dump(e), "e[c=3,b=4]");
    EXPECT_EQ(XMLDOC_HasAttribute(e, "a"), 0);
    // Two bytes would hold the former value "1" and its terminator, so the 0 returned below comes
    // from the missing attribute and not from a short buffer.
    char buf[2];
    EXPECT_EQ(XMLDOC_GetAttribute(e, "a", buf, sizeof buf), 0);
    EXPECT_EQ(XMLDOC_GetAttributeCopy(e, "a"), nullptr);
    /* A buffer as long as the value has no room for the terminator. */
    XMLDOC_SetAttribute(e, "v", "abc");
    char three[3], four[4];
    EXPECT_EQ(XMLDOC_GetAttribute(e, "v", three, sizeof three), 0);
    EXPECT_EQ(XMLDOC_GetAttribute(e, "v", four, sizeof four), 1);
    EXPECT_STREQ(four, "abc");
    XMLDOC_DeleteElement(e);
}

// A path lists the names from the root down to the element and ends with a slash. Each row is
// tried with the smallest size that fits and with one byte less.
TEST(XmlModel, XpathAndItsBufferLimit)
{
    auto doc = new_doc();
    XMLNODE *a = XMLDOC_SetRoot(doc.get(), "a");
    XMLNODE *bc = XMLDOC_AddElement(a, "bc");
    XMLNODE *d = XMLDOC_AddElement(bc, "d");
    struct Case {
        XMLNODE *e;
        const char *path;
    } cases[] = {{a, "/a/"}, {bc, "/a/bc/"}, {d, "/a/bc/d/"}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.path);
        int len = static_cast<int>(strlen(c.path));
        // The buffer has exactly room for path and terminator: "/a/bc/" has 6 characters, so size
        // 7 must succeed and size 6 must fail.
        std::vector<char> buf(static_cast<size_t>(len) + 1);
        EXPECT_EQ(XMLDOC_GetXpath(c.e, buf.data(), len + 1), 1);
        EXPECT_STREQ(buf.data(), c.path);
        EXPECT_EQ(XMLDOC_GetXpath(c.e, buf.data(), len), 0);
    }
}

// Runs one child list through a chain of changes. Each dump depends on the steps before it, so
// inserting or moving a step changes the later expected strings.
TEST(XmlModel, ChildrenOperations)
{
    auto doc = new_doc();
    XMLNODE *r = XMLDOC_SetRoot(doc.get(), "r");
    EXPECT_EQ(XMLDOC_HasChildren(r), 0);
    for (const char *n : {"c0", "c1", "c2", "c3", "c4"})
        XMLDOC_AddElement(r, n);
    EXPECT_EQ(XMLDOC_GetParent(XMLDOC_FindElement(doc.get(), nullptr, "/r/c2")), r);

    // XMLDOC_ReverseChildren reports its swaps on standard output, so the capture has to start
    // before the call.
    vrltest::captureStdout();
    XMLDOC_ReverseChildren(r);
    // Swapping runs from both ends towards the middle. With five children the pairs are 0 and 4,
    // then 1 and 3; index 2 stays where it is and gets no message.
    EXPECT_EQ(vrltest::capturedStdout(), "swapping 0 and 4\nswapping 1 and 3\n");
    EXPECT_EQ(dump(r), "r(c4;c3;c2;c1;c0)");

    // Deleting an element also takes it out of its parent's list, and the remaining children keep
    // their order.
    XMLDOC_DeleteElement(XMLDOC_FindElement(doc.get(), nullptr, "/r/c2"));
    EXPECT_EQ(dump(r), "r(c4;c3;c1;c0)");

    PLIST *list = PLIST_New(0);
    XMLDOC_GetChildren(r, list);
    ASSERT_EQ(PLIST_Num(list), 4);
    // The list receives the nodes of the tree themselves, not copies, as their parent pointer
    // shows. They stay in use after the list is freed, so freeing it must not free them.
    EXPECT_EQ(static_cast<XMLNODE *>(PLIST_Get(list, 0))->parent, r);
    PLIST_Free(list, 0);

    /* A list that became empty still counts as children. */
    XMLNODE *k = XMLDOC_AddElement(r, "k");
    // The dump at the end of this test shows the same state: k is printed as "k()", with an empty
    // pair of parentheses, while loose, which never had a child, has none.
    XMLDOC_DeleteElement(XMLDOC_AddElement(k, "gone"));
    EXPECT_EQ(XMLDOC_HasChildren(k), 1);

    XMLNODE *loose = XMLDOC_AddElement(nullptr, "loose");
    EXPECT_EQ(loose->parent, nullptr);
    // Attaching sets the parent pointer and appends at the end, so loose comes after k in the
    // final dump.
    XMLDOC_AttachElement(r, loose);
    EXPECT_EQ(loose->parent, r);
    EXPECT_EQ(dump(r), "r(c4;c3;c1;c0;k();loose)");
}

// The kind of list is read from the value of the attribute xmlChildren. Since an attribute name
// occurs once per element, setting "dynList" replaces "list" and the two kinds exclude each other.
TEST(XmlModel, ListKinds)
{
    XMLNODE *e = XMLDOC_AddElement(nullptr, "e");
    EXPECT_EQ(XMLDOC_IsList(e), 0);
    XMLDOC_SetAttribute(e, "xmlChildren", "list");
    EXPECT_EQ(XMLDOC_IsList(e), 1);
    EXPECT_EQ(XMLDOC_IsDynList(e), 0);
    XMLDOC_SetAttribute(e, "xmlChildren", "dynList");
    EXPECT_EQ(XMLDOC_IsList(e), 0);
    EXPECT_EQ(XMLDOC_IsDynList(e), 1);
    XMLDOC_DeleteElement(e);
}

// Covers copying a whole document and copying a branch below another element, then changes the
// copies and compares the source with its state before.
TEST(XmlModel, CopiesAreDeepAndIndependent)
{
    Parsed src = parse("<r top=\"1\">\n  <a x=\"&amp;\">t&amp;</a>\n  <b>\n    <c/>\n  </b>\n</r>", 1,
                       1);
    ASSERT_EQ(src.ok, 1) << src.error;
    XMLNODE *r = XMLDOC_GetRoot(src.doc.get());
    XMLDOC_SetStylesheet(src.doc.get(), "s.xsl");

    Doc copy(XMLDOC_Copy(src.doc.get(), "copy.xml"));
    EXPECT_STREQ(copy->docname, "copy.xml");
    // The stylesheet set on the source is not carried over to the copy.
    EXPECT_EQ(copy->stylesheet, nullptr);
    // The copy gets the root's name and everything below it, but not the root's own attributes:
    // top="1" is in the source and absent here.
    EXPECT_EQ(dump(XMLDOC_GetRoot(copy.get())), "r(a[x=&amp;]{t&amp;};b(c))");
    // A null name makes the copy keep the document name of the source.
    Doc same_name(XMLDOC_Copy(src.doc.get(), nullptr));
    EXPECT_STREQ(same_name->docname, "doc.xml");

    XMLNODE *host = XMLDOC_AddElement(nullptr, "host");
    XMLNODE *b = XMLDOC_FindElement(src.doc.get(), nullptr, "/r/b");
    // With 1 the element itself is copied along with its children, and the new top element is
    // returned.
    XMLNODE *top = XMLDOC_AddBranchCopy(host, b, 1);
    EXPECT_EQ(top->parent, host);
    // With 0 only the children of r are copied, so host gains a and b but no r. There is no single
    // top element to return, hence the null result.
    EXPECT_EQ(XMLDOC_AddBranchCopy(host, r, 0), nullptr);
    EXPECT_EQ(dump(host), "host(b(c);a[x=&amp;]{t&amp;};b(c))");

    /* Changing the copies leaves the source alone. */
    XMLDOC_SetAttribute(XMLDOC_FindElement(nullptr, host, "a"), "x", "new");
    // Deletes c from the copy of b that came first in host. The b in the source must still have
    // its own c.
    XMLDOC_DeleteElement(XMLDOC_FindElement(nullptr, top, "c"));
    EXPECT_EQ(dump(r), "r[top=1](a[x=&amp;]{t&amp;};b(c))");
    XMLDOC_DeleteElement(host);
}

/* The tree used by the search tests. */
const char *const USERS = "<users>\n"
                          "  <user name=\"ann\" level=\"1\">\n"
                          "    <role>admin</role>\n"
                          "  </user>\n"
                          "  <user name=\"bob\">\n"
                          "    <role>guest</role>\n"
                          "  </user>\n"
                          "  <group name=\"bobs\" level=\"2\"></group>\n"
                          "</users>\n";

// Flattens a result list into one string, in list order, so that a table row can state both which
// elements were found and their order. An entry is the path with its closing slash, then the name
// attribute, then the text: "/users/user/ann" or "/users/user/role/admin".
std::string names_of(PLIST *list)
{
    std::string s;
    for (int i = 0; i < PLIST_Num(list); i++) {
        XMLNODE *e = static_cast<XMLNODE *>(PLIST_Get(list, i));
        char path[100];
        EXPECT_EQ(XMLDOC_GetXpath(e, path, sizeof path), 1);
        // The getter's result is not checked because role elements have no name. The buffer is
        // preset so that it still holds a valid string when the getter fails.
        char name[20] = "";
        XMLDOC_GetAttribute(e, "name", name, sizeof name);
        // Preset for the same reason: the text getter returns 0 for elements with children, such
        // as users and user.
        char text[20] = "";
        XMLDOC_GetElementText(e, text, sizeof text);
        s += std::string(s.empty() ? "" : " ") + path + name + text;
    }
    return s;
}

TEST(XmlFind, PathSearchTable)
{
    Parsed p = parse(USERS);
    ASSERT_EQ(p.ok, 1) << p.error;
    XMLDOC *doc = p.doc.get();
    XMLNODE *root = XMLDOC_GetRoot(doc);
    XMLNODE *ann = XMLDOC_FindElement(doc, nullptr, "/users/user");
    struct Case {
        // With a null start the first step of the path is matched against the root itself, and a
        // leading slash makes no difference. With a start element the path begins at its children.
        // The path "/" yields the start element, or the root if there is none.
        XMLNODE *start;
        const char *path;
        const char *found;
    } cases[] = {
        {nullptr, "/users/user", "/users/user/ann /users/user/bob"},
        {root, "user", "/users/user/ann /users/user/bob"},
        {nullptr, "users/user", "/users/user/ann /users/user/bob"},
        {nullptr, "/", "/users/"},
        {ann, "/", "/users/user/ann"},
        {nullptr, "", ""},
        {nullptr, "*/*", "/users/user/ann /users/user/bob /users/group/bobs"},
        {nullptr, "/users/u?er/role", "/users/user/role/admin /users/user/role/guest"},
        {nullptr, "/users/*/role/", "/users/user/role/admin /users/user/role/guest"},
        {nullptr, "/us*", "/users/"},
        {nullptr, "/user", ""},
        {root, "users", ""}, /* the start element itself is not matched */
        {root, "*/role", "/users/user/role/admin /users/user/role/guest"},
        {ann, "role", "/users/user/role/admin"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.path);
        PLIST *list = PLIST_New(0);
        int found = XMLDOC_FindElements(doc, c.start, c.path, list);
        EXPECT_EQ(names_of(list), c.found);
        // The return value is a yes or no, not a count: two matches also give 1.
        EXPECT_EQ(found, *c.found != '\0');
        XMLNODE *first = XMLDOC_FindElement(doc, c.start, c.path);
        // The single search must agree with the list search: it returns the first entry, or null
        // when nothing matches.
        EXPECT_EQ(first, PLIST_Num(list) ? PLIST_Get(list, 0) : nullptr);
        PLIST_Free(list, 0);
    }
    /* Entries already in the list count for the result. */
    PLIST *list = PLIST_New(0);
    PLIST_Add(list, root);
    EXPECT_EQ(XMLDOC_FindElements(doc, nullptr, "/nothing", list), 1);
    PLIST_Free(list, 0);
}

// Filtering keeps the entries that have the attribute with a value matching the pattern. An entry
// without the attribute is dropped even for "*": bob has no level, so he is missing from that row.
TEST(XmlFind, FilterByAttribute)
{
    Parsed p = parse(USERS);
    ASSERT_EQ(p.ok, 1) << p.error;
    struct Case {
        const char *attribute, *pattern, *left;
    } cases[] = {
        {"name", "b*", "/users/user/bob /users/group/bobs"},
        {"name", "???", "/users/user/ann /users/user/bob"},
        {"level", "*", "/users/user/ann /users/group/bobs"},
        {"level", "2", "/users/group/bobs"},
        {"none", "*", ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.attribute) + " " + c.pattern);
        PLIST *list = PLIST_New(0);
        // Every row starts from a fresh list of ann, bob and the group, since filtering changes
        // the list it is given.
        XMLDOC_FindElements(p.doc.get(), nullptr, "/users/*", list);
        XMLDOC_FilterByAttribute(list, c.attribute, c.pattern);
        EXPECT_EQ(names_of(list), c.left);
        PLIST_Free(list, 0);
    }
    /* Filtering only touches the list. */
    EXPECT_EQ(PLIST_Num(XMLDOC_GetRoot(p.doc.get())->children), 3);
}

// The pattern must cover the whole string and case counts. '?' stands for exactly one character
// and '*' for a run that may be empty. In "abcbc" against "*bc" the first "bc" is not at the end,
// so the matcher has to go on and let '*' take "abc".. up to the second one.
TEST(XmlFind, WildcardMatch)
{
    struct Case {
        const char *str, *pattern;
        int match;
    } cases[] = {
        {"abc", "abc", 1},   {"abc", "abd", 0},    {"abc", "ab", 0},     {"ab", "abc", 0},
        {"abc", "a?c", 1},   {"ac", "a?c", 0},     {"", "?", 0},         {"", "", 1},
        {"", "*", 1},        {"abc", "*", 1},      {"abc", "a*", 1},     {"abc", "*c", 1},
        {"abc", "*b", 0},    {"abcbc", "*bc", 1},  {"abcbd", "*bc", 0},  {"aXbXc", "a*b*c", 1},
        {"ABC", "abc", 0},   {"abc", "a**c", 1},   {"abcd", "a*?d", 1},  {"ad", "a*?d", 0},
        {"mississippi", "m*iss*ppi", 1},           {"mississippi", "m*iss*x", 0},
    };
    for (const auto &c : cases)
        EXPECT_EQ(XMLDOC_WildcardMatch(c.str, c.pattern), c.match) << c.str << " ~ " << c.pattern;
}

/* Misuse is a programming error: a fatal assertion, after the message. */
class XmlModelDeath : public testing::Test {
protected:
    vrltest::TempRoot root; /* the assertion record goes below it */
};

TEST_F(XmlModelDeath, MisuseIsFatal)
{
    // In this style the test program is started again for each death check and runs up to the
    // checked statement, which avoids forking a process in the middle of its work.
    testing::FLAGS_gtest_death_test_style = "threadsafe";
    // An element holds either text or children. This block adds a child to an element with text,
    // and the next one sets a text on an element with a child.
    EXPECT_DEATH(
        {
            XMLNODE *p = XMLDOC_AddElement(nullptr, "p");
            XMLDOC_SetElementText(p, "t");
            XMLDOC_AddElement(p, "c");
        },
        "");
    EXPECT_DEATH(
        {
            XMLNODE *p = XMLDOC_AddElement(nullptr, "p");
            XMLDOC_AddElement(p, "c");
            XMLDOC_SetElementText(p, "t");
        },
        "");
    // The element c already has a parent, and attaching it elsewhere would put one node into two
    // trees. It is not moved; the call is fatal.
    EXPECT_DEATH(
        {
            XMLNODE *a = XMLDOC_AddElement(nullptr, "a");
            XMLNODE *c = XMLDOC_AddElement(a, "c");
            XMLDOC_AttachElement(XMLDOC_AddElement(nullptr, "b"), c);
        },
        "");
    // A document takes one root, so a second XMLDOC_SetRoot is refused instead of replacing the
    // first.
    EXPECT_DEATH(
        {
            XMLDOC *d = XMLDOC_New("x");
            XMLDOC_SetRoot(d, "a");
            XMLDOC_SetRoot(d, "b");
        },
        "");
    // A zero-filled node that did not come from the library's own functions is rejected even by a
    // mere query.
    EXPECT_DEATH(
        {
            XMLNODE fake{};
            XMLDOC_HasChildren(&fake);
        },
        "");
    EXPECT_DEATH(XMLDOC_GetRoot(nullptr), "");
}

} // namespace
