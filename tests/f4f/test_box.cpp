/* Box headers, sibling searches and the bootstrap parser. */
#include "capture.h"
#include "f4f/box.h"
#include "f4f_fixtures.h"

#include <gtest/gtest.h>
#include <memory>

using namespace f4ftest;

namespace {

/* Parses from a heap block of exactly the given size, so that a read past
 * the end is caught by the address sanitizer. */
template <class Record, class Parser> long parseExact(Parser parse, const Bytes &bytes, size_t n, Record *record)
{
    std::unique_ptr<uint8_t[]> copy(new uint8_t[n ? n : 1]);
    if (n > 0)
        std::memcpy(copy.get(), bytes.data(), n);
    return parse(copy.get(), n, record);
}

struct RunEntry {
    uint32_t first;
    uint64_t timestamp;
    uint32_t duration;
    uint8_t discontinuity;
};

Bytes asrt(std::initializer_list<std::pair<uint32_t, uint32_t>> entries, std::initializer_list<std::string> qualities = {},
           uint32_t flags = 0)
{
    Builder c;
    c.u8(0).u24(flags).u8(uint32_t(qualities.size()));
    for (const auto &q : qualities)
        c.str(q);
    c.u32(uint32_t(entries.size()));
    for (auto [segment, fragments] : entries)
        c.u32(segment).u32(fragments);
    return box("asrt", c);
}

Bytes afrt(uint32_t timescale, std::initializer_list<RunEntry> entries, std::initializer_list<std::string> qualities = {},
           uint32_t flags = 0)
{
    Builder c;
    c.u8(1).u24(flags).u32(timescale).u8(uint32_t(qualities.size()));
    for (const auto &q : qualities)
        c.str(q);
    c.u32(uint32_t(entries.size()));
    for (const RunEntry &e : entries) {
        c.u32(e.first).u64(e.timestamp).u32(e.duration);
        if (e.duration == 0)
            c.u8(e.discontinuity);
    }
    return box("afrt", c);
}

Bytes abst(uint8_t access, std::initializer_list<Bytes> segmentTables, std::initializer_list<Bytes> fragmentTables)
{
    Builder c;
    c.u8(0).u24(0).u32(7).u8(access).u32(1000).u64(123456).u64(99);
    c.str("movie").u8(2).str("srv1").str("srv2").u8(1).str("high").str("drm").str("meta");
    c.u8(uint32_t(segmentTables.size()));
    for (const Bytes &t : segmentTables)
        c.raw(t);
    c.u8(uint32_t(fragmentTables.size()));
    for (const Bytes &t : fragmentTables)
        c.raw(t);
    return box("abst", c);
}

/* A bootstrap with every kind of field: two fragment run tables, one with a
 * discontinuity entry in the middle. */
Bytes richBootstrap()
{
    return abst(0x20, {asrt({{1, 3}, {4, 2}}, {"q1"}, 0x000001)},
                {afrt(1000, {{1, 0, 4000, 0}, {4, 12000, 0, 2}, {5, 20000, 4000, 0}}, {}, 0x000001),
                 afrt(90000, {{7, 900000, 360000, 0}}, {"q1", "q2"})});
}

void expectConsistent(const BootstrapInfo &info)
{
    EXPECT_EQ(info.ServerEntryCount, info.ServerEntry.size());
    EXPECT_EQ(info.QualityEntryCount, info.QualityEntry.size());
    EXPECT_EQ(info.SegmentRunTableCount, info.SegmentRunTables.size());
    EXPECT_EQ(info.FragmentRunTableCount, info.FragmentRunTables.size());
    for (const SegmentRunTable &t : info.SegmentRunTables) {
        EXPECT_EQ(t.SegmentRunEntryCount, t.SegmentRunEntries.size());
        EXPECT_EQ(t.QualityEntryCount, t.QualityEntry.size());
    }
    for (const FragmentRunTable &t : info.FragmentRunTables) {
        EXPECT_EQ(t.FragmentRunEntryCount, t.FragmentRunEntries.size());
        EXPECT_EQ(t.QualityEntryCount, t.QualityEntry.size());
    }
}

} // namespace

