/* What the menu accepts as typed values, which bytes make keys, how texts
 * are shown and which keys a page of a menu gets. */
#include "terminal/term_text.h"

#include <cctype>
#include <climits>
#include <gtest/gtest.h>
#include <set>
#include <string>
#include <vector>

namespace {

TEST(ParseNumber, WholeNumbersInRangeOnly)
{
    const struct {
        const char *text;
        long long min, max;
        bool ok;
        long long value;
    } cases[] = {
        {"1500", INT_MIN, INT_MAX, true, 1500},
        {" -7 ", INT_MIN, INT_MAX, true, -7},
        {"+3", INT_MIN, INT_MAX, true, 3},
        {"2147483647", INT_MIN, INT_MAX, true, INT_MAX},
        {"-2147483648", INT_MIN, INT_MAX, true, INT_MIN},
        {"2147483648", INT_MIN, INT_MAX, false, 0},
        {"99999999999999999999999", INT_MIN, INT_MAX, false, 0},
        {"15OO", INT_MIN, INT_MAX, false, 0}, /* letter O */
        {"42x", INT_MIN, INT_MAX, false, 0},
        {"1.5", INT_MIN, INT_MAX, false, 0},
        {"1 000", INT_MIN, INT_MAX, false, 0},
        {"", INT_MIN, INT_MAX, false, 0},
        {"-", INT_MIN, INT_MAX, false, 0},
        {"0x10", INT_MIN, INT_MAX, false, 0},
        {"3", 1, 3, true, 3},
        {"4", 1, 3, false, 0},
        {"0", 1, 3, false, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string("'") + c.text + "'");
        long long v = -12345;
        EXPECT_EQ(terncon::parse_number(c.text, c.min, c.max, &v), c.ok);
        EXPECT_EQ(v, c.ok ? c.value : -12345);
    }
}

TEST(ParseAddress, ExactlyFourPartsOfZeroTo255)
{
    const struct {
        const char *text;
        bool ok;
        uint32_t address;
    } cases[] = {
        {"192.168.1.20", true, 0xC0A80114u},
        {" 10.0.0.1 ", true, 0x0A000001u},
        {"0.0.0.0", true, 0u},
        {"255.255.255.255", true, 0xFFFFFFFFu},
        {"192.168.1", false, 0},
        {"192.168.1.2.3", false, 0},
        {"192.168.1.256", false, 0},
        {"192.168.1.0300", false, 0},
        {"1..2.3", false, 0},
        {"1.2.3.", false, 0},
        {".1.2.3", false, 0},
        {"1.2.3.4x", false, 0},
        {"1.2.3.-4", false, 0},
        {"1.2 .3.4", false, 0},
        {"", false, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string("'") + c.text + "'");
        uint32_t a = 0xDEADBEEFu;
        EXPECT_EQ(terncon::parse_address(c.text, &a), c.ok);
        EXPECT_EQ(a, c.ok ? c.address : 0xDEADBEEFu);
    }
}

TEST(HasControl, ControlBytesAndDeleteButNotUtf8)
{
    EXPECT_FALSE(terncon::has_control("edge 7"));
    EXPECT_FALSE(terncon::has_control("Z\xc3\xbcrich"));
    EXPECT_TRUE(terncon::has_control("ab\x1b[Dc"));
    EXPECT_TRUE(terncon::has_control("a\tb"));
    EXPECT_TRUE(terncon::has_control("x\x7f"));
}

/* The keys a byte stream yields at the menu. */
std::string keys_of(const std::string &bytes)
{
    terncon::KeyFilter f;
    std::string keys;
    for (char c : bytes)
        if (f.key(static_cast<unsigned char>(c)))
            keys += c;
    return keys;
}

TEST(KeyFilter, EscapeSequencesAndMultiByteCharactersYieldNoKeys)
{
    const struct {
        const char *name;
        std::string bytes, keys;
    } cases[] = {
        {"plain keys", "ab1+", "ab1+"},
        {"Up, CSI", "\x1b[A", ""},
        {"Left, SS3", "\x1bOD", ""},
        {"F1, SS3", "\x1bOP", ""},
        {"F5, CSI with parameter", "\x1b[15~", ""},
        {"Shift-Up, parameters", "\x1b[1;2A", ""},
        {"PageDown", "\x1b[6~", ""},
        {"8-bit CSI", "\x9b" "A", ""},
        {"8-bit SS3", "\x8f" "B", ""},
        {"Alt-x", "\x1bx", ""},
        {"sequences between keys", "a\x1b[Ab\x1b[Dc", "abc"},
        {"ESC ESC [ A", "\x1b\x1b[A", ""},
        {"UTF-8 characters", "\xc3\xa4" "b\xe2\x82\xac" "c\xf0\x9f\x98\x80", "bc"},
        {"0x9B inside a UTF-8 character", "\xc5\x9b" "A", "A"},
        {"cut UTF-8 character", "\xc3" "b", "b"},
        {"stray continuation byte", "\xa4" "b", "b"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(keys_of(c.bytes), c.keys);
    }
    terncon::KeyFilter f;
    EXPECT_FALSE(f.key(0x1B));
    EXPECT_TRUE(f.pending());
    EXPECT_FALSE(f.key('['));
    EXPECT_TRUE(f.pending());
    EXPECT_FALSE(f.key('A'));
    EXPECT_FALSE(f.pending());
}

TEST(ShownText, ControlsMadeVisibleAndCutByCharacters)
{
    const struct {
        std::string text;
        size_t max;
        std::string shown;
    } cases[] = {
        {"probe1", 99, "probe1"},
        {"\x1b[2J\x1b[Hfake", 99, "^[[2J^[[Hfake"},
        {"a\tb\r\n\x7f", 99, "a^Ib^M^J^?"},
        {"\x1b]0;title\x07", 99, "^[]0;title^G"},
        {"\xc2\x9b" "1m", 99, "?1m"},        /* C1 CSI written in UTF-8 */
        {"\x9b" "1m\xff", 99, "?1m?"},       /* bytes that are no UTF-8 */
        {"Z\xc3\xbcrich", 3, "Z\xc3\xbcr"},  /* never half a character */
        {std::string(120, 'n'), 99, std::string(99, 'n')},
        {"ab\x1b", 3, "ab"},                 /* ^[ would not fit */
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(terncon::shown_text(c.text, c.max), c.shown);
    }
    std::string euros;
    for (int i = 0; i < 120; ++i)
        euros += "\xe2\x82\xac";
    EXPECT_EQ(terncon::shown_text(euros, 99), euros.substr(0, 99 * 3));
    EXPECT_EQ(terncon::char_count(euros), 120u);
}

TEST(PadTo, CountsCharactersNotBytes)
{
    EXPECT_EQ(terncon::pad_to("Stra\xc3\x9f" "e", 8), "Stra\xc3\x9f" "e  ");
    EXPECT_EQ(terncon::pad_to("mtu", 5), "mtu  ");
    EXPECT_EQ(terncon::pad_to("toolong", 3), "toolong");
}

/* Every key on a page is printable, unique after upper-casing, and the
 * pages together show each sub-menu and property exactly once. */
void check_pages(int submenus, const std::vector<bool> &editable)
{
    const int pages = terncon::layout_page(submenus, editable, 0).pages;
    int submenus_seen = 0;
    size_t properties_seen = 0;
    for (int p = 0; p < pages; ++p) {
        SCOPED_TRACE("page " + std::to_string(p));
        const terncon::PageLayout l = terncon::layout_page(submenus, editable, p);
        EXPECT_EQ(l.page, p);
        EXPECT_EQ(l.first_submenu, submenus_seen);
        EXPECT_LE(l.submenus, terncon::SUBMENUS_PER_PAGE); /* '9' exits */
        submenus_seen += l.submenus;
        EXPECT_EQ(static_cast<size_t>(l.first_property), properties_seen);
        ASSERT_EQ(l.keys.size(), static_cast<size_t>(l.properties));
        std::set<int> used;
        for (int k = 0; k < l.submenus; ++k)
            used.insert('1' + k);
        for (int i = 0; i < l.properties; ++i) {
            const char key = l.keys[static_cast<size_t>(i)];
            EXPECT_EQ(key != 0, editable[static_cast<size_t>(l.first_property + i)]) << i;
            if (!key)
                continue;
            EXPECT_TRUE(std::isupper(static_cast<unsigned char>(key))) << int(key);
            EXPECT_TRUE(used.insert(std::toupper(key)).second) << key;
        }
        properties_seen += static_cast<size_t>(l.properties);
    }
    EXPECT_EQ(submenus_seen, submenus);
    EXPECT_EQ(properties_seen, editable.size());
}

TEST(LayoutPage, KeysArePrintableUniqueAndFurtherOnesGoToNextPages)
{
    const struct {
        const char *name;
        int submenus;
        std::vector<bool> editable;
        int pages;
    } cases[] = {
        {"ordinary menu", 3, {true, true, false, true}, 1},
        {"no properties", 2, {}, 1},
        {"empty menu", 0, {}, 1},
        {"26 editable", 0, std::vector<bool>(26, true), 1},
        {"27 editable", 0, std::vector<bool>(27, true), 2},
        {"105 editable", 0, std::vector<bool>(105, true), 5},
        {"read-only ones take no key", 0, std::vector<bool>(200, false), 1},
        {"8 sub-menus", 8, {true}, 1},
        {"9 sub-menus", 9, {true}, 2},
        {"17 sub-menus beside properties", 17, std::vector<bool>(30, true), 3},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(terncon::layout_page(c.submenus, c.editable, 0).pages, c.pages);
        check_pages(c.submenus, c.editable);
    }

    /* Read-only properties stay with the editable ones before them. */
    std::vector<bool> mixed(26, true);
    mixed.insert(mixed.end(), {false, false, true, false});
    terncon::PageLayout l = terncon::layout_page(0, mixed, 0);
    EXPECT_EQ(l.properties, 28);
    EXPECT_EQ(l.keys.back(), 0);
    l = terncon::layout_page(0, mixed, 1);
    EXPECT_EQ(l.first_property, 28);
    EXPECT_EQ(l.keys, (std::vector<char>{'A', 0}));
    /* A page past the end is the last one. */
    EXPECT_EQ(terncon::layout_page(0, mixed, 7).page, 1);
    EXPECT_EQ(terncon::layout_page(0, mixed, -1).page, 0);
}

} // namespace
