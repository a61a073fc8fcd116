#include "aes.h"
#include "testenv.h"

#include "aes_testutil.h"

#include <gtest/gtest.h>

using namespace livemon;

namespace {

const unsigned char KEY[16] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77,
                               0x88, 0x99, 0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff};

std::string tsPackets(int n)
{
    std::string ts;
    for (int i = 0; i < n; i++)
        ts += "\x47" + std::string(187, static_cast<char>(i));
    return ts;
}

TEST(AesIv, SequenceNumberBecomesA128BitBigEndianText)
{
    EXPECT_EQ(sequenceIvText(0), "0x00000000000000000000000000000000");
    EXPECT_EQ(sequenceIvText(1005), "0x000000000000000000000000000003ed");
    EXPECT_EQ(sequenceIvText(0x0123456789abcdefLL), "0x00000000000000000123456789abcdef");
}

TEST(AesIv, TextGivesSixteenBytesOrFails)
{
    struct Case {
        const char *text;
        bool ok;
        unsigned char first, last;
    } cases[] = {
        {"0x000102030405060708090A0B0C0D0E0F", true, 0x00, 0x0f},
        {"0XfF0102030405060708090a0b0c0d0eAb", true, 0xff, 0xab},
        {"0x000102030405060708090a0b0c0d0e0f,KEYFORMAT", true, 0x00, 0x0f}, /* rest ignored */
        {"0x000102030405060708090a0b0c0d0e", false, 0, 0},                   /* 15 bytes */
        {"0x000102030405060708090a0b0c0d0eZZ", false, 0, 0},
        {"\"0x000102030405060708090a0b0c0d0e0f\"", false, 0, 0},           /* shifted by the quote */
        {"0", false, 0, 0},
        {"", false, 0, 0},
    };
    for (const Case &c : cases) {
        unsigned char iv[16] = {};
        EXPECT_EQ(ivFromText(c.text, iv), c.ok) << c.text;
        if (c.ok) {
            EXPECT_EQ(iv[0], c.first) << c.text;
            EXPECT_EQ(iv[15], c.last) << c.text;
        }
    }
    EXPECT_FALSE(ivFromText(nullptr, nullptr));
}

TEST(AesKey, NeedsSixteenBytes)
{
    vrltest::TempDir dir;
    unsigned char key[16];
    vrltest::write_file(dir.path() + "/k16", std::string(reinterpret_cast<const char *>(KEY), 16) + "extra");
    ASSERT_TRUE(readAesKey((dir.path() + "/k16").c_str(), key));
    EXPECT_EQ(0, memcmp(key, KEY, 16));
    vrltest::write_file(dir.path() + "/k8", "12345678");
    EXPECT_FALSE(readAesKey((dir.path() + "/k8").c_str(), key));
    EXPECT_FALSE(readAesKey((dir.path() + "/none").c_str(), key));
}

TEST(AesDecrypt, ReplacesTheChunkWithItsPlaintextOrLeavesItAlone)
{
    vrltest::TempDir dir;
    unsigned char iv[16];
    ASSERT_TRUE(ivFromText(sequenceIvText(1004).c_str(), iv));
    unsigned char wrong_key[16];
    memcpy(wrong_key, KEY, 16);
    wrong_key[3] ^= 0x5a;
    unsigned char wrong_iv[16];
    memcpy(wrong_iv, iv, 16);
    wrong_iv[0] ^= 0x01;

    const std::string plain = tsPackets(7); /* 1316 bytes: padded to 1328 */
    const std::string cipher = vrltest::aesEncrypt(plain, KEY, iv);
    struct Case {
        const char *name;
        std::string content;
        const unsigned char *key;
        const unsigned char *iv;
        bool ok;
        std::string after; /* file content afterwards */
    } cases[] = {
        {"right key and IV", cipher, KEY, iv, true, plain},
        {"empty plaintext", vrltest::aesEncrypt("", KEY, iv), KEY, iv, true, ""},
        {"wrong key: padding check fails", cipher, wrong_key, iv, false, cipher},
        {"truncated ciphertext", cipher.substr(0, cipher.size() - 5), KEY, iv, false,
         cipher.substr(0, cipher.size() - 5)},
        {"empty file", "", KEY, iv, false, ""},
    };
    for (const Case &c : cases) {
        std::string path = dir.path() + "/chunk.ts";
        vrltest::write_file(path, c.content);
        EXPECT_EQ(aesDecryptFile(path.c_str(), c.key, c.iv), c.ok) << c.name;
        EXPECT_EQ(vrltest::read_file(path), c.after) << c.name;
    }

    /* A wrong IV spoils only the first block: the sync byte is gone. */
    std::string path = dir.path() + "/chunk.ts";
    vrltest::write_file(path, cipher);
    ASSERT_TRUE(aesDecryptFile(path.c_str(), KEY, wrong_iv));
    std::string got = vrltest::read_file(path);
    EXPECT_NE(got[0], '\x47');
    EXPECT_EQ(got.substr(16), plain.substr(16));

    EXPECT_FALSE(aesDecryptFile((dir.path() + "/missing.ts").c_str(), KEY, iv));
}

} // namespace
