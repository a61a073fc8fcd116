/* Smooth Streaming manifests: profiles announced from QualityLevels, chunk
 * choice live and on demand, URL templates, and the manifest errors. */
#include "capture.h"
#include "engine_fixture.h"

#include "smooth.h"

#include <gtest/gtest.h>

#include <memory>
#include <utility>

#include <ostream>
#include <string>
#include <vector>

using namespace livemon;

namespace {

const char *const MANIFEST_URL = "http://127.0.0.1:1/live/chan.isml/Manifest?token=5";

/* A manifest with one video stream of the given chunks. */
std::string videoManifest(const std::string &mediaAttrs, const std::string &chunks,
                          const std::string &url = "QualityLevels({bitrate})/Fragments(video={start time})")
{
    // Both arguments go into the text as they are: mediaAttrs inside the root tag, chunks behind
    // the one QualityLevel. An empty string leaves that part out, which is how a case gets a
    // manifest without IsLive or without chunks.
    return "<?xml version=\"1.0\"?>\n<SmoothStreamingMedia MajorVersion=\"2\" " + mediaAttrs +
           ">\n<StreamIndex Type=\"video\" Url=\"" + url +
           "\">\n<QualityLevel Bitrate=\"800000\" FourCC=\"H264\" MaxWidth=\"640\" MaxHeight=\"360\"/>\n" + chunks +
           "</StreamIndex>\n</SmoothStreamingMedia>\n";
}

// Gives each test a channel with an address and a way to feed it manifest text. Parsing twice in
// one test stands for two rounds of the same channel, because ch and what the parser stored in it
// stay in place between the calls.
class SmoothTest : public EngineTest {
protected:
    // Plain pointer to the record that addChannel returns; the fixture does not free it.
    channel *ch = nullptr;

    void SetUp() override
    {
        // The base has to set up first, since addChannel and stateDir work on what it prepares.
        EngineTest::SetUp();
        ch = addChannel(3);
        setString(&ch->url, MANIFEST_URL);
    }

    // Writes the text to a file, because the parser takes a path, and hands back the parser's
    // result: 0 for a parsed manifest, 1 for a failed one. A second call overwrites the file of
    // the first.
    int parse(const std::string &manifest)
    {
        std::string path = stateDir() + "/manifest.xml";
        vrltest::write_file(path, manifest);
        return parseSmoothManifest(eng, path.c_str(), ch);
    }

    // Uses EXPECT because an ASSERT macro can't be used in a function that returns a value. After
    // a wrong count it still returns slot 0, which may be empty, so callers check the pointer
    // before they use it.
    profile *only()
    {
        EXPECT_EQ(ch->profile_count, 1);
        return ch->profiles[0].get();
    }
};

/* ---- what one video profile is announced with ---- */

struct ChunkCase {
    // Also becomes the last part of the test's name, so it must be unique within the suite and
    // made of letters and digits.
    const char *name;
    std::string mediaAttrs;
    std::string chunks;
    StreamType streamtype;
    // Start time of the chosen chunk in units of the manifest's time scale, not a running number.
    int64_t sequence;
    // Seconds, that is the chunk's length divided by the time scale: 20000000 / 10000000 = 2.0 by
    // default, 4000 / 1000 = 4.0 with TimeScale 1000.
    float chunklength;
    // Position of the on-demand walk; live manifests leave it at 0.
    int chunknr;
};

/* Failure messages name the case instead of dumping its bytes. */
void PrintTo(const ChunkCase &c, std::ostream *os) { *os << c.name; }

// Joins the fixture to a parameter, so that a TEST_P body can use both parse() and GetParam().
class SmoothChunkChoice : public SmoothTest, public ::testing::WithParamInterface<ChunkCase> {};

TEST_P(SmoothChunkChoice, PicksTheChunkAndItsDuration)
{
    const ChunkCase &c = GetParam();
    // Prints the channel's alarm text on failure, which tells why the parser refused the manifest.
    ASSERT_EQ(parse(videoManifest(c.mediaAttrs, c.chunks)), 0) << ch->alarmtxt;
    profile *p = only();
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->streamtype, c.streamtype);
    EXPECT_EQ(p->sequence, c.sequence);
    EXPECT_FLOAT_EQ(p->chunklength, c.chunklength);
    // The target length has no column of its own, as it has to equal the chunk length in each
    // case.
    EXPECT_FLOAT_EQ(p->targetlength, c.chunklength);
    EXPECT_EQ(p->chunknr, c.chunknr);
}