TEST(ReadBoxHeader, ReadsBothSizeFormsAndRefusesShortData)
{
    struct Case {
        const char *name;
        Bytes bytes;
        size_t available;
        int result;
        uint64_t size;
        bool extended;
    } cases[] = {
        {"32-bit size", box("moof", Bytes(24)), 32, 8, 32, false},
        {"size 0 is just a size", Builder().u32(0).u32(0x6d646174), 8, 8, 0, false},
        {"64-bit size", Builder().u32(1).u32(0x6d646174).u64(0x100000010ull), 16, 16, 0x100000010ull, true},
        {"64-bit size cut short", Builder().u32(1).u32(0x6d646174).u64(0x100000010ull), 15, -1, 0, false},
        {"fewer than 8 bytes", box("moof", {}), 7, -1, 0, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        BoxHeader h{};
        ASSERT_EQ(parseExact(ReadBoxHeader, c.bytes, c.available, &h), c.result);
        if (c.result < 0)
            continue;
        EXPECT_EQ(h.totalSize, c.size);
        EXPECT_EQ(h.extended, c.extended);
        EXPECT_EQ(std::string(h.type), std::string(reinterpret_cast<const char *>(&c.bytes[4]), 4));
    }
}

TEST(FindTopHeader, FindsTheFirstBoxOfATypeWithinTheRun)
{
    Bytes abstBox = box("abst", Bytes(30)), moofBox = box("moof", Bytes(50)), mdatBox = box("mdat", Bytes(20));
    Bytes zeroSized = Builder().u32(0).u32(0x66726565); /* "free" of size 0 */
    Bytes bigFree = Builder().u32(1).u32(0x66726565).u64(1ull << 40);
    struct Case {
        const char *name;
        Bytes run;
        long offset;
    } cases[] = {
        {"wanted box first", cat({mdatBox, moofBox}), 0},
        {"after two boxes", cat({abstBox, moofBox, mdatBox}), long(abstBox.size() + moofBox.size())},
        {"after a 64-bit sized box", cat({box64("free", Bytes(5)), mdatBox}), 21},
        {"wanted box of any size", cat({moofBox, Builder().u32(0).u32(0x6d646174).u8(0)}), long(moofBox.size())},
        {"fewer than 8 bytes", Bytes(7), -1},
        {"absent", cat({abstBox, moofBox}), -1},
        {"other box of size 0 ends the search", cat({zeroSized, mdatBox}), -1},
        {"other box sized past the run", cat({bigFree, mdatBox}), -1},
        {"next box with only 8 bytes left is not looked at", cat({moofBox, Builder().u32(8).u32(0x6d646174)}), -1},
        {"next box with 9 bytes left is", cat({moofBox, Builder().u32(9).u32(0x6d646174).u8(0)}), long(moofBox.size())},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        vrltest::captureStdout();
        long offset = parseExact(FindTopHeader, c.run, c.run.size(), "mdat");
        std::string trace = vrltest::capturedStdout();
        EXPECT_EQ(offset, c.offset);
        EXPECT_EQ(trace, "\nFindTopHeader(mdat)\n\n");
    }
}

TEST(FindNumberOfHeaders, CountsLeadingBoxesOfATypeAndSaysWhyItStopped)
{
    Bytes trun = box("trun", Bytes(12));
    struct Case {
        const char *name;
        Bytes run;
        int count;
        const char *trace;
    } cases[] = {
        {"three then another type", cat({trun, trun, trun, box("mdat", Bytes(4))}), 3,
         "\nFindNumberOfHeaders(trun)\nFound nonmatching box mdat, returning 3\n\n"},
        {"run ends after two", cat({trun, trun}), 2, "\nFindNumberOfHeaders(trun)\nRan outside, returning 2\n\n"},
        {"other type first", cat({box("tfhd", Bytes(8)), trun}), 0,
         "\nFindNumberOfHeaders(trun)\nFound nonmatching box tfhd, returning 0\n\n"},
        {"empty run", {}, 0, "\nFindNumberOfHeaders(trun)\nRan outside, returning 0\n\n"},
        {"matching box that cannot be stepped over", cat({Builder().u32(0).u32(0x7472756e), trun}), 1,
         "\nFindNumberOfHeaders(trun)\nRan outside, returning 1\n\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        vrltest::captureStdout();
        int count = parseExact(FindNumberOfHeaders, c.run, c.run.size(), "trun");
        EXPECT_EQ(vrltest::capturedStdout(), c.trace);
        EXPECT_EQ(count, c.count);
    }
}

TEST(ParseBootstrapInfo, ReadsEveryFieldAndTable)
{
    Bytes bytes = richBootstrap();
    BootstrapInfo info{};
    ASSERT_EQ(parseExact(ParseBootstrapInfo, bytes, bytes.size(), &info), long(bytes.size()));

    EXPECT_EQ(info.BootstrapinfoVersion, 7u);
    EXPECT_EQ(info.TimeScale, 1000u);
    EXPECT_EQ(info.CurrentMediaTime, 123456u);
    EXPECT_EQ(info.SmpteTimeCodeOffset, 99u);
    EXPECT_EQ(info.MovieIdentifier, "movie");
    EXPECT_EQ(info.ServerEntry, (std::vector<std::string>{"srv1", "srv2"}));
    EXPECT_EQ(info.QualityEntry, (std::vector<std::string>{"high"}));
    EXPECT_EQ(info.DrmData, "drm");
    EXPECT_EQ(info.MetaData, "meta");
    expectConsistent(info);

    ASSERT_EQ(info.SegmentRunTables.size(), 1u);
    const SegmentRunTable &s = info.SegmentRunTables[0];
    EXPECT_EQ(s.Update, 1);
    EXPECT_EQ(s.QualityEntry, (std::vector<std::string>{"q1"}));
    ASSERT_EQ(s.SegmentRunEntries.size(), 2u);
    EXPECT_EQ(s.SegmentRunEntries[1].FirstSegment, 4u);
    EXPECT_EQ(s.SegmentRunEntries[1].FragmentsPerSegment, 2u);

    ASSERT_EQ(info.FragmentRunTables.size(), 2u);
    const FragmentRunTable &f = info.FragmentRunTables[0];
    EXPECT_EQ(f.Version, 1);
    EXPECT_EQ(f.Update, 1);
    EXPECT_EQ(f.TimeScale, 1000u);
    ASSERT_EQ(f.FragmentRunEntries.size(), 3u);
    /* The discontinuity entry carries its indicator; the entry after it is
     * read from the byte that follows. */
    EXPECT_EQ(f.FragmentRunEntries[1].FragmentDuration, 0u);
    EXPECT_EQ(f.FragmentRunEntries[1].DiscontinuityIndicator, 2);
    EXPECT_EQ(f.FragmentRunEntries[2].FirstFragment, 5u);
    EXPECT_EQ(f.FragmentRunEntries[2].FirstFragmentTimestamp, 20000u);
    EXPECT_EQ(f.FragmentRunEntries[2].FragmentDuration, 4000u);
    const FragmentRunTable &g = info.FragmentRunTables[1];
    EXPECT_EQ(g.TimeScale, 90000u);
    EXPECT_EQ(g.QualityEntry, (std::vector<std::string>{"q1", "q2"}));
    EXPECT_EQ(g.FragmentRunEntries[0].FirstFragmentTimestamp, 900000u);

    FreeBootstrapInfo(&info);
    EXPECT_TRUE(info.ServerEntry.empty());
    EXPECT_TRUE(info.SegmentRunTables.empty());
    EXPECT_TRUE(info.FragmentRunTables.empty());
    expectConsistent(info);
}

TEST(ParseBootstrapInfo, SplitsTheAccessByte)
{
    struct Case {
        uint8_t access;
        uint8_t profile;
        bool live, update;
    } cases[] = {
        {0x20, 0, true, false},
        {0x10, 0, false, true},
        {0x40, 1, false, false},
        {0xFF, 3, true, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.access);
        Bytes bytes = abst(c.access, {asrt({{1, 1}})}, {afrt(1000, {{1, 0, 4000, 0}})});
        BootstrapInfo info{};
        ASSERT_GT(ParseBootstrapInfo(bytes.data(), bytes.size(), &info), 0);
        EXPECT_EQ(info.Profile, c.profile);
        EXPECT_EQ(info.Live, c.live);
        EXPECT_EQ(info.Update, c.update);
        FreeBootstrapInfo(&info);
    }
}

TEST(ParseBootstrapInfo, RejectsEmptyOrMissingTablesAndKeepsWhatWasComplete)
{
    Bytes goodSegments = asrt({{1, 1}});
    Bytes goodFragments = afrt(1000, {{1, 0, 4000, 0}});
    Bytes noSegmentEntries = box("asrt", Builder().u8(0).u24(0).u8(0).u32(0));
    Bytes noFragmentEntries = box("afrt", Builder().u8(0).u24(0).u32(1000).u8(0).u32(0));
    /* Claims 2^32-1 entries of at least 16 bytes each: refused before any
     * entry is read. */
    Bytes hugeFragmentCount = box("afrt", Builder().u8(0).u24(0).u32(1000).u8(0).u32(0xFFFFFFFF).u64(0));
    struct Case {
        const char *name;
        Bytes bytes;
        size_t segmentTables, fragmentTables; /* complete tables kept */
    } cases[] = {
        {"no segment tables", abst(0, {}, {goodFragments}), 0, 0},
        {"no fragment tables", abst(0, {goodSegments}, {}), 1, 0},
        {"segment table without entries", abst(0, {noSegmentEntries}, {goodFragments}), 0, 0},
        {"fragment table without entries", abst(0, {goodSegments}, {goodFragments, noFragmentEntries}), 1, 1},
        {"fragment entry count past the data", abst(0, {goodSegments}, {hugeFragmentCount}), 1, 0},
        {"table of the wrong type", abst(0, {goodFragments}, {goodFragments}), 0, 0},
        {"not an abst box", box("abss", abst(0, {goodSegments}, {goodFragments})), 0, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        BootstrapInfo info{};
        EXPECT_EQ(parseExact(ParseBootstrapInfo, c.bytes, c.bytes.size(), &info), -1);
        EXPECT_EQ(info.SegmentRunTables.size(), c.segmentTables);
        EXPECT_EQ(info.FragmentRunTables.size(), c.fragmentTables);
        expectConsistent(info);
        FreeBootstrapInfo(&info);
    }
}

TEST(ParseBootstrapInfo, EveryTruncationFailsWithinTheData)
{
    Bytes bytes = richBootstrap();
    for (size_t n = 0; n < bytes.size(); n++) {
        SCOPED_TRACE(n);
        BootstrapInfo info{};
        ASSERT_EQ(parseExact(ParseBootstrapInfo, bytes, n, &info), -1);
        expectConsistent(info);
        FreeBootstrapInfo(&info);
    }
}

TEST(ParseRunTables, ConsumeTheirFieldsNotTheirDeclaredSize)
{
    /* Both tables declare 4 bytes of padding that their fields do not use. */
    Bytes segments = asrt({{1, 5}});
    segments[3] += 4;
    segments.resize(segments.size() + 4);
    Bytes fragments = afrt(1000, {{1, 0, 0, 1}});
    fragments[3] += 4;
    fragments.resize(fragments.size() + 4);

    SegmentRunTable s{};
    EXPECT_EQ(ParseSegmentRunTable(segments.data(), segments.size(), &s), long(segments.size() - 4));
    FragmentRunTable f{};
    EXPECT_EQ(ParseFragmentRunTable(fragments.data(), fragments.size(), &f), 8 + 13 + 17);
    EXPECT_EQ(f.FragmentRunEntries.at(0).DiscontinuityIndicator, 1);

    struct Case {
        const char *name;
        Bytes bytes;
    } tooShort[] = {
        {"asrt with 4 content bytes", box("asrt", Bytes(4))},
        {"afrt with 8 content bytes", box("afrt", Bytes(8))},
        {"quality entry without NUL", box("asrt", Builder().u8(0).u24(0).u8(1).u8('q'))},
    };
    for (const Case &c : tooShort) {
        SCOPED_TRACE(c.name);
        SegmentRunTable st{};
        FragmentRunTable ft{};
        EXPECT_EQ(parseExact(ParseSegmentRunTable, c.bytes, c.bytes.size(), &st), -1);
        EXPECT_EQ(parseExact(ParseFragmentRunTable, c.bytes, c.bytes.size(), &ft), -1);
    }
}
