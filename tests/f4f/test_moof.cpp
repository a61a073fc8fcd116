/* Movie fragment parsing: moof, mfhd, traf, tfhd, trun. */
#include "capture.h"
#include "f4f/moof.h"
#include "f4f_fixtures.h"

#include <gtest/gtest.h>
#include <memory>

using namespace f4f;
using namespace f4ftest;

namespace {

long parseExact(const Bytes &bytes, size_t n, MovieFragment *fragment)
{
    // The block is exactly n bytes long, so a parser that reads past n leaves the allocation,
    // where a memory checker can report it; reading from the larger vector would hide that. For n
    // = 0 one byte is still allocated and the copy is skipped. n must not exceed bytes.size().
    std::unique_ptr<uint8_t[]> copy(new uint8_t[n ? n : 1]);
    if (n > 0)
        std::memcpy(copy.get(), bytes.data(), n);
    vrltest::captureStdout(); /* the sibling counts print a trace */
    long used = ParseMovieFragment(copy.get(), n, fragment);
    vrltest::capturedStdout();
    return used;
}

Bytes mfhd(uint32_t sequence) { return box("mfhd", Builder().u8(0).u24(0).u32(sequence)); }

/* All optional tfhd fields present. */
Bytes fullTfhd()
{
    // 0x3B is 0x01 + 0x02 + 0x08 + 0x10 + 0x20, one bit for each field after the track id: base
    // data offset (64 bits), sample description index, default duration, size and flags. The
    // fields must follow in rising bit order.
    return box("tfhd", Builder().u8(0).u24(0x3B).u32(2).u64(0x123456789ull).u32(1).u32(40).u32(1500).u32(0x10000));
}

/* Flags 0x301: data offset after the sample count, then duration and size
 * for each sample. */
Bytes trun301() { return box("trun", Builder().u8(0).u24(0x301).u32(2).u32(96).u32(40).u32(1000).u32(41).u32(2000)); }

/* Flags 0xC04: first sample flags, then flags and composition offset. */
Bytes trunC04() { return box("trun", Builder().u8(1).u24(0xC04).u32(1).u32(0x2000000).u32(7).u32(80)); }

// The two tracks differ on purpose: the first has all optional header fields and two runs, the
// second a bare header and no run, so state carried over from one track to the next would show.
Bytes richMoof()
{
    Bytes traf1 = box("traf", cat({fullTfhd(), trun301(), trunC04()}));
    Bytes traf2 = box("traf", box("tfhd", Builder().u8(0).u24(0).u32(3)));
    return box("moof", cat({mfhd(7), traf1, traf2}));
}

} // namespace

TEST(ParseMovieFragment, ReadsTracksRunsAndSamplesByTheirFlags)
{
    // The mdat box behind the fragment must not be counted: the result has to be the size of the
    // moof box alone.
    Bytes bytes = cat({richMoof(), box("mdat", Bytes(4))});
    MovieFragment moof{};
    ASSERT_EQ(parseExact(bytes, bytes.size(), &moof), long(richMoof().size()));

    EXPECT_EQ(moof.Header.SequenceNumber, 7u);
    ASSERT_EQ(moof.TrackFragmentCount, 2);
    ASSERT_EQ(moof.TrackFragments.size(), 2u);

    const TrackFragment &t = moof.TrackFragments[0];
    EXPECT_EQ(t.Header.TrackId, 2u);
    EXPECT_EQ(t.Header.BaseDataOffset, 0x123456789ull);
    EXPECT_EQ(t.Header.SampleDescriptionIndex, 1u);
    EXPECT_EQ(t.Header.DefaultSampleDuration, 40u);
    EXPECT_EQ(t.Header.DefaultSampleSize, 1500u);
    EXPECT_EQ(t.Header.DefaultSampleFlags, 0x10000u);
    ASSERT_EQ(t.TrackRunCount, 2);

    const TrackRun &a = t.TrackRuns.at(0);
    EXPECT_EQ(a.SampleCount, 2u);
    EXPECT_EQ(a.DataOffset, 96u);
    ASSERT_EQ(a.Samples.size(), 2u);
    // The two records hold different values (40/1000 and 41/2000), so swapped fields or a wrong
    // record stride cannot pass.
    EXPECT_EQ(a.Samples[0].Duration, 40u);
    EXPECT_EQ(a.Samples[0].Size, 1000u);
    EXPECT_EQ(a.Samples[1].Duration, 41u);
    EXPECT_EQ(a.Samples[1].Size, 2000u);

    const TrackRun &b = t.TrackRuns.at(1);
    EXPECT_EQ(b.FirstSampleFlags, 0x2000000u);
    ASSERT_EQ(b.Samples.size(), 1u);
    EXPECT_EQ(b.Samples[0].Flags, 7u);
    EXPECT_EQ(b.Samples[0].CompositionTimeOffset, 80u);

    const TrackFragment &u = moof.TrackFragments[1];
    EXPECT_EQ(u.Header.TrackId, 3u);
    EXPECT_EQ(u.TrackRunCount, 0);
}

TEST(ParseMovieFragment, FailsOnShortOrWrongChildren)
{
    Bytes tfhd = box("tfhd", Builder().u8(0).u24(0).u32(1));
    // Each case breaks one rule. Where a flag promises a base offset, 8 bytes are needed and only
    // 4 follow; where a run claims 1000 samples of 4 bytes, one is present.
    struct Case {
        const char *name;
        Bytes bytes;
    } cases[] = {
        {"not a moof", box("mooo", mfhd(1))},
        {"mfhd with 7 content bytes", box("moof", box("mfhd", Bytes(7)))},
        {"mfhd missing", box("moof", box("traf", tfhd))},
        {"traf without tfhd", box("moof", cat({mfhd(1), box("traf", box("trun", Bytes(8)))}))},
        {"tfhd field past the data", box("moof", cat({mfhd(1), box("traf", box("tfhd", Builder().u8(0).u24(1).u32(1).u32(0)))}))},
        {"more samples than bytes",
         box("moof", cat({mfhd(1), box("traf", cat({tfhd, box("trun", Builder().u8(0).u24(0x100).u32(1000).u32(40))}))}))},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        MovieFragment moof{};
        EXPECT_EQ(parseExact(c.bytes, c.bytes.size(), &moof), -1);
    }
}

TEST(ParseMovieFragment, NoTruncationReadsPastTheData)
{
    Bytes bytes = richMoof();
    for (size_t n = 0; n < bytes.size(); n++) {
        SCOPED_TRACE(n);
        MovieFragment moof{};
        long used = parseExact(bytes, n, &moof);
        // A result of -1 passes too; what is ruled out is a count of used bytes larger than the n
        // bytes given.
        EXPECT_LE(used, long(n));
    }
}

TEST(ParseTrackRun, SampleRecordsOnlyWhenFieldsAreSelected)
{
    /* A run that selects no per-sample field: the count stands, there are no
     * records, and nothing past the fixed fields is read. */
    Bytes bytes = box("trun", Builder().u8(0).u24(0x001).u32(0xFFFFFFFF).u32(16));
    TrackRun run{};
    // The count alone must not size the record list: one record for each of 0xFFFFFFFF samples
    // would need many gigabytes.
    ASSERT_EQ(ParseTrackRun(bytes.data(), bytes.size(), &run), long(bytes.size()));
    EXPECT_EQ(run.SampleCount, 0xFFFFFFFFu);
    EXPECT_EQ(run.DataOffset, 16u);
    EXPECT_TRUE(run.Samples.empty());
}
