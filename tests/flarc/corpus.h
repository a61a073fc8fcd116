/* corpus.h - reproducible inputs for the codec and archive tests.
 *
 * A xorshift generator keeps the bytes identical on every machine, so the
 * packed forms can be compared with recorded reference values. */
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace flarctest {

using Bytes = std::vector<uint8_t>;

inline uint32_t xorshift(uint32_t &s)
{
    s ^= s << 13;
    s ^= s >> 17;
    s ^= s << 5;
    return s;
}

/* Words from a small vocabulary, separated by blanks and line feeds. */
inline Bytes text_corpus(size_t n, uint32_t seed)
{
    static const char *const words[16] = {"stream", "profile", "chunk",   "manifest",
                                          "round",  "the",     "of",      "bitrate",
                                          "media",  "segment", "playlist", "a",
                                          "error",  "channel", "flash",   "archive"};
    Bytes out;
    while (out.size() < n) {
        std::string w = words[xorshift(seed) % 16];
        out.insert(out.end(), w.begin(), w.end());
        out.push_back(xorshift(seed) % 8 == 0 ? '\n' : ' ');
    }
    out.resize(n);
    return out;
}

inline Bytes random_bytes(size_t n, uint32_t seed)
{
    Bytes out(n);
    for (auto &b : out)
        b = static_cast<uint8_t>(xorshift(seed) >> 24);
    return out;
}

/* Sorted numbered lines: each line repeats most of the previous one. */
inline Bytes sorted_list(size_t lines)
{
    Bytes out;
    char line[32];
    for (size_t i = 0; i < lines; i++) {
        int len = snprintf(line, sizeof line, "entry%06zu\n", i * 7);
        out.insert(out.end(), line, line + len);
    }
    return out;
}

/* Sorted lines of varying length, so copies from the previous line fall
 * on both sides of the short-distance limit. */
inline Bytes growing_lines(size_t lines)
{
    Bytes out;
    char line[40];
    for (size_t i = 0; i < lines; i++) {
        int len = snprintf(line, sizeof line, "item%zu\n", i * i * 13);
        out.insert(out.end(), line, line + len);
    }
    return out;
}

/* 8-bit data of 3-byte tokens from a set of 200, each followed by a random
 * byte: many copies of exactly 3 bytes at middle distances. */
inline Bytes token_stream(size_t n, uint32_t seed)
{
    uint8_t tokens[200][3];
    for (auto &t : tokens)
        for (auto &b : t)
            b = static_cast<uint8_t>(xorshift(seed) >> 24);
    Bytes out;
    while (out.size() < n) {
        const uint8_t *t = tokens[xorshift(seed) % 200];
        out.insert(out.end(), t, t + 3);
        out.push_back(static_cast<uint8_t>(xorshift(seed) >> 24));
    }
    out.resize(n);
    return out;
}

inline Bytes concat(std::initializer_list<Bytes> parts)
{
    Bytes out;
    for (const auto &p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

} // namespace flarctest
