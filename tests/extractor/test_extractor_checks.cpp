/* The parts of the extractor that need no media: picture measures, runs
 * carried across chunks, settings, the framing checks. */
#include "container.h"
#include "fragment.h"
#include "content.h"
#include "settings.h"

#include "testenv.h"

#include <cstdlib>
#include <gtest/gtest.h>
#include <vector>

namespace {

using namespace extractor;

struct Picture {
    std::vector<uint8_t> px;
    int w, h;
    Picture(int w_, int h_, uint8_t v) : px(static_cast<size_t>(w_) * h_, v), w(w_), h(h_) {}
    LumaPlane plane(bool full = false) const { return {px.data(), w, w, h, full}; }
};

TEST(ExtractorPicture, BlackShareCountsPixelsAtOrBelowTheThreshold)
{
    struct Case {
        uint8_t value;
        bool full_range;
        double share;
    } cases[] = {
        {16, false, 1.0},  /* video black */
        {37, false, 1.0},  /* 16 + 0.10 * 219 = 37.9 */
        {38, false, 0.0},
        {25, true, 1.0},   /* 0.10 * 255 = 25.5 */
        {26, true, 0.0},
        {128, false, 0.0},
    };
    for (const Case &c : cases) {
        Picture p(64, 36, c.value);
        EXPECT_DOUBLE_EQ(blackShare(p.plane(c.full_range), 0.10), c.share) << int(c.value) << " full " << c.full_range;
    }
    Picture half(64, 36, 16);
    for (int y = 18; y < 36; y++)
        for (int x = 0; x < 64; x++)
            half.px[y * 64 + x] = 200;
    EXPECT_DOUBLE_EQ(blackShare(half.plane(), 0.10), 0.5);
    /* the stride is honoured: padding bytes are not pixels */
    std::vector<uint8_t> padded(80 * 2, 255);
    for (int y = 0; y < 2; y++)
        for (int x = 0; x < 64; x++)
            padded[y * 80 + x] = 16;
    EXPECT_DOUBLE_EQ(blackShare({padded.data(), 80, 64, 2, false}, 0.10), 1.0);
}

TEST(ExtractorPicture, MeanFrameDifferenceIsAShareOfTheRange)
{
    Picture a(32, 32, 100), b(32, 32, 100), c(32, 32, 151);
    EXPECT_DOUBLE_EQ(meanFrameDifference(a.plane(), b.plane()), 0.0);
    EXPECT_DOUBLE_EQ(meanFrameDifference(a.plane(), c.plane()), 0.2);
    Picture other(16, 16, 100);
    EXPECT_DOUBLE_EQ(meanFrameDifference(a.plane(), other.plane()), 1.0) << "a new size is a change";
}

/* Feeds n pictures of 0.04 s; values alternate when moving. */
void feed(ProfileContent &c, int n, uint8_t value, bool moving)
{
    for (int i = 0; i < n; i++) {
        Picture p(32, 18, static_cast<uint8_t>(moving ? value + (i % 2) * 40 : value));
        c.picture(p.plane(), 0.04);
    }
}

TEST(ExtractorRuns, AFreezeLongerThanAChunkIsSeenAcrossChunks)
{
    Settings s; /* frozen after 5 s */
    ProfileContent c(s);
    std::vector<double> longest;
    std::vector<bool> alarm;
    for (int k = 0; k < 4; k++) {
        c.beginChunk(0, k == 0);
        feed(c, 50, 120, false);
        ChunkResult r = c.finishChunk();
        longest.push_back(r.frozen_seconds);
        alarm.push_back(r.frozen);
        EXPECT_FALSE(r.black);
        EXPECT_DOUBLE_EQ(r.black_share, 0.0);
    }
    EXPECT_NEAR(longest[0], 1.96, 1e-9) << "the first picture has nothing to equal";
    EXPECT_NEAR(longest[2], 5.96, 1e-9);
    EXPECT_EQ(alarm, (std::vector<bool>{false, false, true, true}));
    /* moving again from the next chunk's first picture: cleared */
    c.beginChunk(0, false);
    feed(c, 50, 60, true);
    ChunkResult r = c.finishChunk();
    EXPECT_FALSE(r.frozen);
    EXPECT_EQ(r.frozen_seconds, 0.0);
}

TEST(ExtractorRuns, GapsRestartsAndBlackPictures)
{
    Settings s;
    s.frozen_seconds = 5;
    struct Case {
        const char *name;
        double gap; /* seconds skipped */
        bool restart;
        double frozen; /* longest frozen run in the second chunk */
    } cases[] = {
        {"next chunk", 0, false, 1.96 + 2.0},
        {"two chunks skipped: the run held through them", 4.0, false, 1.96 + 4.0 + 2.0},
        {"the stream started anew", 0, true, 1.96},
    };
    for (const Case &t : cases) {
        SCOPED_TRACE(t.name);
        ProfileContent c(s);
        c.beginChunk(0, true);
        feed(c, 50, 120, false);
        c.finishChunk();
        c.beginChunk(t.gap, t.restart);
        feed(c, 50, 120, false);
        EXPECT_NEAR(c.finishChunk().frozen_seconds, t.frozen, 1e-9);
    }
    /* A gap's credit goes only to a run going on at both ends of it. */
    ProfileContent c(s);
    c.beginChunk(0, true);
    feed(c, 50, 120, true);
    c.finishChunk();
    c.beginChunk(6.0, false);
    feed(c, 50, 120, false);
    EXPECT_NEAR(c.finishChunk().frozen_seconds, 1.96, 1e-9);

    /* Black is black, not frozen as well. */
    ProfileContent b(s);
    b.beginChunk(0, true);
    feed(b, 100, 16, false);
    ChunkResult r = b.finishChunk();
    EXPECT_TRUE(r.black);
    EXPECT_NEAR(r.black_seconds, 4.0, 1e-9);
    EXPECT_DOUBLE_EQ(r.black_share, 1.0);
    EXPECT_FALSE(r.frozen);
    EXPECT_EQ(r.frozen_seconds, 0.0);
}

TEST(ExtractorSettings, FileLinesAndEnvironment)
{
    struct Case {
        const char *text;
        bool ok;
        const char *error; /* part of the message */
    } cases[] = {
        {"black_seconds = 3\n# comment\n\nfrozen_seconds=7.5  # trailing\n", true, ""},
        {"except_black = 3, 5,9\nexcept_silent=\n", true, ""},
        {"thumb_width = 320\n", true, ""},
        {"black_seconds = soon\n", false, "line 1: black_seconds"},
        {"black_share = 1.5\n", false, "black_share"},
        {"frozen_seconds 5\n", false, "no '='"},
        {"ok = 1\n", false, "unknown setting: ok"},
        {"except_black = 3,x\n", false, "channel ids"},
        {"thumb_width = 7\n", false, "thumb_width"},
    };
    for (const Case &c : cases) {
        Settings s;
        std::string error;
        EXPECT_EQ(applySettingsText(s, c.text, &error), c.ok) << c.text;
        EXPECT_NE(error.find(c.error), std::string::npos) << c.text << " -> " << error;
    }
    Settings s;
    std::string error;
    ASSERT_TRUE(applySettingsText(s, "black_seconds = 3\nfrozen_seconds=7.5\nexcept_black = 3, 5,9\n", &error));
    EXPECT_EQ(s.black_seconds, 3);
    EXPECT_EQ(s.frozen_seconds, 7.5);
    EXPECT_EQ(s.except_black, (std::set<int>{3, 5, 9}));
    EXPECT_EQ(s.silent_seconds, 5) << "untouched keys keep their defaults";

    /* the file under VRL_ROOT, the environment over it */
    vrltest::TempRoot root;
    vrltest::write_file(root.file("/etc/opt/vrl/extractor.conf"), "silent_seconds = 8\nloudness_seconds = 12\n");
    setenv("VRL_EXTRACTOR_LOUDNESS_SECONDS", "4", 1);
    Settings loaded;
    EXPECT_TRUE(loadSettings(loaded, &error)) << error;
    EXPECT_EQ(loaded.silent_seconds, 8);
    EXPECT_EQ(loaded.loudness_seconds, 4);
    setenv("VRL_EXTRACTOR_LOUDNESS_SECONDS", "-1", 1);
    Settings bad;
    EXPECT_FALSE(loadSettings(bad, &error));
    EXPECT_NE(error.find("VRL_EXTRACTOR_LOUDNESS_SECONDS"), std::string::npos) << error;
    unsetenv("VRL_EXTRACTOR_LOUDNESS_SECONDS");
}

std::string box(const char *type, size_t payload)
{
    std::string b(8 + payload, '\0');
    size_t n = 8 + payload;
    b[0] = static_cast<char>(n >> 24);
    b[1] = static_cast<char>(n >> 16);
    b[2] = static_cast<char>(n >> 8);
    b[3] = static_cast<char>(n);
    b.replace(4, 4, type);
    return b;
}

std::string flvTag(uint8_t type, size_t size)
{
    std::string t(11 + size + 4, '\0');
    t[0] = static_cast<char>(type);
    t[1] = static_cast<char>(size >> 16);
    t[2] = static_cast<char>(size >> 8);
    t[3] = static_cast<char>(size);
    return t;
}

TEST(ExtractorFraming, NamesEmptyGarbageAndCutChunks)
{
    std::string packet(188, '\0');
    packet[0] = 0x47;
    std::string ts = packet + packet + packet;
    std::string flv = std::string("FLV\x01\x05\x00\x00\x00\x09", 9) + std::string(4, '\0') + flvTag(9, 100) + flvTag(8, 20);
    std::string mp4 = box("moof", 40) + box("mdat", 500);
    std::string large = std::string("\x00\x00\x00\x01mdat\x00\x00\x00\x00\x00\x00\x00\x18", 16) + std::string(8, 'x');
    struct Case {
        const char *name;
        Container kind;
        std::string data;
        const char *result; /* start of the verdict; "" = whole */
    } cases[] = {
        {"empty", Container::Ts, "", "empty chunk"},
        {"whole TS", Container::Ts, ts, ""},
        {"TS cut", Container::Ts, ts.substr(0, 400), "truncated chunk"},
        {"TS sync lost", Container::Ts, packet + std::string(188, 'x'), "garbage"},
        {"not TS", Container::Ts, "hello", "garbage"},
        {"whole FLV", Container::Flv, flv, ""},
        {"FLV header only", Container::Flv, flv.substr(0, 13), ""},
        {"FLV tag cut", Container::Flv, flv.substr(0, flv.size() - 30), "truncated chunk"},
        {"FLV unknown tag", Container::Flv, flv.substr(0, 13) + flvTag(3, 10), "garbage"},
        {"not FLV", Container::Flv, std::string(40, 'z'), "garbage"},
        {"whole fragment", Container::Mp4, mp4, ""},
        {"64-bit box size", Container::Mp4, large, ""},
        {"box runs past the end", Container::Mp4, mp4.substr(0, mp4.size() - 1), "truncated chunk"},
        {"box header cut", Container::Mp4, mp4 + "abc", "truncated chunk"},
        {"box size below its header", Container::Mp4, std::string("\x00\x00\x00\x04moof", 8), "garbage"},
        {"not MP4", Container::Mp4, std::string(64, '\x01'), "garbage"},
    };
    for (const Case &c : cases) {
        std::string verdict = checkContainer(c.kind, reinterpret_cast<const uint8_t *>(c.data.data()), c.data.size());
        if (std::string(c.result).empty())
            EXPECT_EQ(verdict, "") << c.name;
        else
            EXPECT_EQ(verdict.rfind(c.result, 0), 0u) << c.name << ": " << verdict;
    }
    EXPECT_EQ(containerOf("/x/ott_ch_1_0.thumb.ts"), Container::Ts);
    EXPECT_EQ(containerOf("/x/ott_ch_1_0.flv"), Container::Flv);
    EXPECT_EQ(containerOf("/x/ott_ch_1_0.thumb.mp4"), Container::Mp4);
}

std::string be32s(uint32_t v)
{
    return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8), static_cast<char>(v)};
}