// Only the first chunk has a start; the others follow from the lengths: 100, 20000100 and
// 40000100. Live therefore picks 20000100 and on demand begins at 100.
const std::string THREE_D = "<c t=\"100\" d=\"20000000\"/><c d=\"20000000\"/><c d=\"20000000\"/>\n";

// A live stream with a single chunk has no second newest, so that chunk itself is taken (start 7,
// 30000000 units = 3 s). In the Discontinuity case the starts are 0, 90000000 and 100000000: the t
// of the second chunk overrides the sum of the lengths before it, and the second newest is
// 90000000.
INSTANTIATE_TEST_SUITE_P(
    Manifests, SmoothChunkChoice,
    ::testing::Values(
        /* default time scale; second newest starts at 100 + 2 s */
        ChunkCase{"LiveSecondNewest", "IsLive=\"true\"", THREE_D, StreamType::Live, 20000100, 2.0f, 0},
        ChunkCase{"LiveUpperCase", "IsLive=\"TRUE\"", THREE_D, StreamType::Live, 20000100, 2.0f, 0},
        ChunkCase{"LiveSingleChunk", "IsLive=\"true\"", "<c t=\"7\" d=\"30000000\"/>", StreamType::Live, 7, 3.0f, 0},
        /* on demand starts with chunk 1 */
        ChunkCase{"FalseIsOnDemand", "IsLive=\"false\"", THREE_D, StreamType::Vod, 100, 2.0f, 1},
        ChunkCase{"AbsentIsOnDemand", "", THREE_D, StreamType::Vod, 100, 2.0f, 1},
        ChunkCase{"OwnTimeScale", "IsLive=\"true\" TimeScale=\"1000\"", "<c t=\"0\" d=\"4000\"/><c d=\"4000\"/>",
                  StreamType::Live, 0, 4.0f, 0},
        /* without d the length runs to the last chunk's t */
        ChunkCase{"TimesOnly", "IsLive=\"true\" TimeScale=\"10\"",
                  "<c t=\"10\" d=\"5\"/><c t=\"30\"/><c t=\"50\"/><c t=\"90\"/>", StreamType::Live, 30, 4.0f, 0},
        /* t and d together restart the timeline */
        ChunkCase{"Discontinuity", "IsLive=\"true\"",
                  "<c d=\"10000000\"/><c t=\"90000000\" d=\"10000000\"/><c d=\"10000000\"/>", StreamType::Live, 90000000,
                  1.0f, 0},
        /* chunks may sit at any depth below their stream */
        ChunkCase{"NestedChunks", "IsLive=\"true\"", "<x><c t=\"1\" d=\"10000000\"/><c d=\"10000000\"/></x>",
                  StreamType::Live, 1, 1.0f, 0}),
    [](const ::testing::TestParamInfo<ChunkCase> &i) { return std::string(i.param.name); });

/* ---- descriptions, media types, protection ---- */

struct LevelCase {
    const char *name;
    // Goes into the StreamIndex tag next to the Url that the test itself supplies.
    std::string streamAttrs;
    std::string levelAttrs;
    std::string extra; /* after the stream */
    // Text built from size, language and codec, with a fallback in kbps when the codec is unknown.
    const char *description;
    MediaType mediatype;
    // An absent Bitrate attribute is stored as -1, though the description then reads 0 kbps.
    int bitrate;
    // Other is expected when the manifest has no Protection element, Aes128 when the header has
    // both a SystemID and text, and Unread when one of the two is missing.
    Encryption encryption;
};

void PrintTo(const LevelCase &c, std::ostream *os) { *os << c.name; }

class SmoothLevels : public SmoothTest, public ::testing::WithParamInterface<LevelCase> {};

TEST_P(SmoothLevels, DescribeTheProfile)
{
    const LevelCase &c = GetParam();
    // The Url is fixed because a level without a template is skipped and would leave no profile to
    // describe. One live chunk is enough for the parser to succeed, so the cases differ only in
    // attributes and in what follows the stream.
    std::string m = "<SmoothStreamingMedia IsLive=\"TRUE\"><StreamIndex Url=\"q/{bitrate}\" " + c.streamAttrs +
                    "><QualityLevel " + c.levelAttrs + "/><c t=\"0\" d=\"1\"/></StreamIndex>" + c.extra +
                    "</SmoothStreamingMedia>";
    // The manifest must parse even for an unknown stream type or an unreadable protection header;
    // neither is an error.
    ASSERT_EQ(parse(m), 0) << ch->alarmtxt;
    profile *p = only();
    ASSERT_NE(p, nullptr);
    EXPECT_STREQ(p->description, c.description);
    EXPECT_EQ(p->mediatype, c.mediatype);
    EXPECT_EQ(p->bitrate, c.bitrate);
    EXPECT_EQ(p->encryption, c.encryption);
}

