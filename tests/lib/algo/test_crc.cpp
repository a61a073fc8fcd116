#include "algo/crc.h"
#include "testenv.h"

#include <gtest/gtest.h>
#include <cstring>
#include <string>

namespace {

const std::string kFox = "The quick brown fox jumps over the lazy dog";

std::string pattern_bytes(size_t n)
{
    std::string s(n, '\0');
    for (size_t i = 0; i < n; i++)
        s[i] = static_cast<char>((i * 7 + 3) & 0xFF);
    return s;
}

struct Crc32Case {
    std::string data;
    uint32_t crc;
};

TEST(Crc32, KnownValues)
{
    /* Lengths below, at and above the 16-byte groups, and between. */
    const Crc32Case cases[] = {
        {"123456789", 0xCBF43926u},
        {"", 0u},
        {std::string(32, '\0'), 0x190A55ADu},
        {kFox, 0x414FA339u},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(crc32(c.data.data(), c.data.size()), c.crc) << "length " << c.data.size();
        /* Byte-wise incremental use gives the same value. */
        uint32_t inc = crc32_init();
        for (unsigned char b : c.data)
            inc = crc32_update_byte(inc, b);
        EXPECT_EQ(crc32_final(inc), c.crc) << "incremental, length " << c.data.size();
    }
}

TEST(Crc32, AbsentBufferGivesZero)
{
    EXPECT_EQ(crc32(nullptr, 0), 0u);
    EXPECT_EQ(crc32(nullptr, 100), 0u);
}

TEST(Crc32, WordUpdatesTakeLeastSignificantByteFirst)
{
    const unsigned char bytes[] = {0x01, 0x02, 0x03, 0x04, 0xA5, 0x5A};
    uint32_t words = crc32_update_u32(crc32_init(), 0x04030201u);
    words = crc32_update_u16(words, 0x5AA5u);
    EXPECT_EQ(crc32_final(words), crc32(bytes, sizeof bytes));
    EXPECT_EQ(crc32_init(), 0xFFFFFFFFu);
}

TEST(Crc32, AllLengthsAgreeWithIncremental)
{
    /* Every split between the odd head and the groups of 16. */
    std::string data = pattern_bytes(70);
    for (size_t n = 0; n <= data.size(); n++) {
        uint32_t inc = crc32_init();
        for (size_t i = 0; i < n; i++)
            inc = crc32_update_byte(inc, static_cast<uint8_t>(data[i]));
        ASSERT_EQ(crc32(data.data(), n), crc32_final(inc)) << "length " << n;
    }
}

struct Crc16Case {
    std::string data;
    uint16_t crc;    /* the augmented form computed here */
    uint16_t xmodem; /* CRC-16/XMODEM of the data: ours after two more zero bytes */
};

TEST(Crc16, KnownValuesAndAugmentedForm)
{
    const Crc16Case cases[] = {
        {"123456789", 0xBEEF, 0x31C3},
        {"", 0x0000, 0x0000},
        {"A", 0x0041, 0x58E5},
        {kFox, 0x4D5D, 0xF0C8},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(crc16(c.data.data(), c.data.size()), c.crc) << c.data;
        std::string aug = c.data + std::string(2, '\0');
        EXPECT_EQ(crc16(aug.data(), aug.size()), c.xmodem) << c.data;
    }
}

TEST(Crc16, UpdateContinuesAcrossPieces)
{
    std::string data = pattern_bytes(300);
    uint16_t whole = crc16(data.data(), data.size());
    uint16_t pieces = crc16_update(data.data() + 100, 200, crc16(data.data(), 100));
    EXPECT_EQ(pieces, whole);
}

TEST(Crc16, FileMatchesBuffer)
{
    vrltest::TempDir dir;
    /* A short last piece, an exact number of pieces, and an empty file. */
    for (size_t n : {600u, 512u, 0u}) {
        std::string data = pattern_bytes(n);
        std::string path = dir.path() + "/f" + std::to_string(n);
        vrltest::write_file(path, data);
        FILE *f = std::fopen(path.c_str(), "rb");
        ASSERT_NE(f, nullptr);
        EXPECT_EQ(crc16_file(f), crc16(data.data(), data.size())) << "size " << n;
        std::fclose(f);
    }
}

struct MpegCase {
    std::string data;
    uint32_t value;
};

TEST(Crc32Mpeg, CheckValueAndSectionsEndingInTheirCrc)
{
    EXPECT_EQ(crc32_mpeg("123456789", 9), 0x0376E6E7u);
    EXPECT_EQ(crc32_mpeg("", 0), 0xFFFFFFFFu);
    /* A PAT section with its CRC appended gives 0, as a demuxer checks it. */
    const uint8_t pat[] = {0x00, 0xB0, 0x0D, 0x00, 0x01, 0xC1, 0x00, 0x00, 0x00, 0x01, 0xF0, 0x00};
    uint32_t crc = crc32_mpeg(pat, sizeof pat);
    uint8_t whole[sizeof pat + 4];
    std::memcpy(whole, pat, sizeof pat);
    for (int i = 0; i < 4; i++)
        whole[sizeof pat + i] = static_cast<uint8_t>(crc >> (24 - 8 * i));
    EXPECT_EQ(crc32_mpeg(whole, sizeof whole), 0u);
}

TEST(CrcMpegShifted, ArchiveCheckValues)
{
    const MpegCase cases[] = {
        {"", 0x0000FFFFu},
        {std::string(1, '\0'), 0x00FF4E08u},
        {"123456789", 0x0D490376u},
        /* Register 0xBA62119E after the text, 0xF79F7F2A and 0x00637504 one
         * and two bytes earlier: the high bytes must not be cut to 32 bits. */
        {kFox, 0x00F7BA62u},
    };
    for (const auto &c : cases)
        EXPECT_EQ(crc_mpeg_shifted(c.data.data(), c.data.size()), c.value) << "length " << c.data.size();
}

} // namespace
