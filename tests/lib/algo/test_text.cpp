#include "algo/text.h"

#include <gtest/gtest.h>
#include <string>

namespace {

TEST(Text, HexDigitsAndWords)
{
    const struct {
        char c;
        int value;
        int strict; /* hex_digit: -1 for no hex digit */
    } digits[] = {{'0', 0, 0},   {'9', 9, 9},   {'a', 10, 10},         {'f', 15, 15},
                  {'A', 10, 10}, {'F', 15, 15}, {'g', 'g' - 55, -1},   {'G', 'G' - 55, -1},
                  {'/', '/' - 55, -1}, {':', ':' - 55, -1}, {'\0', -55, -1}};
    for (const auto &d : digits) {
        EXPECT_EQ(hex_digit_value(d.c), d.value) << d.c;
        EXPECT_EQ(hex_digit(d.c), d.strict) << d.c;
    }

    const struct {
        const char *text;
        uint32_t value;
    } words[] = {
        {"", 0u},
        {"ff", 0xFFu},
        {"DEADbeef", 0xDEADBEEFu},
        {"123456789", 0x12345678u}, /* at most 8 characters */
        {"0001", 1u},
        {nullptr, 0u},
    };
    for (const auto &w : words)
        EXPECT_EQ(hex_to_u32(w.text), w.value) << (w.text ? w.text : "(none)");
}

TEST(Text, NumbersIntoCallerOrSharedBuffer)
{
    char buf[TEXT_INT_LEN];
    EXPECT_EQ(u32_to_text(4294967295u, buf), buf);
    EXPECT_STREQ(buf, "4294967295");
    EXPECT_STREQ(int_to_text(-2147483647 - 1, buf), "-2147483648");

    /* The shared buffer is reused: the first text is overwritten. */
    char *first = u32_to_text(17, nullptr);
    char *second = u32_to_text(42, nullptr);
    EXPECT_EQ(first, second);
    EXPECT_STREQ(first, "42");
    EXPECT_STREQ(int_to_text(-5, nullptr), "-5");
}

TEST(Text, AddressesToText)
{
    char buf[TEXT_IPA_PORT_LEN];
    EXPECT_STREQ(ipa_to_text(0x0A000001u, buf), "10.0.0.1");
    EXPECT_STREQ(ipa_to_text(0xFFFFFFFFu, nullptr), "255.255.255.255");
    EXPECT_STREQ(ipa_port_to_text(0xC0A80114u, 8080, buf), "192.168.1.20:8080");
    EXPECT_STREQ(ipa_port_to_text(0x7F000001u, 80, nullptr), "127.0.0.1:80");
}

TEST(Text, AddressesFromText)
{
    const struct {
        const char *text;
        uint32_t value;
    } cases[] = {
        {"10.0.0.1", 0x0A000001u},
        {"10.0.0.256", 0u},
        {"256.0.0.1", 0u},
        {"192.168.1.20\n10.0.0.1", 0xC0A80114u}, /* stops at the line feed */
        {" 127 .0. 0.x1 ", 0x7F000001u},          /* other characters are skipped */
        {"10.0.0.4294967301", 0u},                /* huge parts must not wrap into range */
        {"", 0u},
        {"255.255.255.255", 0xFFFFFFFFu},
        {nullptr, 0u},
    };
    for (const auto &c : cases)
        EXPECT_EQ(ipa_from_text(c.text), c.value) << (c.text ? c.text : "(none)");
}

TEST(Text, BufferContains)
{
    const std::string hay("ab\0cdef", 7);
    const struct {
        const char *text;
        size_t length;
        int found;
    } cases[] = {
        {"def", 7, 1}, /* ends at the last byte */
        {"ab", 7, 1},
        {"cd", 7, 1}, /* after a zero byte */
        {"def", 6, 0}, /* cut one byte short */
        {"efg", 7, 0},
        {"ab\x01", 7, 0},
        {"abcdefgh", 7, 0}, /* longer than the buffer */
    };
    for (const auto &c : cases)
        EXPECT_EQ(buffer_contains(hay.data(), c.length, c.text), c.found) << c.text << " in " << c.length;
    EXPECT_EQ(buffer_contains(nullptr, 7, "ab"), 0);
    EXPECT_EQ(buffer_contains(hay.data(), hay.size(), nullptr), 0);
}

} // namespace