// The header with both parts. The two cases that leave out the text or the SystemID write their
// own.
const std::string PROTECTED =
    "<Protection><ProtectionHeader SystemID=\"9a04f079-9840-4286-ab92-e65be0885f95\">AAAA</ProtectionHeader>"
    "</Protection>";

// Width and height are looked up separately: Width 1, MaxWidth 2 and MaxHeight 3 give "1x3",
// because Width wins and the height falls back. A width alone gives no size at all. Subtype wins
// over FourCC, as "WmaPro" over "WMAP". The kbps value is cut to a whole number, so 2500000 gives
// 2500 and 1 gives 0. The type is matched by case, so "Video" is unknown.
INSTANTIATE_TEST_SUITE_P(
    Levels, SmoothLevels,
    ::testing::Values(
        LevelCase{"VideoSize", "Type=\"video\" Subtype=\"AVC1\"", "Bitrate=\"1000\" Width=\"640\" Height=\"360\"",
                  "", "640x360 - AVC1", MediaType::Video, 1000, Encryption::Other},
        LevelCase{"VideoMaxSizeFourCC", "Type=\"video\"",
                  "Bitrate=\"1000\" FourCC=\"H264\" MaxWidth=\"320\" MaxHeight=\"180\"", "", "320x180 - H264",
                  MediaType::Video, 1000, Encryption::Other},
        LevelCase{"VideoWidthBeforeMaxWidth", "Type=\"video\"",
                  "Bitrate=\"1\" FourCC=\"H264\" Width=\"1\" MaxWidth=\"2\" MaxHeight=\"3\"", "", "1x3 - H264",
                  MediaType::Video, 1, Encryption::Other},
        LevelCase{"VideoNoSize", "Type=\"video\"", "Bitrate=\"1\" FourCC=\"H264\" Width=\"320\"", "", "H264",
                  MediaType::Video, 1, Encryption::Other},
        LevelCase{"VideoNoCodec", "Type=\"video\"", "Bitrate=\"2500000\" Width=\"1\" Height=\"2\"", "",
                  "Video 2500 kbps", MediaType::Video, 2500000, Encryption::Other},
        LevelCase{"AudioLanguage", "Type=\"audio\" Language=\"de\" Subtype=\"AACL\"",
                  "Bitrate=\"64000\" FourCC=\"AACL\"", "", "de - AACL", MediaType::Audio, 64000, Encryption::Other},
        LevelCase{"AudioSubtype", "Type=\"audio\" Subtype=\"WmaPro\"", "Bitrate=\"64000\" FourCC=\"WMAP\"", "",
                  "WmaPro", MediaType::Audio, 64000, Encryption::Other},
        LevelCase{"AudioBare", "Type=\"audio\"", "Bitrate=\"96000\"", "", "Audio 96 kbps", MediaType::Audio, 96000,
                  Encryption::Other},
        LevelCase{"Captions", "Type=\"text\" Subtype=\"CAPT\" Language=\"en\"", "Bitrate=\"1000\"", "",
                  "Subtitle en", MediaType::Text, 1000, Encryption::Other},
        LevelCase{"CaptionsNoLanguage", "Type=\"text\" Subtype=\"CAPT\"", "Bitrate=\"1000\"", "", "Subtitle",
                  MediaType::Text, 1000, Encryption::Other},
        LevelCase{"OtherText", "Type=\"text\" Subtype=\"DATA\"", "Bitrate=\"1000\"", "", "DATA",
                  SMOOTH_MEDIA_OTHER_TEXT, 1000, Encryption::Other},
        LevelCase{"BareText", "Type=\"text\"", "Bitrate=\"5000\"", "", "text 5 kbps", SMOOTH_MEDIA_OTHER_TEXT,
                  5000, Encryption::Other},
        LevelCase{"UnknownType", "Type=\"Video\"", "Bitrate=\"5000\"", "", "", MediaType::Unknown, 5000, Encryption::Other},
        /* the description field keeps 29 characters */
        LevelCase{"LongCut", "Type=\"audio\" Subtype=\"ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789\"", "Bitrate=\"1\"", "",
                  "ABCDEFGHIJKLMNOPQRSTUVWXYZ012", MediaType::Audio, 1, Encryption::Other},
        LevelCase{"NoBitrate", "Type=\"audio\"", "", "", "Audio 0 kbps", MediaType::Audio, -1, Encryption::Other},
        LevelCase{"Protected", "Type=\"audio\"", "Bitrate=\"1\"", PROTECTED, "Audio 0 kbps", MediaType::Audio, 1,
                  Encryption::Aes128},
        LevelCase{"ProtectionWithoutText", "Type=\"audio\"", "Bitrate=\"1\"",
                  "<Protection><ProtectionHeader SystemID=\"x\"/></Protection>", "Audio 0 kbps", MediaType::Audio, 1,
                  Encryption::Unread},
        LevelCase{"ProtectionWithoutSystem", "Type=\"audio\"", "Bitrate=\"1\"",
                  "<Protection><ProtectionHeader>AAAA</ProtectionHeader></Protection>", "Audio 0 kbps",
                  MediaType::Audio, 1, Encryption::Unread}),
    [](const ::testing::TestParamInfo<LevelCase> &i) { return std::string(i.param.name); });

