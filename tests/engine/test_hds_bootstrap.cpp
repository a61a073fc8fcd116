/* Fragment choice from HDS bootstraps: live and on-demand choice, runs
 * behind discontinuity entries, segment of an ordinal, Base64 texts. */
#include "base64.h"
#include "channel.h"
#include "hds.h"
#include "hds_boxes.h"
#include "testenv.h"

#include "f4f/box.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

using namespace livemon;

using namespace hdstest;

namespace {

// Media url before a choice. The choice puts the segment and fragment name behind it, so a url
// still equal to this text means that no fragment was chosen.
constexpr const char *MEDIA = "http://o/hds/stream0";

using ProfilePtr = std::unique_ptr<profile>;

// In on-demand use chunknr is the ordinal of the fragment taken last, so 0 starts with the first
// one. The length 9.5 s occurs in no table here, which lets a test tell an untouched chunklength
// from a written one.
ProfilePtr mediaProfile(int chunknr = 0)
{
    ProfilePtr p = std::make_unique<profile>();
    setString(&p->url, MEDIA);
    p->chunknr = chunknr;
    p->chunklength = 9.5f;
    return p;
}

std::string urlOf(const profile *p)
{
    return p->url;
}

/* One regular entry per fragment, 4 s each from 0. */
std::vector<Frag> oneEntryEach(uint32_t count)
{
    std::vector<Frag> v;
    // The ull suffix makes the start time a 64-bit product. A count of 3 gives the starts 0, 4000
    // and 8000.
    for (uint32_t i = 0; i < count; i++)
        v.push_back({i + 1, i * 4000ull, 4000});
    return v;
}

} // namespace

// A live choice looks for the fragment whose time span holds the media time, with the start
// belonging to the span. Inside a run it is reached by division: 12500 in a run from fragment 10
// at 4000 each lies 3 whole fragments in, hence Frag13. The entry 15 with duration 0 only marks
// where that run ends.
TEST(HdsFragmentChoice, LiveChoiceTable)
{
    struct Case {
        const char *what;
        Bytes box;
        std::string url;   /* expected; MEDIA alone: left unchanged */
        float chunklength; /* expected */
    };
    // One segment of 1000 fragments, so the choices below stay in Seg1 and the rows differ by
    // their fragment tables.
    const Bytes seg1 = asrt({{1, 1000}});
    const Case cases[] = {
        {"media time inside the last entry", abst(true, 9000, {seg1}, {afrt(1000, oneEntryEach(3))}),
         std::string(MEDIA) + "Seg1-Frag3", 4.0f},
        {"media time on a fragment start", abst(true, 4000, {seg1}, {afrt(1000, oneEntryEach(3))}),
         std::string(MEDIA) + "Seg1-Frag2", 4.0f},
        {"run up to a discontinuity",
         abst(true, 12500, {seg1}, {afrt(1000, {{10, 0, 4000}, {15, 0, 0, 1}})}),
         std::string(MEDIA) + "Seg1-Frag13", 4.0f},
        {"single entry without discontinuity falls back to it",
         abst(true, 60000, {seg1}, {afrt(1000, {{1, 0, 4000}})}), std::string(MEDIA) + "Seg1-Frag1", 4.0f},
        {"beyond every fragment takes the last entry's first",
         abst(true, 999999, {seg1}, {afrt(1000, {{10, 0, 4000}, {15, 0, 0, 1}, {20, 80000, 2000}})}),
         std::string(MEDIA) + "Seg1-Frag20", 2.0f},
        {"duration in the table's time scale",
         abst(true, 150, {seg1}, {afrt(90000, {{7, 0, 180000}})}), std::string(MEDIA) + "Seg1-Frag7", 2.0f},
        {"discontinuity entries are skipped",
         abst(true, 5000, {seg1}, {afrt(1000, {{0, 0, 0, 2}, {3, 4000, 4000}})}), std::string(MEDIA) + "Seg1-Frag3",
         4.0f},
        {"later table is searched too",
         abst(true, 4500, {seg1}, {afrt(1000, {{1, 0, 4000}}), afrt(1000, {{2, 4000, 1000}})}),
         std::string(MEDIA) + "Seg1-Frag2", 1.0f},
        {"segment table without entries keeps the url", abst(true, 1000, {asrt({})}, {afrt(1000, oneEntryEach(2))}), MEDIA,
         9.5f},
        {"no fragment run entries keep the url", abst(true, 1000, {seg1}, {afrt(1000, {})}), MEDIA, 9.5f},
        {"zero time scale gives no duration", abst(true, 10, {seg1}, {afrt(0, {{1, 0, 4000}})}),
         std::string(MEDIA) + "Seg1-Frag1", 0.0f},
    };
    for (const Case &c : cases) {
        ProfilePtr p = mediaProfile();
        // The result is 0 also in the rows where nothing can be chosen, so only url and
        // chunklength show whether a fragment was found.
        EXPECT_EQ(chooseHdsFragment(c.box.data(), c.box.size(), p.get()), 0) << c.what;
        EXPECT_EQ(urlOf(p.get()), c.url) << c.what;
        EXPECT_FLOAT_EQ(p->chunklength, c.chunklength) << c.what;
        EXPECT_EQ(p->streamtype, StreamType::Live) << c.what;
        // The on-demand ordinal must stay untouched by a live choice, which goes by media time
        // alone.
        EXPECT_EQ(p->chunknr, 0) << c.what;
    }
}

