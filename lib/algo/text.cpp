/* text.cpp - hex digits, numbers and IPv4 addresses as text. */
#include "algo/text.h"

#include <cstdio>
#include <cstring>

namespace {

/* Parts stop growing here: anything at or above it is out of range. */
constexpr uint32_t kPartLimit = 256;

uint32_t close_part(uint32_t acc, uint32_t part) { return (acc << 8) | part; }

} // namespace

int hex_digit_value(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    return c - 55;
}

int hex_digit(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

uint32_t hex_to_u32(const char *text)
{
    uint32_t v = 0;
    for (int i = 0; text && i < 8 && text[i] != '\0'; i++)
        v = (v << 4) | (static_cast<uint32_t>(hex_digit_value(text[i])) & 0xFu);
    return v;
}

char *u32_to_text(uint32_t value, char *buf)
{
    thread_local char own[TEXT_U32_LEN];
    char *out = buf ? buf : own;
    std::snprintf(out, TEXT_U32_LEN, "%u", value);
    return out;
}

char *int_to_text(int value, char *buf)
{
    thread_local char own[TEXT_INT_LEN];
    char *out = buf ? buf : own;
    std::snprintf(out, TEXT_INT_LEN, "%d", value);
    return out;
}

char *ipa_to_text(uint32_t address, char *buf)
{
    thread_local char own[TEXT_IPA_LEN];
    char *out = buf ? buf : own;
    std::snprintf(out, TEXT_IPA_LEN, "%d.%d.%d.%d", static_cast<int>(address >> 24), static_cast<int>((address >> 16) & 0xFF),
                  static_cast<int>((address >> 8) & 0xFF), static_cast<int>(address & 0xFF));
    return out;
}

uint32_t ipa_from_text(const char *text)
{
    uint32_t acc = 0, part = 0;
    if (!text)
        return 0;
    for (const char *p = text; *p != '\0' && *p != '\n'; p++) {
        if (*p >= '0' && *p <= '9') {
            part = part * 10 + static_cast<uint32_t>(*p - '0');
            if (part > kPartLimit)
                part = kPartLimit; /* saturate: long digit runs must not wrap back into range */
        } else if (*p == '.') {
            if (part >= kPartLimit)
                return 0;
            acc = close_part(acc, part);
            part = 0;
        }
    }
    if (part >= kPartLimit)
        return 0;
    return close_part(acc, part);
}

char *ipa_port_to_text(uint32_t address, int port, char *buf)
{
    thread_local char own[TEXT_IPA_PORT_LEN];
    char *out = buf ? buf : own;
    char ipa[TEXT_IPA_LEN];
    std::snprintf(out, TEXT_IPA_PORT_LEN, "%s:%d", ipa_to_text(address, ipa), port);
    return out;
}

int buffer_contains(const void *bytes, size_t length, const char *text)
{
    if (!bytes || !text)
        return 0;
    size_t tlen = std::strlen(text);
    if (tlen > length)
        return 0;
    const char *p = static_cast<const char *>(bytes);
    for (size_t start = 0; start + tlen <= length; start++)
        if (std::memcmp(p + start, text, tlen) == 0)
            return 1;
    return 0;
}