/* ---- URL templates ---- */

struct TemplateCase {
    const char *name;
    const char *channelUrl;
    const char *streamUrl;
    // The placeholders are still in it: parsing only resolves the address, and smoothChunkUrl
    // fills in bit rate and start time later.
    const char *expected;
};

void PrintTo(const TemplateCase &c, std::ostream *os) { *os << c.name; }

class SmoothTemplates : public SmoothTest, public ::testing::WithParamInterface<TemplateCase> {};

TEST_P(SmoothTemplates, ResolveAgainstTheManifest)
{
    const TemplateCase &c = GetParam();
    // Replaces the address from SetUp and must come before the parse, which resolves the template
    // against it.
    setString(&ch->url, c.channelUrl);
    ASSERT_EQ(parse(videoManifest("IsLive=\"true\"", "<c t=\"0\" d=\"1\"/>", c.streamUrl)), 0);
    profile *p = only();
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->url, c.expected);
    // Both fields hold the resolved template after a parse.
    EXPECT_EQ(p->confurl, c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Urls, SmoothTemplates,
    ::testing::Values(
        TemplateCase{"Relative", MANIFEST_URL, "QualityLevels({bitrate})/Fragments(video={start time})",
                     "http://127.0.0.1:1/live/chan.isml/QualityLevels({bitrate})/Fragments(video={start time})"},
        TemplateCase{"HostRooted", MANIFEST_URL, "/other/Q({bitrate})", "http://127.0.0.1:1/other/Q({bitrate})"},
        TemplateCase{"HostRootedHttps", "https://h.example/a/b/Manifest", "/c/{bitrate}", "https://h.example/c/{bitrate}"},
        TemplateCase{"Absolute", MANIFEST_URL, "http://cdn.example/x/{bitrate}", "http://cdn.example/x/{bitrate}"},
        TemplateCase{"AbsoluteHttps", MANIFEST_URL, "https://cdn.example/x/{bitrate}",
                     "https://cdn.example/x/{bitrate}"}),
    [](const ::testing::TestParamInfo<TemplateCase> &i) { return std::string(i.param.name); });

struct ExpandCase {
    const char *tpl;
    bool ok;
    // Compared only when ok is true; a refused template makes no promise about the output string.
    const char *url;
};

// Needs no engine or channel, because the expansion reads nothing but the profile.
TEST(SmoothChunkUrl, FillsThePlaceholders)
{
    // Each occurrence of a placeholder is replaced. Text that only resembles one is copied:
    // "{start}" is not "{start time}", and "{bitrate" lacks its closing brace. Only
    // {CustomAttributes} makes the call fail, and an empty template is a valid, empty result.
    const ExpandCase cases[] = {
        {"http://h/Q({bitrate})/F(video={start time})", true, "http://h/Q(800000)/F(video=123456789012)"},
        {"http://h/{bitrate}{bitrate}", true, "http://h/800000800000"},
        {"http://h/{start}/{bitrate", true, "http://h/{start}/{bitrate"},
        {"http://h/{CustomAttributes}/{bitrate}", false, ""},
        {"", true, ""},
    };
    for (const ExpandCase &c : cases) {
        profile p{};
        p.bitrate = 800000;
        // Larger than 32 bits can hold, so a narrowing on the way into the address would show.
        p.sequence = 123456789012LL;
        setString(&p.url, c.tpl);
        std::string url;
        EXPECT_EQ(smoothChunkUrl(&p, url), c.ok) << c.tpl;
        if (c.ok) {
            EXPECT_EQ(url, c.url) << c.tpl;
        }
    }
}

