#include "capture.h"
#include "algo/crypt.h"
#include "testenv.h"

#include <gtest/gtest.h>
#include <cstring>
#include <string>
#include <unistd.h>

using vrltest::captureStdout;
using vrltest::capturedStdout;

namespace {

const uint32_t kZeroKey[4] = {0, 0, 0, 0};
const uint32_t kKey[4] = {0x01234567u, 0x12345678u, 0x23456789u, 0x3456789Au};

struct TeaCase {
    const uint32_t *key;
    uint32_t plain[2];
    uint32_t cipher[2];
};

TEST(Tea, PublishedVectorsAndInverse)
{
    const TeaCase cases[] = {
        {kZeroKey, {0x00000000u, 0x00000000u}, {0x41EA3A0Au, 0x94BAA940u}},
        {kZeroKey, {0x01020304u, 0x05060708u}, {0x6A2F9CF3u, 0xFCCF3C55u}},
        {kKey, {0x00000000u, 0x00000000u}, {0x34E943B0u, 0x900F5DCBu}},
        {kKey, {0x01020304u, 0x05060708u}, {0x773DC179u, 0x878A81C0u}},
    };
    for (const auto &c : cases) {
        uint32_t out[2], back[2];
        tea_encipher(c.plain, out, c.key);
        EXPECT_EQ(out[0], c.cipher[0]);
        EXPECT_EQ(out[1], c.cipher[1]);
        tea_decipher(out, back, c.key);
        EXPECT_EQ(back[0], c.plain[0]);
        EXPECT_EQ(back[1], c.plain[1]);
        /* In place works too. */
        uint32_t w[2] = {c.plain[0], c.plain[1]};
        tea_encipher(w, w, c.key);
        EXPECT_EQ(w[0], c.cipher[0]);
        EXPECT_EQ(w[1], c.cipher[1]);
    }
}

std::string pattern_bytes(size_t n)
{
    std::string s(n, '\0');
    for (size_t i = 0; i < n; i++)
        s[i] = static_cast<char>((i * 13 + 5) & 0xFF);
    return s;
}

/* Block bytes are words read most significant byte first. */
TEST(TeaBuffer, PacksWordsBigEndian)
{
    unsigned char block[16] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 2, 3, 4, 5, 6, 7, 8};
    encrypt_buffer(block, sizeof block, kKey);
    const unsigned char want[16] = {0x34, 0xE9, 0x43, 0xB0, 0x90, 0x0F, 0x5D, 0xCB,
                                    0x77, 0x3D, 0xC1, 0x79, 0x87, 0x8A, 0x81, 0xC0};
    EXPECT_EQ(std::string(reinterpret_cast<char *>(block), 16), std::string(reinterpret_cast<const char *>(want), 16));
    decrypt_buffer(block, sizeof block, kKey);
    EXPECT_EQ(block[15], 8);
    EXPECT_EQ(block[0], 0);
}

TEST(TeaBuffer, RaggedLengthsKeepTheirTail)
{
    const std::string plain = pattern_bytes(19);
    std::string aligned = plain.substr(0, 16);
    encrypt_buffer(aligned.data(), aligned.size(), kKey);

    std::string any = aligned + plain.substr(16);
    decrypt_any(any.data(), any.size(), kKey);
    EXPECT_EQ(any, plain);

    std::string d8 = aligned + plain.substr(16);
    captureStdout();
    decrypt8(d8.data(), d8.size(), kKey);
    EXPECT_EQ(capturedStdout(), "ERROR: EXPECTED ALIGNMENT IN decrypt8\n");
    EXPECT_EQ(d8, plain);

    std::string quiet = aligned;
    captureStdout();
    decrypt8(quiet.data(), quiet.size(), kKey);
    EXPECT_EQ(capturedStdout(), "");
    EXPECT_EQ(quiet, plain.substr(0, 16));
}

TEST(TeaBufferDeathTest, UnalignedLengthIsAProgrammingError)
{
    vrltest::TempRoot root;
    std::string buf = pattern_bytes(12);
    EXPECT_DEATH(encrypt_buffer(buf.data(), buf.size(), kKey), "");
    EXPECT_DEATH(decrypt_buffer(buf.data(), buf.size(), kKey), "");
    EXPECT_NE(vrltest::read_file(root.path() + "/tmp/ASSERTS").find("(len % 8) == 0"), std::string::npos);
}

/* A file with the given content, open for update. */
FILE *open_with(const std::string &path, const std::string &content, const char *mode)
{
    vrltest::write_file(path, content);
    return std::fopen(path.c_str(), mode);
}

class TeaFiles : public testing::Test {
protected:
    vrltest::TempDir dir;
    std::string path(const std::string &name) const { return dir.path() + "/" + name; }
};

