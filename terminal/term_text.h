/* term_text.h - what the menu accepts as input and how it shows texts.
 *
 * Pure functions, no terminal: strict reading of typed numbers and
 * addresses, recognition of the escape sequences that arrow and function
 * keys send, texts made safe and cut for a column, and the assignment of
 * keys to the sub-menus and properties of one page of a menu. */
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace terncon {

/* A whole decimal number in [min, max]: optional sign, digits, blanks
 * around allowed; "15OO", "1.5", "" and out-of-range numbers are refused. */
bool parse_number(const std::string &text, long long min, long long max, long long *out);

/* Exactly four dot-separated parts of 1 to 3 digits, each 0..255, blanks
 * around allowed: "192.168.1.20" -> 0xC0A80114. "192.168.1",
 * "192.168.1.2.3" and "1..2.3" are refused. */
bool parse_address(const std::string &text, uint32_t *out);

/* True when text holds a control byte (below 0x20, or 0x7F). */
bool has_control(const std::string &text);

/* Separates the keys typed at the menu from the bytes of escape sequences
 * (ESC [ ... final, ESC O x, the 8-bit CSI 0x9B and SS3 0x8F, ESC x) and
 * of multi-byte UTF-8 characters. Fed byte by byte. */
class KeyFilter {
public:
    /* True when byte is a key of its own; false when it was taken as part
     * of a sequence or character. */
    bool key(unsigned char byte);
    /* In the middle of a sequence: more bytes belong to it. */
    bool pending() const { return state_ != State::ground; }

private:
    enum class State { ground, esc, csi, ss3, utf8 };
    State state_ = State::ground;
    int utf8_left_ = 0;
};

/* Characters (UTF-8 code points; a byte that is not valid UTF-8 counts as
 * one) in text. */
size_t char_count(const std::string &text);

/* text made harmless for the terminal and cut to at most max_chars
 * characters: control bytes as ^X (DEL as ^?), C1 controls and invalid
 * UTF-8 bytes as '?'. A character is never split. */
std::string shown_text(const std::string &text, size_t max_chars);

/* text followed by blanks up to width characters (never cut). */
std::string pad_to(const std::string &text, size_t width);

/* Keys of one page of a menu: sub-menus '1'..'8' ('9' exits, '0' goes
 * up), editable properties 'A'..'Z' (typed keys are upper-cased, so each
 * letter selects one property). What does not fit goes to further pages. */
inline constexpr int SUBMENUS_PER_PAGE = 8;
inline constexpr int KEYS_PER_PAGE = 26;

struct PageLayout {
    int pages = 1;
    int page = 0; /* the page asked for, within 0..pages-1 */
    int first_submenu = 0, submenus = 0;
    int first_property = 0, properties = 0;
    std::vector<char> keys; /* per property shown: its key, 0 for read-only */
};

/* Page `page` of a menu with `submenus` sub-menus and properties whose
 * editability is given in document order. Properties are split after
 * every 26th editable one; read-only ones stay with the editable ones
 * before them. */
PageLayout layout_page(int submenus, const std::vector<bool> &editable, int page);

} // namespace terncon