TEST(HdsFragmentChoice, LiveSetsMediaTimeAsSequence)
{
    // The media time is above 4294967295, so a sequence cut to 32 bits on its way from the box
    // would show up here.
    Bytes box = abst(true, 123456789012ull, {asrt({{1, 1000}})}, {afrt(1000, oneEntryEach(2))});
    ProfilePtr p = mediaProfile();
    chooseHdsFragment(box.data(), box.size(), p.get());
    EXPECT_EQ(p->sequence, 123456789012ll);
}

// The choice takes ordinal chunknr + 1 and stores it back, so one profile has to live through all
// the rounds. With three fragments, chunknr 3 finds no fourth and starts over at 1. The last
// fragment lasts 3000 units of 1/1000 s, which shows that the length is read anew each time.
TEST(HdsFragmentChoice, OnDemandWalksAndWrapsAround)
{
    Bytes box = abst(false, 12000, {asrt({{1, 1000}})}, {afrt(1000, {{1, 0, 4000}, {2, 4000, 4000}, {3, 8000, 3000}})});
    const struct {
        int fragment;
        int chunknr;
        float chunklength;
    } rounds[] = {{1, 1, 4.0f}, {2, 2, 4.0f}, {3, 3, 3.0f}, {1, 1, 4.0f}, {2, 2, 4.0f}};
    ProfilePtr p = mediaProfile();
    for (size_t r = 0; r < std::size(rounds); r++) {
        setString(&p->url, MEDIA); /* each manifest round sets the media url again */
        chooseHdsFragment(box.data(), box.size(), p.get());
        EXPECT_EQ(urlOf(p.get()), std::string(MEDIA) + "Seg1-Frag" + std::to_string(rounds[r].fragment)) << "round " << r;
        EXPECT_EQ(p->chunknr, rounds[r].chunknr) << "round " << r;
        EXPECT_FLOAT_EQ(p->chunklength, rounds[r].chunklength) << "round " << r;
        EXPECT_EQ(p->streamtype, StreamType::Vod);
    }
}