std::string boxOf(const char *type, const std::string &payload)
{
    return be32s(static_cast<uint32_t>(8 + payload.size())) + type + payload;
}

/* moof(traf(tfhd default duration 400000, trun with data offset, sizes and
 * flags of three samples)) + mdat */
std::string smoothFragment(uint32_t cut_mdat = 0)
{
    std::string tfhd = boxOf("tfhd", be32s(0x000008) + be32s(1) + be32s(400000));
    std::string entries = be32s(5) + be32s(0x00000000) + be32s(7) + be32s(0x00010000) + be32s(3) + be32s(0x00010000);
    auto moofWith = [&](uint32_t offset) {
        std::string trun = boxOf("trun", be32s(0x000601) + be32s(3) + be32s(offset) + entries);
        return boxOf("moof", boxOf("mfhd", be32s(0) + be32s(1)) + boxOf("traf", tfhd + trun));
    };
    size_t moofSize = moofWith(0).size();
    std::string mdat = boxOf("mdat", "AAAAABBBBBBBCCC");
    return moofWith(static_cast<uint32_t>(moofSize + 8)) + mdat.substr(0, mdat.size() - cut_mdat);
}

TEST(ExtractorSmooth, SamplesComeFromTheTrunAndTheMdat)
{
    std::string f = smoothFragment();
    std::vector<Sample> samples;
    std::string error;
    ASSERT_TRUE(fragmentSamples(reinterpret_cast<const uint8_t *>(f.data()), f.size(), &samples, &error)) << error;
    ASSERT_EQ(samples.size(), 3u);
    const char *expected[] = {"AAAAA", "BBBBBBB", "CCC"};
    for (size_t i = 0; i < 3; i++) {
        EXPECT_EQ(f.substr(samples[i].offset, samples[i].size), expected[i]);
        EXPECT_EQ(samples[i].duration, 400000u);
        EXPECT_EQ(samples[i].key, i == 0);
    }
    struct Case {
        const char *name;
        std::string data;
        const char *error;
    } cases[] = {
        {"mdat cut", smoothFragment(2), "truncated chunk"},
        {"no mdat", f.substr(0, f.find("mdat") - 4), "truncated chunk"},
        {"no moof", boxOf("mdat", "xyz"), "garbage"},
        {"moof without traf", boxOf("moof", boxOf("mfhd", be32s(0) + be32s(1))) + boxOf("mdat", "x"), "garbage"},
    };
    for (const Case &c : cases) {
        EXPECT_FALSE(fragmentSamples(reinterpret_cast<const uint8_t *>(c.data.data()), c.data.size(), &samples, &error))
            << c.name;
        EXPECT_EQ(error.rfind(c.error, 0), 0u) << c.name << ": " << error;
    }
}

