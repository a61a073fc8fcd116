/* fuzz_terminal_text.cpp - libFuzzer target for what the console menu takes
 * from outside: typed bytes (keys, numbers, addresses) and names and values
 * from the configuration tree, shown on the terminal.
 *
 * Whatever comes in: shown text holds no control byte and no more
 * characters than asked for; a key let through is a plain 7-bit byte and
 * never ESC; an accepted address prints back as the same four parts; an
 * accepted number lies within its range. */
#include <cstdint>
#include <cstdlib>
#include <string>

#include "algo/text.h"
#include "terminal/term_text.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const std::string text(reinterpret_cast<const char *>(data), size);
    const size_t room = size > 0 ? data[0] % 120 : 99;

    const std::string shown = terncon::shown_text(text, room);
    if (terncon::has_control(shown) || terncon::char_count(shown) > room)
        std::abort();
    if (terncon::char_count(terncon::pad_to(shown, room)) != room)
        std::abort();

    terncon::KeyFilter filter;
    for (uint8_t b : text)
        if (filter.key(b) && (b >= 0x80 || b == 0x1B))
            std::abort();

    uint32_t address = 0;
    if (terncon::parse_address(text, &address)) {
        uint32_t again = 0;
        if (!terncon::parse_address(ipa_to_text(address, nullptr), &again) || again != address)
            std::abort();
    }
    long long n = 0;
    if (terncon::parse_number(text, -1000, 1000, &n) && (n < -1000 || n > 1000))
        std::abort();
    return 0;
}
