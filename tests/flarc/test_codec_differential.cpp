/* The codec beside its earlier, straightforward form (reference_codec.cpp)
 * over a large seeded corpus: packed bytes must be identical, unpacking
 * must give the input back, and damaged streams must unpack to the same
 * bytes with the same result. */
#include "flarc/codec.h"

#include "corpus.h"
#include "reference_codec.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>

using namespace flarc;
using namespace flarctest;

namespace {

/* Total plain bytes per corpus; sanitizer builds run a smaller one.
 * FLARC_DIFF_KB overrides it for long runs by hand. */
size_t corpus_budget()
{
    if (const char *kb = getenv("FLARC_DIFF_KB"))
        return strtoul(kb, nullptr, 10) * 1024;
#if defined(__SANITIZE_ADDRESS__) || !defined(__OPTIMIZE__)
    return 1500 * 1024;
#else
    return 8 * 1024 * 1024;
#endif
}

class Gen {
public:
    explicit Gen(uint32_t seed) : s_(seed * 2654435761u + 1) {}
    uint32_t next() { return xorshift(s_); }
    uint32_t below(uint32_t n) { return n ? next() % n : 0; }
    /* Sizes spread over orders of magnitude up to about max. */
    size_t size_upto(size_t max)
    {
        size_t bits = below(21);
        size_t v = (size_t{1} << bits) + below(1u << bits);
        return v > max ? max : v;
    }

    void text(Bytes &out, size_t n)
    {
        static const char *const words[] = {"stream", "profile", "chunk", "manifest", "round", "the",
                                            "of",     "bitrate", "media", "segment",  "a",     "flash",
                                            "x",      "archive", "zz",    "qwertyuiopasdfgh"};
        size_t vocab = 2 + below(15);
        size_t end = out.size() + n;
        while (out.size() < end) {
            const char *w = words[below(static_cast<uint32_t>(vocab))];
            out.insert(out.end(), w, w + strlen(w));
            out.push_back(below(7) == 0 ? '\n' : ' ');
        }
        out.resize(end);
    }
    void noise(Bytes &out, size_t n, uint32_t mask)
    {
        for (size_t i = 0; i < n; i++)
            out.push_back(static_cast<uint8_t>((next() >> 24) & mask));
    }
    void runs(Bytes &out, size_t n)
    {
        size_t end = out.size() + n;
        while (out.size() < end)
            out.insert(out.end(), 1 + size_upto(300), static_cast<uint8_t>(next() >> 24));
        out.resize(end);
    }
    /* Sorted lines sharing long prefixes: turns the packer's list mode on. */
    void list(Bytes &out, size_t n)
    {
        static const char *const stems[] = {"entry", "/opt/vrl/lib/module_", "a", "item-number-"};
        const char *stem = stems[below(4)];
        uint32_t step = 1 + below(5000);
        size_t end = out.size() + n;
        char line[64];
        for (uint32_t i = 0; out.size() < end; i++) {
            int len = snprintf(line, sizeof line, "%s%08u\n", stem, i * step);
            out.insert(out.end(), line, line + len);
        }
        out.resize(end);
    }
    /* 8-bit structured records: repeated opcodes with changing fields. */
    void records(Bytes &out, size_t n)
    {
        size_t end = out.size() + n;
        uint8_t op = static_cast<uint8_t>(next());
        for (uint32_t i = 0; out.size() < end; i++) {
            uint8_t rec[8] = {op, 0x9F, static_cast<uint8_t>(i), static_cast<uint8_t>(i >> 8),
                              static_cast<uint8_t>(below(4)), 0, 0xE5, static_cast<uint8_t>(next() >> 28)};
            out.insert(out.end(), rec, rec + 8);
        }
        out.resize(end);
    }
    /* Copies of earlier bytes from around the window's distance limits. */
    void echoes(Bytes &out, size_t n)
    {
        static const size_t distances[] = {15, 16, 79, 80, 335, 1359, 1360, 5455, 5456, 21838, 21839, 21840, 21903};
        size_t end = out.size() + n;
        while (out.size() < end) {
            size_t d = distances[below(13)] + below(3);
            size_t len = 3 + below(70);
            if (d > out.size()) {
                noise(out, len, 0xFF);
                continue;
            }
            for (size_t i = 0; i < len; i++)
                out.push_back(out[out.size() - d]);
            if (below(2))
                out.push_back(static_cast<uint8_t>(next()));
        }
        out.resize(end);
    }

