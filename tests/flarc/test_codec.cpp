/*
 * Checks the codec in memory and through its file functions: packed bytes against recorded values,
 * round trips, cut streams, output limits and file errors. Inputs come from seeded generators, so
 * a failure can be repeated exactly. The pack() helper supplies the streams that the tests then
 * unpack, shorten or write to disk, and it also gives the bytes a packed file must hold. The file
 * tests work in a temporary directory of their own.
 */
#include "capture.h"
#include "flarc/codec.h"

#include "corpus.h"
#include "testenv.h"

#include <gtest/gtest.h>
#include "algo/crc.h"

using namespace flarc;
using namespace flarctest;
using vrltest::captureStdout;
using vrltest::capturedStdout;

namespace {

uint32_t crc_of(const Bytes &b)
{
    return crc32(b.data(), b.size());
}

// A failed status is recorded but does not stop the test, which goes on with whatever was
// produced.
Bytes pack(const Bytes &in)
{
    Bytes out;
    EXPECT_EQ(codec_pack(in, out), CodecStatus::Ok);
    return out;
}

TEST(CodecTest, EmptyInputIsTheEndCodeAlone)
{
    // Nine code bits need two bytes: 0xBA holds the first eight, the top bit of 0x80 is the ninth,
    // and seven zero bits fill up the rest.
    Bytes packed = pack({});
    /* The end code's leaf (885) lies at depth 9 in the initial tree. */
    EXPECT_EQ(packed, (Bytes{0xBA, 0x80}));
    // Old contents show that unpacking replaces the output instead of appending to it.
    Bytes out{1, 2, 3};
    EXPECT_EQ(codec_unpack(packed, out), CodecStatus::Ok);
    EXPECT_TRUE(out.empty());
}

/* Packed forms recorded from an independent model of the coder; devices
 * hold archives packed this way, so any change here breaks compatibility. */
struct PackCase {
    const char *name;
    Bytes input;
    size_t packed_size;
    uint32_t packed_crc;
};

// Sizes and checksums belong to these exact inputs, so a change to a corpus generator, a seed or a
// length invalidates them even when the codec is unchanged. Growth is legitimate: 2000 random
// bytes pack to 2070.
std::vector<PackCase> pack_cases()
{
    return {
        {"short", Bytes{'a', 'b'}, 3, 0x16a2c320},
        {"text", text_corpus(3000, 1), 680, 0x6d5bc52e},
        {"binary", random_bytes(2000, 7), 2070, 0xbc3a278f},
        {"binary_tokens", token_stream(20000, 3), 13837, 0x12a2574d},
        {"run", Bytes(100, 0x41), 12, 0x3181a263},
        {"sorted_list", sorted_list(300), 597, 0x175702be},
        {"growing_lines", growing_lines(400), 1315, 0x3f1e19fe},
        /* List mode starts on the first lines and must end in the noise. */
        {"list_then_noise", concat({sorted_list(10), random_bytes(3000, 8), text_corpus(3000, 4)}), 3965,
         0x4bc4cef2},
        {"past_window",
         concat({text_corpus(30000, 3), random_bytes(20000, 5), Bytes(5000, 0), text_corpus(30000, 9)}),
         31511, 0x2ecdf91f},
    };
}

TEST(CodecTest, PacksExactlyAndRoundTrips)
{
    for (const auto &c : pack_cases()) {
        SCOPED_TRACE(c.name);
        Bytes packed = pack(c.input);
        // The size and checksum checks do not stop the test, so a changed packed form still goes
        // through the round trip. That tells a mere format change from a stream that no longer
        // unpacks.
        EXPECT_EQ(packed.size(), c.packed_size);
        EXPECT_EQ(crc_of(packed), c.packed_crc);
        Bytes out;
        ASSERT_EQ(codec_unpack(packed, out), CodecStatus::Ok);
        EXPECT_EQ(out, c.input);
    }
}

TEST(CodecTest, RoundTripsAwkwardInputs)
{
    /* Lengths around the start-up phase (3 literals + 64 lookahead), runs
     * long enough to halve the model many times, windows wrapping twice. */
    std::vector<std::pair<const char *, Bytes>> cases = {
        {"one byte", Bytes{0xFF}},
        {"three bytes", Bytes{'\n', '\n', '\n'}},
        {"67 bytes", text_corpus(67, 11)},
        {"68 bytes", text_corpus(68, 12)},
        {"zeros past two windows", Bytes(50000, 0)},
        {"high bytes then text", concat({random_bytes(64, 3), text_corpus(60000, 4)})},
        {"list then noise", concat({sorted_list(10), random_bytes(5000, 8), sorted_list(400)})},
        {"period 3", [] {
             // The index i % 3 stays off the literal's closing zero. With this period, a copy from
             // three bytes back that is longer than three has to read bytes it has just written
             // itself.
             Bytes b;
             for (int i = 0; i < 30000; i++)
                 b.push_back(static_cast<uint8_t>("xy\n"[i % 3]));
             return b;
         }()},
    };
    for (const auto &[name, input] : cases) {
        SCOPED_TRACE(name);
        Bytes packed = pack(input);
        Bytes out;
        ASSERT_EQ(codec_unpack(packed, out), CodecStatus::Ok);
        EXPECT_EQ(out, input);
    }
}

TEST(CodecTest, RunsBecomeCopies)
{
    Bytes run(100, 'z');
    Bytes packed = pack(run);
    /* 100 literals would take at least 100 bytes. */
    EXPECT_LT(packed.size(), 16u);
}

TEST(CodecTest, CutStreamFailsCleanly)
{
    Bytes input = text_corpus(5000, 21);
    Bytes packed = pack(input);
    // Keeping nothing also counts as truncated, since even empty input packs to an end code. The
    // other cuts fall after one byte, in the middle and just before the last byte.
    for (size_t keep : {size_t{0}, size_t{1}, packed.size() / 2, packed.size() - 1}) {
        SCOPED_TRACE(keep);
        Bytes cut(packed.begin(), packed.begin() + static_cast<long>(keep));
        // Whatever was unpacked before the cut stays in the output and must be a prefix of the
        // input.
        Bytes out;
        EXPECT_EQ(codec_unpack(cut, out), CodecStatus::Truncated);
        /* Only the end code was cut off the last case. */
        EXPECT_EQ(out, Bytes(input.begin(), input.begin() + static_cast<long>(out.size())));
    }
}

TEST(CodecTest, OutputLimitStopsRunawayStreams)
{
    Bytes input(10000, 7);
    Bytes packed = pack(input);
    Bytes out;
    // Output stops at exactly 500 bytes. The second call shows that the limit is inclusive: a
    // stream that yields just 10000 bytes under a limit of 10000 is Ok.
    EXPECT_EQ(codec_unpack(packed, out, 500), CodecStatus::OutputLimit);
    EXPECT_EQ(out.size(), 500u);
    EXPECT_EQ(codec_unpack(packed, out, 10000), CodecStatus::Ok);
    EXPECT_EQ(out, input);
}

class CodecFileTest : public testing::Test {
protected:
    vrltest::TempDir dir;
    // Returns a temporary string, so c_str() on it is valid only until the end of the calling
    // statement.
    std::string path(const char *name) const { return dir.path() + "/" + name; }
};

TEST_F(CodecFileTest, FilesRoundTripWithCounters)
{
    Bytes input = text_corpus(40000, 5);
    vrltest::write_file(path("plain"), std::string(input.begin(), input.end()));
    // Start values that match neither size show that the counters are set. The second call reuses
    // them, so they must be overwritten, not added to.
    size_t in = 99, out = 99;
    ASSERT_EQ(pack_file(path("plain").c_str(), path("packed").c_str(), &in, &out), 1);
    EXPECT_EQ(in, input.size());
    std::string packed = vrltest::read_file(path("packed"));
    EXPECT_EQ(out, packed.size());
    Bytes expected = pack(input);
    EXPECT_EQ(packed, std::string(expected.begin(), expected.end()));

    ASSERT_EQ(unpack_file(path("packed").c_str(), path("again").c_str(), &in, &out), 1);
    EXPECT_EQ(in, packed.size());
    EXPECT_EQ(out, input.size());
    EXPECT_EQ(vrltest::read_file(path("again")), std::string(input.begin(), input.end()));
}

TEST_F(CodecFileTest, FileFailuresAreResults)
{
    // The counters must be reset to 0 even when the input cannot be opened. The file functions
    // return 1 for success and 0 for failure, and the later calls show that both counter pointers
    // may be null.
    size_t in = 5, out = 5;
    EXPECT_EQ(unpack_file(path("missing").c_str(), path("out").c_str(), &in, &out), 0);
    EXPECT_EQ(in, 0u);
    EXPECT_EQ(out, 0u);
    EXPECT_EQ(pack_file(path("missing").c_str(), path("out").c_str(), nullptr, nullptr), 0);

    vrltest::write_file(path("plain"), "abc");
    captureStdout();
    EXPECT_EQ(pack_file(path("plain").c_str(), path("no/such/dir").c_str(), nullptr, nullptr), 0);
    EXPECT_EQ(capturedStdout(), "Error opening output file " + path("no/such/dir") + "\n");

    // Half a stream has lost its end code, so the file function must fail and print its message.
    Bytes packed = pack(text_corpus(3000, 2));
    packed.resize(packed.size() / 2);
    vrltest::write_file(path("cut"), std::string(packed.begin(), packed.end()));
    captureStdout();
    EXPECT_EQ(unpack_file(path("cut").c_str(), path("out").c_str(), nullptr, nullptr), 0);
    EXPECT_EQ(capturedStdout(), " UNEXPECTED END OF FILE\n");
}

// Unlike codec_unpack, which stops at its limit with an error status, this call succeeds and
// writes one byte more, 101 for a limit of 100. The count above the limit, not the return value,
// shows that the output was cut.
TEST_F(CodecFileTest, LimitedUnpackCutsOneBytePastTheLimit)
{
    Bytes packed = pack(Bytes(5000, 'q'));
    vrltest::write_file(path("packed"), std::string(packed.begin(), packed.end()));
    size_t out = 0;
    ASSERT_TRUE(unpack_file_limited(path("packed").c_str(), path("out").c_str(), nullptr, &out, 100));
    EXPECT_EQ(out, 101u);
    EXPECT_EQ(vrltest::read_file(path("out")).size(), 101u);
}

} // namespace
