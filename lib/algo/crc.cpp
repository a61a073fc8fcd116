/* crc.cpp - CRC-32, CRC-16 and the flash archive check value.
 *
 * The tables are computed at compile time, so there is no first-use race. */
#include "algo/crc.h"

#include <array>

namespace {

constexpr std::array<uint32_t, 256> make_crc32_table()
{
    std::array<uint32_t, 256> t{};
    for (uint32_t i = 0; i < 256; i++) {
        uint32_t c = i;
        for (int k = 0; k < 8; k++)
            c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
        t[i] = c;
    }
    return t;
}

constexpr std::array<uint32_t, 256> make_mpeg_table()
{
    std::array<uint32_t, 256> t{};
    for (uint32_t i = 0; i < 256; i++) {
        uint32_t c = i << 24;
        for (int k = 0; k < 8; k++)
            c = (c & 0x80000000u) ? (c << 1) ^ 0x04C11DB7u : c << 1;
        t[i] = c;
    }
    return t;
}

constexpr std::array<uint16_t, 256> make_crc16_table()
{
    std::array<uint16_t, 256> t{};
    for (uint32_t i = 0; i < 256; i++) {
        uint32_t c = i << 8;
        for (int k = 0; k < 8; k++)
            c = (c & 0x8000u) ? (c << 1) ^ 0x1021u : c << 1;
        t[i] = static_cast<uint16_t>(c);
    }
    return t;
}

constexpr auto kCrc32Table = make_crc32_table();
constexpr auto kMpegTable = make_mpeg_table();
constexpr auto kCrc16Table = make_crc16_table();

inline uint32_t step32(uint32_t crc, uint8_t b)
{
    return kCrc32Table[(crc ^ b) & 0xFFu] ^ (crc >> 8);
}

} // namespace

uint32_t crc32_init() { return 0xFFFFFFFFu; }
uint32_t crc32_final(uint32_t crc) { return ~crc; }
uint32_t crc32_update_byte(uint32_t crc, uint8_t byte) { return step32(crc, byte); }

uint32_t crc32_update_u16(uint32_t crc, uint16_t value)
{
    crc = step32(crc, static_cast<uint8_t>(value));
    return step32(crc, static_cast<uint8_t>(value >> 8));
}

uint32_t crc32_update_u32(uint32_t crc, uint32_t value)
{
    for (int i = 0; i < 4; i++, value >>= 8)
        crc = step32(crc, static_cast<uint8_t>(value));
    return crc;
}

uint32_t crc32(const void *bytes, size_t length)
{
    if (!bytes)
        return 0;
    const uint8_t *p = static_cast<const uint8_t *>(bytes);
    uint32_t crc = crc32_init();
    /* Odd bytes first, then whole groups of 16 the compiler can unroll. */
    size_t head = length % 16;
    for (size_t i = 0; i < head; i++)
        crc = step32(crc, *p++);
    for (size_t n = length / 16; n > 0; n--, p += 16) {
#pragma GCC unroll 16
        for (int i = 0; i < 16; i++)
            crc = step32(crc, p[i]);
    }
    return crc32_final(crc);
}

uint16_t crc16_update(const void *bytes, size_t length, uint16_t crc)
{
    const uint8_t *p = static_cast<const uint8_t *>(bytes);
    for (size_t i = 0; i < length; i++)
        crc = static_cast<uint16_t>((crc << 8) ^ kCrc16Table[crc >> 8] ^ p[i]);
    return crc;
}

uint16_t crc16(const void *bytes, size_t length) { return crc16_update(bytes, length, 0); }

uint16_t crc16_file(FILE *stream)
{
    uint8_t piece[256];
    uint16_t crc = 0;
    for (;;) {
        size_t n = std::fread(piece, 1, sizeof piece, stream);
        crc = crc16_update(piece, n, crc);
        if (n < sizeof piece)
            return crc;
    }
}

uint32_t crc32_mpeg(const void *bytes, size_t length)
{
    const uint8_t *p = static_cast<const uint8_t *>(bytes);
    uint32_t crc = 0xFFFFFFFFu;
    for (size_t i = 0; i < length; i++)
        crc = (crc << 8) ^ kMpegTable[((crc >> 24) ^ p[i]) & 0xFFu];
    return crc;
}

uint32_t crc_mpeg_shifted(const void *bytes, size_t length)
{
    const uint8_t *p = static_cast<const uint8_t *>(bytes);
    uint64_t a = 0xFFFFFFFFu;
    for (size_t i = 0; i < length; i++)
        a = static_cast<uint64_t>(kMpegTable[((a >> 24) ^ p[i]) & 0xFFu]) ^ (a << 8);
    return static_cast<uint32_t>(a >> 16);
}