// A refused template is reported on standard output and by an empty optional, while the profile's
// own failure fields stay untouched.
TEST_F(SmoothTest, CustomAttributesTemplateFetchesNothingAndSaysSoInItsOwnWords)
{
    auto pOwner = std::make_unique<profile>();
    // Taken before the move below. Moving the owner does not move the profile, so p stays valid
    // while the channel holds it.
    profile *p = pOwner.get();
    // The profile is built by hand instead of parsed, so its link to the channel has to be set
    // here.
    p->channel_id = ch->id;
    p->bitrate = 800000;
    setString(&p->url, "http://127.0.0.1:1/{CustomAttributes}/{bitrate}");
    ch->profiles[0] = std::move(pOwner);
    vrltest::captureStdout();
    EXPECT_EQ(buildSmoothChunkUrl(p), std::nullopt);
    // Compared as a whole: the message has no line break and nothing else may be printed.
    EXPECT_EQ(vrltest::capturedStdout(), "Error, CustomAttributes not supported!");
    EXPECT_EQ(p->fail, 0);
    EXPECT_EQ(p->size, 0);
}

/* ---- manifest errors ---- */

struct ErrorCase {
    const char *name;
    std::string manifest;
    // Text that must end up in the channel's alarm; the alarm id is the same for all cases.
    const char *alarm;
};

void PrintTo(const ErrorCase &c, std::ostream *os) { *os << c.name; }

class SmoothErrors : public SmoothTest, public ::testing::WithParamInterface<ErrorCase> {};

TEST_P(SmoothErrors, FailTheParseWithTheAlarm)
{
    const ErrorCase &c = GetParam();
    EXPECT_EQ(parse(c.manifest), 1);
    EXPECT_EQ(ch->alarmid, OTT_ERR_CONTENT);
    EXPECT_STREQ(ch->alarmtxt, c.alarm);
}

// A root of another name, broken XML and an empty file all count as malformed. A chunk with
// neither t nor d has its own text, as does a stream without any chunks.
INSTANTIATE_TEST_SUITE_P(
    Manifests, SmoothErrors,
    ::testing::Values(
        ErrorCase{"NoQualityLevel", "<SmoothStreamingMedia><StreamIndex Url=\"x\"/></SmoothStreamingMedia>",
                  SMOOTH_TXT_MALFORMED},
        ErrorCase{"NoMediaElement", "<Other><StreamIndex Url=\"x\"><QualityLevel/></StreamIndex></Other>",
                  SMOOTH_TXT_MALFORMED},
        ErrorCase{"NotXml", "<SmoothStreamingMedia><StreamIndex", SMOOTH_TXT_MALFORMED},
        ErrorCase{"Empty", "", SMOOTH_TXT_MALFORMED},
        ErrorCase{"ChunkWithoutTimes", videoManifest("IsLive=\"true\"", "<c t=\"0\" d=\"1\"/><c n=\"1\"/>"),
                  SMOOTH_TXT_NO_DURATION},
        ErrorCase{"NoChunks", videoManifest("", ""), SMOOTH_TXT_NO_CHUNKS},
        /* the chosen (second newest) chunk has no d and the newest no t */
        ErrorCase{"NoDurationNoTime", videoManifest("IsLive=\"true\"", "<c t=\"0\"/><c t=\"5\"/><c d=\"5\"/>"),
                  SMOOTH_TXT_NO_TIME}),
    [](const ::testing::TestParamInfo<ErrorCase> &i) { return std::string(i.param.name); });