    /* One input of one or several kinds of blocks. */
    Bytes input(size_t max)
    {
        Bytes out;
        size_t total = size_upto(max);
        while (out.size() < total) {
            size_t n = std::min(total - out.size(), below(3) == 0 ? total : 1 + size_upto(total));
            switch (below(9)) {
            case 0: text(out, n); break;
            case 1: noise(out, n, 0xFF); break;
            case 2: noise(out, n, 0x03); break; /* small alphabet: many short matches */
            case 3: runs(out, n); break;
            case 4: list(out, n); break;
            case 5: records(out, n); break;
            case 6: echoes(out, n); break;
            case 7: noise(out, n, 0x7F); break;
            default: text(out, n); break;
            }
        }
        return out;
    }

private:
    uint32_t s_;
};

std::string describe(uint32_t seed, const Bytes &input)
{
    return "seed " + std::to_string(seed) + ", " + std::to_string(input.size()) + " bytes";
}

TEST(CodecDifferentialTest, PacksLikeTheReferenceAndRoundTrips)
{
    size_t budget = corpus_budget(), done = 0;
    for (uint32_t seed = 1; done < budget; seed++) {
        Gen gen(seed);
        Bytes input = gen.input(std::min<size_t>(1100 * 1024, budget - done + 1));
        done += input.size() + 1;
        SCOPED_TRACE(describe(seed, input));
        Bytes expected, packed, unpacked;
        ASSERT_EQ(flarcref::reference_pack(input, expected), CodecStatus::Ok);
        ASSERT_EQ(codec_pack(input, packed), CodecStatus::Ok);
        ASSERT_EQ(packed.size(), expected.size());
        ASSERT_TRUE(packed == expected) << "packed bytes differ";
        ASSERT_EQ(codec_unpack(packed, unpacked), CodecStatus::Ok);
        ASSERT_TRUE(unpacked == input) << "round trip differs";
    }
}

/* Cut, bit-flipped, random and intact streams: the same bytes out and the
 * same result as the reference, also under output limits. */
TEST(CodecDifferentialTest, DamagedStreamsUnpackLikeTheReference)
{
    size_t budget = corpus_budget() / 8, done = 0;
    for (uint32_t seed = 1000; done < budget; seed++) {
        Gen gen(seed);
        Bytes input = gen.input(64 * 1024);
        Bytes packed;
        ASSERT_EQ(flarcref::reference_pack(input, packed), CodecStatus::Ok);
        done += input.size() + 1;

        std::vector<std::pair<std::string, Bytes>> damaged;
        Bytes cut(packed.begin(), packed.begin() + gen.below(static_cast<uint32_t>(packed.size())));
        damaged.emplace_back("cut", cut);
        Bytes flipped = packed;
        for (uint32_t i = 0, n = 1 + gen.below(4); i < n; i++)
            flipped[gen.below(static_cast<uint32_t>(flipped.size()))] ^= static_cast<uint8_t>(1u << gen.below(8));
        damaged.emplace_back("flipped", flipped);
        Bytes random;
        gen.noise(random, gen.size_upto(20000), 0xFF);
        damaged.emplace_back("random", random);

        damaged.emplace_back("intact", packed);

        for (const auto &[kind, stream] : damaged) {
            Bytes whole;
            flarcref::reference_unpack(stream, whole);
            /* No limit, a limit met exactly by the whole output, one inside it. */
            uint64_t n = whole.size();
            for (uint64_t limit : {UINT64_MAX, n, uint64_t{gen.below(static_cast<uint32_t>(n + 1))}}) {
                SCOPED_TRACE("seed " + std::to_string(seed) + " " + kind + ", limit " + std::to_string(limit));
                Bytes expected, out;
                CodecStatus want = flarcref::reference_unpack(stream, expected, limit);
                EXPECT_EQ(codec_unpack(stream, out, limit), want);
                EXPECT_TRUE(out == expected) << "unpacked " << out.size() << " bytes, reference " << expected.size();
            }
        }
    }
}

} // namespace