TEST(HdsFragmentChoice, OnDemandOrdinalsRunThroughDiscontinuityRunsAndSegments)
{
    /* Fragments 10..14 then 30: ordinals 1..6. Segments hold 2 fragments
     * each from segment 1 up to 3, then segment 3 holds the rest. */
    Bytes box = abst(false, 0, {asrt({{1, 2}, {3, 100}})},
                     {afrt(1000, {{10, 0, 4000}, {15, 0, 0, 1}, {30, 20000, 2000}})});
    // Ordinals count the fragments that exist, not their numbers: 15 to 29 are missing, so Frag30
    // is ordinal 6. Segments 1 and 2 take ordinals 1 to 4 in pairs. For chunknr 2 the next ordinal
    // is 3, which is Frag12 and the first one in Seg2.
    const struct {
        int chunknrBefore;
        const char *suffix;
        int chunknrAfter;
    } cases[] = {
        {0, "Seg1-Frag10", 1}, {2, "Seg2-Frag12", 3}, {4, "Seg3-Frag14", 5}, {5, "Seg3-Frag30", 6},
        {6, "Seg1-Frag10", 1}, /* past the end: from the top */
    };
    for (const auto &c : cases) {
        ProfilePtr p = mediaProfile(c.chunknrBefore);
        chooseHdsFragment(box.data(), box.size(), p.get());
        EXPECT_EQ(urlOf(p.get()), std::string(MEDIA) + c.suffix) << "chunknr " << c.chunknrBefore;
        EXPECT_EQ(p->chunknr, c.chunknrAfter) << "chunknr " << c.chunknrBefore;
    }
}

// The media time 39999999995 divided by 10 gives 3999999999 whole fragments, hence number
// 4000000000. Segments 1 to 3999999999 hold no fragments, so the segment lookup has to pass over
// them in one step too. A loop over either run would make this test crawl.
TEST(HdsFragmentChoice, HugeRunsAreChosenWithoutWalkingThem)
{
    /* A run of four billion fragments, live time near its end. */
    Bytes box = abst(true, 4000000000ull * 10 - 5, {asrt({{1, 0}, {4000000000u, 1}})},
                     {afrt(1000, {{1, 0, 10}, {4000000001u, 0, 0, 1}})});
    ProfilePtr p = mediaProfile();
    chooseHdsFragment(box.data(), box.size(), p.get());
    EXPECT_EQ(urlOf(p.get()), std::string(MEDIA) + "Seg4000000000-Frag4000000000");
}

// Each proper prefix of a good box is tried, including the empty one. A cut box is not an error to
// the caller: the result stays 0 and the url keeps its media part, with or without a fragment name
// behind it.
TEST(HdsFragmentChoice, DamagedBootstrapsDoNotCrash)
{
    Bytes good = abst(true, 9000, {asrt({{1, 1000}})}, {afrt(1000, oneEntryEach(3))});
    for (size_t cut = 0; cut < good.size(); cut++) {
        ProfilePtr p = mediaProfile();
        EXPECT_EQ(chooseHdsFragment(good.data(), cut, p.get()), 0);
        /* Whatever was chosen was named from the complete tables only. */
        std::string url = urlOf(p.get());
        // Searching backwards from position 0 can match only at the start, so this is a prefix
        // check.
        EXPECT_EQ(url.rfind(MEDIA, 0), 0u) << cut;
    }
    ProfilePtr p = mediaProfile();
    // A null pointer with size 0 counts as a bootstrap without tables and leaves the url alone.
    EXPECT_EQ(chooseHdsFragment(nullptr, 0, p.get()), 0);
    EXPECT_EQ(urlOf(p.get()), MEDIA);
}