TEST_F(TeaFiles, StreamAndFileRoundTrips)
{
    for (size_t n : {0u, 7u, 8u, 11u, 16u, 1003u}) {
        SCOPED_TRACE("length " + std::to_string(n));
        const std::string plain = pattern_bytes(n);
        std::string blocks = plain.substr(0, n - n % 8);
        encrypt_buffer(blocks.data(), blocks.size(), kKey);
        const std::string want = blocks + plain.substr(n - n % 8);

        char errtext[CRYPT_ERRTEXT_LEN] = "";
        FILE *in = open_with(path("plain"), plain, "rb");
        FILE *out = std::fopen(path("enc").c_str(), "wb");
        ASSERT_TRUE(in && out);
        EXPECT_EQ(encrypt_stream(in, out, kKey, errtext), 1);
        std::fclose(in);
        std::fclose(out);
        EXPECT_EQ(vrltest::read_file(path("enc")), want);

        in = std::fopen(path("enc").c_str(), "rb");
        out = std::fopen(path("dec").c_str(), "wb");
        EXPECT_EQ(decrypt_stream(in, out, kKey, nullptr), 1);
        std::fclose(in);
        std::fclose(out);
        EXPECT_EQ(vrltest::read_file(path("dec")), plain);

        FILE *f = open_with(path("inplace"), plain, "r+b");
        ASSERT_NE(f, nullptr);
        EXPECT_EQ(encrypt_file(f, kKey, errtext), 1);
        std::fclose(f);
        EXPECT_EQ(vrltest::read_file(path("inplace")), want);

        f = std::fopen(path("inplace").c_str(), "r+b");
        EXPECT_EQ(decrypt_file(f, kKey, nullptr), 1);
        std::fclose(f);
        EXPECT_EQ(vrltest::read_file(path("inplace")), plain);
        EXPECT_STREQ(errtext, "");
    }
}

TEST_F(TeaFiles, ElevenByteStreamLeavesLastThreeBytesClear)
{
    const std::string plain = "0123456789A";
    FILE *in = open_with(path("in"), plain, "rb");
    FILE *out = std::fopen(path("out").c_str(), "wb");
    ASSERT_EQ(encrypt_stream(in, out, kZeroKey, nullptr), 1);
    std::fclose(in);
    std::fclose(out);
    std::string enc = vrltest::read_file(path("out"));
    ASSERT_EQ(enc.size(), 11u);
    EXPECT_EQ(enc.substr(8), "89A");
    EXPECT_NE(enc.substr(0, 8), plain.substr(0, 8));
}

TEST_F(TeaFiles, FileWorksFromCurrentPosition)
{
    const std::string plain = pattern_bytes(20);
    FILE *f = open_with(path("f"), plain, "r+b");
    ASSERT_EQ(std::fseek(f, 4, SEEK_SET), 0);
    EXPECT_EQ(encrypt_file(f, kKey, nullptr), 1);
    std::fclose(f);
    std::string tail = plain.substr(4, 16);
    encrypt_buffer(tail.data(), tail.size(), kKey);
    EXPECT_EQ(vrltest::read_file(path("f")), plain.substr(0, 4) + tail);
}

TEST_F(TeaFiles, FailuresAreReportedInErrorText)
{
    const std::string plain = pattern_bytes(24);
    char errtext[CRYPT_ERRTEXT_LEN];

    /* A read-only stream cannot take the block back. */
    FILE *ro = open_with(path("ro"), plain, "rb");
    std::strcpy(errtext, "");
    EXPECT_EQ(encrypt_file(ro, kKey, errtext), 0);
    EXPECT_STREQ(errtext, "Error writing to file");
    std::fclose(ro);
    EXPECT_EQ(vrltest::read_file(path("ro")), plain);

    FILE *in = open_with(path("in"), plain, "rb");
    FILE *sink = open_with(path("sink"), "", "rb");
    std::strcpy(errtext, "");
    EXPECT_EQ(decrypt_stream(in, sink, kKey, errtext), 0);
    EXPECT_STREQ(errtext, "Error writing to file");
    std::fclose(in);
    std::fclose(sink);

    /* A pipe cannot seek back over the block just read. */
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    ASSERT_EQ(write(fds[1], plain.data(), plain.size()), static_cast<ssize_t>(plain.size()));
    close(fds[1]);
    FILE *p = fdopen(fds[0], "r");
    ASSERT_NE(p, nullptr);
    std::strcpy(errtext, "");
    EXPECT_EQ(decrypt_file(p, kKey, errtext), 0);
    EXPECT_STREQ(errtext, "Error seeking file");
    std::fclose(p);

    /* No error text buffer: still just the result. */
    ro = std::fopen(path("ro").c_str(), "rb");
    EXPECT_EQ(encrypt_file(ro, kKey, nullptr), 0);
    std::fclose(ro);
}

} // namespace