// A bad manifest in one round must not wipe what the round before found.
TEST_F(SmoothTest, FailedParseKeepsTheProfilesOfTheLastRound)
{
    // The chunks start at 40 and 50, so the second newest is the one at 40.
    ASSERT_EQ(parse(videoManifest("IsLive=\"true\"", "<c t=\"40\" d=\"10\"/><c d=\"10\"/>")), 0);
    // Well-formed XML but without any QualityLevel, so the parser fails after reading the
    // document.
    ASSERT_EQ(parse("<SmoothStreamingMedia/>"), 1);
    ASSERT_NE(ch->profiles[0], nullptr);
    EXPECT_EQ(ch->profiles[0]->sequence, 40);
    EXPECT_STREQ(ch->profiles[0]->description, "640x360 - H264");
}

// Nothing writes absent.xml, so the parser has no document to read and returns 1, as for a
// manifest it refuses.
TEST_F(SmoothTest, MissingFileFailsWithoutAlarm)
{
    EXPECT_EQ(parseSmoothManifest(eng, (stateDir() + "/absent.xml").c_str(), ch), 1);
}

/* ---- on-demand walk over the rounds ---- */

TEST_F(SmoothTest, OnDemandWalksEveryStreamThroughItsOwnChunks)
{
    /* The video stream comes first in the manifest but has the higher bit
     * rate, so it ends in slot 1; each stream still walks its own list. */
    const std::string m = "<SmoothStreamingMedia TimeScale=\"10\">"
                          "<StreamIndex Type=\"video\" Url=\"v/{start time}\"><QualityLevel Bitrate=\"900\" FourCC=\"H264\"/>"
                          "<c t=\"0\" d=\"10\"/><c d=\"10\"/><c d=\"10\"/></StreamIndex>"
                          "<StreamIndex Type=\"audio\" Url=\"a/{start time}\"><QualityLevel Bitrate=\"100\"/>"
                          "<c t=\"0\" d=\"20\"/><c d=\"20\"/></StreamIndex></SmoothStreamingMedia>";
    // State of both streams expected after one more parse of the same manifest.
    struct Round {
        int videoNr;
        int64_t videoSequence;
        int audioNr;
        int64_t audioSequence;
    };
    // The video chunks start at 0, 10 and 20, the audio chunks at 0 and 20. Video counts 1, 2, 3,
    // 0 and audio 1, 2, 0, so the two walks drift apart: in round 3 video number 3 means chunk 2,
    // which starts at 10, while audio has run past its two chunks and is back at 0.
    const Round rounds[] = {
        {1, 0, 1, 0},   /* chunk 1 first */
        {2, 0, 2, 0},   /* then the one before chunk N */
        {3, 10, 0, 0},  /* audio passed its end: second to last, walk restarts */
        {0, 10, 1, 0},  /* video passed its end */
        {1, 0, 2, 0},
    };
    // The manifest is the same each time; the progress comes only from the counters kept in the
    // channel's profiles between parses.
    for (const Round &r : rounds) {
        ASSERT_EQ(parse(m), 0) << ch->alarmtxt;
        ASSERT_EQ(ch->profile_count, 2);
        // Slots are in order of bit rate: audio with 100 comes before video with 900. The pointers
        // are fetched anew after each parse instead of being kept across rounds.
        profile *audio = ch->profiles[0].get();
        profile *video = ch->profiles[1].get();
        EXPECT_EQ(video->chunknr, r.videoNr);
        EXPECT_EQ(video->sequence, r.videoSequence);
        EXPECT_EQ(audio->chunknr, r.audioNr);
        EXPECT_EQ(audio->sequence, r.audioSequence);
        EXPECT_EQ(video->url, "http://127.0.0.1:1/live/chan.isml/v/{start time}");
    }
}

// A StreamIndex without Url gives no address to fetch, so its levels are left out while the rest
// of the manifest still counts.
TEST_F(SmoothTest, QualityLevelWithoutTemplateIsSkipped)
{
    const std::string m = "<SmoothStreamingMedia IsLive=\"true\">"
                          "<StreamIndex Type=\"video\"><QualityLevel Bitrate=\"1\"/><c t=\"0\" d=\"1\"/></StreamIndex>"
                          "<StreamIndex Type=\"audio\" Url=\"a\"><QualityLevel Bitrate=\"2\"/><c t=\"0\" d=\"1\"/>"
                          "</StreamIndex></SmoothStreamingMedia>";
    ASSERT_EQ(parse(m), 0);
    EXPECT_EQ(ch->profile_count, 1);
    // Bit rate 2 marks the audio level: the skipped one leaves no hole in slot 0.
    EXPECT_EQ(ch->profiles[0]->bitrate, 2);
}

} // namespace