// A run entry gives its first segment and the fragments in each segment, and reaches up to the
// next entry's first segment; the last entry has no end. With {1, 2}, {3, 5} the ordinals 1 and 2
// are in segment 1, 3 and 4 in segment 2, and everything from 5 on in segment 3.
TEST(HdsSegments, SegmentOfOrdinalTable)
{
    /* Built as records: the box parser never yields a table without entries. */
    using Table = std::vector<SegmentRunEntry>;
    // When two entries name the same first segment, the earlier one covers no segments: with {1,
    // 2}, {1, 3} ordinal 4 is the first in segment 2. A run with 0 fragments per segment must not
    // become a divisor. Ordinal 0 lies before the first fragment and still gets the first segment.
    const struct {
        const char *what;
        std::vector<Table> tables;
        uint64_t n;
        bool found;
        uint32_t segment;
    } cases[] = {
        {"first segment", {{{1, 2}, {3, 5}}}, 1, true, 1},
        {"end of first segment", {{{1, 2}, {3, 5}}}, 2, true, 1},
        {"second segment", {{{1, 2}, {3, 5}}}, 3, true, 2},
        {"end of second segment", {{{1, 2}, {3, 5}}}, 4, true, 2},
        {"last entry", {{{1, 2}, {3, 5}}}, 5, true, 3},
        {"far past the last entry", {{{1, 2}, {3, 5}}}, 500, true, 3},
        {"single entry", {{{1, 1000}}}, 7, true, 1},
        {"same first segment goes on", {{{1, 2}, {1, 3}, {4, 1}}}, 4, true, 2},
        {"empty table passed over", {{}, {{2, 4}, {5, 1}}}, 6, true, 3},
        {"only the first table with entries counts", {{{7, 1}}, {{1, 1}, {9, 1}}}, 3, true, 7},
        {"no entries at all", {{}}, 1, false, 0},
        {"no tables", {}, 1, false, 0},
        {"huge empty run", {{{1, 0}, {4000000000u, 1}}}, 5, true, 4000000000u},
        {"ordinal 0 in the first segment", {{{4, 0}, {6, 1}}}, 0, true, 4},
    };
    for (const auto &c : cases) {
        BootstrapInfo info{};
        for (const Table &t : c.tables) {
            SegmentRunTable table{};
            table.SegmentRunEntries = t;
            table.SegmentRunEntryCount = uint32_t(t.size());
            info.SegmentRunTables.push_back(table);
        }
        uint32_t segment = 0;
        EXPECT_EQ(hdsSegmentOfOrdinal(info, c.n, &segment), c.found) << c.what;
        // Without a result there is no segment number to rely on, so it is compared only when one
        // was found.
        if (c.found) {
            EXPECT_EQ(segment, c.segment) << c.what;
        }
    }
}

// Reading from a file ends in the same choice as the box in memory. Unlike a damaged box, a file
// that cannot be opened is reported, with 1, and the url stays as it was.
TEST(HdsBootstrapFile, DecodesFromFileAndRefusesMissingOne)
{
    vrltest::TempDir dir;
    Bytes box = abst(true, 9000, {asrt({{1, 1000}})}, {afrt(1000, oneEntryEach(3))});
    std::string path = dir.path() + "/b.bootstrap";
    vrltest::write_file(path, std::string(box.begin(), box.end()));
    ProfilePtr p = mediaProfile();
    EXPECT_EQ(decodeBootstrap(path.c_str(), p.get()), 0);
    EXPECT_EQ(urlOf(p.get()), std::string(MEDIA) + "Seg1-Frag3");
    ProfilePtr q = mediaProfile();
    EXPECT_EQ(decodeBootstrap((dir.path() + "/none").c_str(), q.get()), 1);
    EXPECT_EQ(urlOf(q.get()), MEDIA);
}

TEST(Base64, DecodesStandardTextsLeniently)
{
    // Characters outside the standard alphabet are skipped, so line breaks inside a group do no
    // harm. Three characters carry 18 bits, which is two whole bytes with 2 bits dropped; a single
    // one carries 6 bits and yields nothing.
    const struct {
        const char *text;
        std::string bytes;
    } cases[] = {
        {"TWFu", "Man"},
        {"TWE=", "Ma"},
        {"TQ==", "M"},
        {"TWF", "Ma"},      /* incomplete group: complete bytes only */
        {"T", ""},
        {"", ""},
        {"TW\r\nFu\n", "Man"},
        {" T!W@F u ", "Man"},
        {"+/+/", "\xfb\xff\xbf"},
        {"AAEC", std::string("\0\1\2", 3)},
        {"-_-_", ""},       /* the URL alphabet is not taken */
    };
    for (const auto &c : cases) {
        std::vector<uint8_t> out = base64Decode(c.text);
        EXPECT_EQ(std::string(out.begin(), out.end()), c.bytes) << c.text;
    }
}
