/* term_text.cpp - what the menu accepts as input and how it shows texts. */
#include "terminal/term_text.h"

#include <algorithm>

namespace terncon {

namespace {

bool is_blank(char c) { return c == ' ' || c == '\t'; }

std::string without_blanks_around(const std::string &text)
{
    size_t b = 0, e = text.size();
    while (b < e && is_blank(text[b]))
        ++b;
    while (e > b && is_blank(text[e - 1]))
        --e;
    return text.substr(b, e - b);
}

/* Length of the UTF-8 character starting at s[i] (1 for a byte that does
 * not start a valid one); *valid says which. *cp: its code point. */
size_t utf8_char(const std::string &s, size_t i, bool *valid, uint32_t *cp)
{
    const auto b = static_cast<unsigned char>(s[i]);
    *valid = true;
    *cp = b;
    if (b < 0x80)
        return 1;
    size_t len;
    uint32_t min;
    if (b >= 0xC2 && b <= 0xDF) {
        len = 2;
        min = 0x80;
        *cp = b & 0x1F;
    } else if (b >= 0xE0 && b <= 0xEF) {
        len = 3;
        min = 0x800;
        *cp = b & 0x0F;
    } else if (b >= 0xF0 && b <= 0xF4) {
        len = 4;
        min = 0x10000;
        *cp = b & 0x07;
    } else {
        *valid = false;
        return 1;
    }
    if (i + len > s.size()) {
        *valid = false;
        return 1;
    }
    for (size_t k = 1; k < len; ++k) {
        const auto c = static_cast<unsigned char>(s[i + k]);
        if ((c & 0xC0) != 0x80) {
            *valid = false;
            return 1;
        }
        *cp = (*cp << 6) | (c & 0x3F);
    }
    if (*cp < min || *cp > 0x10FFFF || (*cp >= 0xD800 && *cp <= 0xDFFF)) {
        *valid = false;
        return 1;
    }
    return len;
}

} // namespace

bool parse_number(const std::string &text, long long min, long long max, long long *out)
{
    const std::string t = without_blanks_around(text);
    size_t i = 0;
    bool negative = false;
    if (i < t.size() && (t[i] == '-' || t[i] == '+'))
        negative = t[i++] == '-';
    if (i == t.size() || t.size() - i > 18)
        return false;
    long long v = 0;
    for (; i < t.size(); ++i) {
        if (t[i] < '0' || t[i] > '9')
            return false;
        v = v * 10 + (t[i] - '0');
    }
    if (negative)
        v = -v;
    if (v < min || v > max)
        return false;
    *out = v;
    return true;
}

bool parse_address(const std::string &text, uint32_t *out)
{
    const std::string t = without_blanks_around(text);
    uint32_t address = 0;
    size_t i = 0;
    for (int part = 0; part < 4; ++part) {
        if (part > 0) {
            if (i >= t.size() || t[i] != '.')
                return false;
            ++i;
        }
        size_t digits = 0;
        unsigned v = 0;
        while (i < t.size() && t[i] >= '0' && t[i] <= '9' && digits < 4) {
            v = v * 10 + static_cast<unsigned>(t[i] - '0');
            ++i;
            ++digits;
        }
        if (digits == 0 || digits > 3 || v > 255)
            return false;
        address = (address << 8) | v;
    }
    if (i != t.size())
        return false;
    *out = address;
    return true;
}

bool has_control(const std::string &text)
{
    return std::any_of(text.begin(), text.end(), [](char c) {
        const auto b = static_cast<unsigned char>(c);
        return b < 0x20 || b == 0x7F;
    });
}

bool KeyFilter::key(unsigned char b)
{
    switch (state_) {
    case State::ground:
        if (b == 0x1B) {
            state_ = State::esc;
            return false;
        }
        if (b == 0x9B) {
            state_ = State::csi;
            return false;
        }
        if (b == 0x8F) {
            state_ = State::ss3;
            return false;
        }
        if (b >= 0xC2 && b <= 0xF4) {
            utf8_left_ = b <= 0xDF ? 1 : b <= 0xEF ? 2 : 3;
            state_ = State::utf8;
            return false;
        }
        return b < 0x80; /* stray bytes of the upper half are never keys */
    case State::esc:
        if (b == '[')
            state_ = State::csi;
        else if (b == 'O')
            state_ = State::ss3;
        else if (b != 0x1B)
            state_ = State::ground; /* ESC x: Alt with a key */
        return false;
    case State::csi:
    case State::ss3:
        if (b >= 0x20 && b <= 0x3F)
            return false; /* parameters and intermediates */
        if (b == 0x1B) {
            state_ = State::esc;
            return false;
        }
        state_ = State::ground; /* the final byte (or a broken sequence) */
        return false;
    case State::utf8:
        if ((b & 0xC0) == 0x80) {
            if (--utf8_left_ == 0)
                state_ = State::ground;
            return false;
        }
        state_ = State::ground;
        return key(b); /* a cut character: this byte starts afresh */
    }
    return false;
}

size_t char_count(const std::string &text)
{
    size_t n = 0;
    bool valid;
    uint32_t cp;
    for (size_t i = 0; i < text.size(); i += utf8_char(text, i, &valid, &cp))
        ++n;
    return n;
}

std::string shown_text(const std::string &text, size_t max_chars)
{
    std::string out;
    size_t chars = 0;
    bool valid;
    uint32_t cp;
    for (size_t i = 0; i < text.size() && chars < max_chars; ++chars) {
        const size_t len = utf8_char(text, i, &valid, &cp);
        if (!valid || (cp >= 0x80 && cp <= 0x9F))
            out += '?';
        else if (cp < 0x20 || cp == 0x7F) {
            /* ^X takes two columns: it counts as two characters of the room. */
            if (chars + 2 > max_chars)
                break;
            out += '^';
            out += static_cast<char>(cp == 0x7F ? '?' : cp + '@');
            ++chars;
        } else
            out.append(text, i, len);
        i += len;
    }
    return out;
}

std::string pad_to(const std::string &text, size_t width)
{
    const size_t n = char_count(text);
    return n >= width ? text : text + std::string(width - n, ' ');
}

PageLayout layout_page(int submenus, const std::vector<bool> &editable, int page)
{
    /* Where each page's properties start. */
    std::vector<int> starts{0};
    int in_chunk = 0;
    for (size_t i = 0; i < editable.size(); ++i) {
        if (!editable[i])
            continue;
        if (in_chunk == KEYS_PER_PAGE) {
            starts.push_back(static_cast<int>(i));
            in_chunk = 0;
        }
        ++in_chunk;
    }
    PageLayout l;
    const int submenu_pages = std::max(1, (submenus + SUBMENUS_PER_PAGE - 1) / SUBMENUS_PER_PAGE);
    l.pages = std::max(submenu_pages, static_cast<int>(starts.size()));
    l.page = std::clamp(page, 0, l.pages - 1);
    l.first_submenu = std::min(l.page * SUBMENUS_PER_PAGE, submenus);
    l.submenus = std::clamp(submenus - l.first_submenu, 0, SUBMENUS_PER_PAGE);
    if (l.page < static_cast<int>(starts.size())) {
        l.first_property = starts[static_cast<size_t>(l.page)];
        const int end = l.page + 1 < static_cast<int>(starts.size()) ? starts[static_cast<size_t>(l.page) + 1]
                                                                     : static_cast<int>(editable.size());
        l.properties = end - l.first_property;
    } else {
        l.first_property = static_cast<int>(editable.size());
    }
    char next = 'A';
    for (int i = 0; i < l.properties; ++i)
        l.keys.push_back(editable[static_cast<size_t>(l.first_property + i)] ? next++ : 0);
    return l;
}

} // namespace terncon