TEST(ExtractorSmooth, DecoderConfigurationFromCodecPrivateData)
{
    /* SPS and PPS as a Smooth manifest carries them */
    std::string annexB;
    ASSERT_TRUE(hexBytes("000000016742C00Cda05067e7c04400000030040000000c83c50aa8000000001" "68ce0fc8", &annexB));
    std::string avcC, error;
    ASSERT_TRUE(avcConfigFromAnnexB(annexB, &avcC, &error)) << error;
    std::string sps = annexB.substr(4, annexB.size() - 4 - 8);
    std::string expected = std::string("\x01\x42\xc0\x0c\xff\xe1", 6) + std::string(1, '\0') +
                           std::string(1, static_cast<char>(sps.size())) + sps + "\x01" + std::string(1, '\0') + "\x04" +
                           annexB.substr(annexB.size() - 4);
    EXPECT_EQ(avcC, expected);

    std::string out;
    for (const char *bad : {"0", "zz", "12 4"})
        EXPECT_FALSE(hexBytes(bad, &out)) << bad;
    ASSERT_TRUE(hexBytes("000000016742c00c", &annexB));
    EXPECT_FALSE(avcConfigFromAnnexB(annexB, &avcC, &error)) << "an SPS without PPS";

    const std::string manifest =
        "<?xml version=\"1.0\"?>\n<SmoothStreamingMedia MajorVersion=\"2\" TimeScale=\"90000\">\n"
        "<StreamIndex Type=\"video\" Url=\"q\">\n"
        "<QualityLevel Index=\"0\" FourCC=\"H264\" MaxWidth=\"320\" MaxHeight=\"180\" CodecPrivateData=\"00000001abcd\" />\n"
        "<QualityLevel Index=\"1\" FourCC=\"H264\" MaxWidth=\"640\" MaxHeight=\"360\" CodecPrivateData=\"\" />\n"
        "</StreamIndex>\n<StreamIndex Type=\"audio\" Url=\"a\">\n"
        "<QualityLevel Index=\"0\" FourCC=\"AACL\" SamplingRate=\"48000\" Channels=\"2\" CodecPrivateData=\"1190\" />\n"
        "</StreamIndex>\n</SmoothStreamingMedia>\n";
    SmoothLevel level;
    ASSERT_TRUE(smoothLevel(manifest, 0, &level, &error)) << error;
    EXPECT_EQ(level.type, "video");
    EXPECT_EQ(level.width, 320);
    EXPECT_EQ(level.timescale, 90000);
    EXPECT_EQ(level.codec_private, std::string("\0\0\0\x01\xab\xcd", 6));
    ASSERT_TRUE(smoothLevel(manifest, 2, &level, &error)) << error;
    EXPECT_EQ(level.type, "audio");
    EXPECT_EQ(level.sampling_rate, 48000);
    EXPECT_EQ(level.codec_private, "\x11\x90");
    EXPECT_FALSE(smoothLevel(manifest, 1, &level, &error));
    EXPECT_NE(error.find("no CodecPrivateData"), std::string::npos) << error;
    EXPECT_FALSE(smoothLevel(manifest, 3, &level, &error));
}

} // namespace
