/* DASH MPDs: the attribute checks and their messages, segment information,
 * chunk addresses (base URL rules, SegmentBase, SegmentList walks) and ISO
 * durations. */
#include "capture.h"
#include "engine_fixture.h"

#include "dash.h"

#include <gtest/gtest.h>

#include <cstring>
#include <ostream>
#include <string>

using namespace livemon;

namespace {

// Feeds hand-written MPD texts to parseMpd and checks the return value, the printed messages and
// the profiles left on the channel. The helpers mpd(), period() and rep() nest into one text,
// which DashTest::parse writes to a file and reads for the channel ch, whose address is MPD_URL.
// The channel lives on between calls, so parsing the same text again stands for the next round.
// Live MPDs also depend on now, the clock given to the engine. The last tests call buildDashChunk,
// parseSegmentInfo and parseIsoDuration directly.
const char *const MPD_URL = "http://127.0.0.1:1/vod/show/manifest.mpd";
// The 6 s duration also becomes the chunk length where a SegmentBase addresses a whole file, as
// the BaseInitializationRange case expects.
const char *const STATIC_ATTRS = "profiles=\"p\" minBufferTime=\"PT2S\" type=\"static\" mediaPresentationDuration=\"PT6S\"";
// The start lies at the epoch, so the value of now is also the number of seconds the stream has
// been running: at 1000, with 2 s segments, 500 have ended.
const char *const DYNAMIC_ATTRS =
    "profiles=\"p\" minBufferTime=\"PT2S\" type=\"dynamic\" availabilityStartTime=\"1970-01-01T00:00:00Z\" "
    "minimumUpdatePeriod=\"PT2S\"";

// attrs go straight into the MPD tag, so leaving one out of the string is how a missing attribute
// is tested. The body may hold several Periods, or elements beside them such as BaseURL.
std::string mpd(const std::string &attrs, const std::string &body)
{
    return "<?xml version=\"1.0\"?>\n<MPD xmlns=\"urn:mpeg:dash:schema:mpd:2011\" " + attrs + ">\n" + body +
           "\n</MPD>\n";
}

/* A Period with one AdaptationSet holding reps. */
std::string period(const std::string &reps, const std::string &setAttrs = "mimeType=\"video/mp4\" codecs=\"avc1\"")
{
    // An empty setAttrs leaves the set without mimeType and codecs, so that a Representation has
    // to bring its own. No Period id is written, so the Period is known by its position.
    return "<Period><AdaptationSet " + setAttrs + ">" + reps + "</AdaptationSet></Period>";
}

// The id is fixed to r, so two calls within one text give two Representations of the same id;
// tests that need other ids write the element out themselves.
std::string rep(const std::string &attrs, const std::string &body)
{
    return "<Representation id=\"r\" " + attrs + ">" + body + "</Representation>";
}

// 4000 units at a timescale of 1000 make 4 s per entry. The string must stay above GOOD_REP, which
// is built from it: globals of one source file are constructed in the order they are written.
const std::string THREE_SEGMENTS = "<SegmentList duration=\"4000\" timescale=\"1000\">"
                                   "<SegmentURL media=\"seg-1.m4s\"/><SegmentURL media=\"seg-2.m4s\"/>"
                                   "<SegmentURL media=\"seg-3.m4s\"/></SegmentList>";

class DashTest : public EngineTest {
protected:
    // Points to a channel held in eng.channels; a test that resets that entry has to fetch a new
    // pointer before it goes on.
    channel *ch = nullptr;

    void SetUp() override
    {
        EngineTest::SetUp();
        ch = addChannel(4);
        // Relative segment addresses are resolved against this URL, not against the path of the
        // file that parse() writes.
        setString(&ch->url, MPD_URL);
        set_report_level(2);
        // The lambda reads now at each call, so a test moves the clock just by assigning the
        // member before it parses.
        eng.wallClock = [this] { return now; };
    }

    double now = 1000; /* the engine's wall clock, seconds since the epoch */

    // Returns 0 for an accepted MPD and 1 for a rejected one. Each call overwrites the same file
    // and works on the same channel, so profiles and list positions from an earlier call still
    // count.
    int parse(const std::string &text)
    {
        std::string path = stateDir() + "/manifest.mpd";
        vrltest::write_file(path, text);
        return parseMpd(eng, path.c_str(), ch);
    }

    /* Parses and returns the report output. */
    std::string parseOutput(const std::string &text, int *result)
    {
        // Capturing has to begin before the parse and end after it, or the messages are lost to
        // the check.
        vrltest::captureStdout();
        *result = parse(text);
        return vrltest::capturedStdout();
    }
};

/* ---- every validation message ---- */

struct RejectCase {
    // Also becomes the last part of the test's name, so it must be unique in its list and made of
    // characters GoogleTest allows there: letters, digits and underscores.
    const char *name;
    std::string text;
    // Searched for as a part of the output, so other messages may stand around it. The line end
    // belongs to the text and keeps a name such as id from matching a longer one that begins the
    // same way.
    const char *message;
};

/* Failure messages name the case instead of dumping its bytes. */
void PrintTo(const RejectCase &c, std::ostream *os) { *os << c.name; }

class DashRejects : public DashTest, public ::testing::WithParamInterface<RejectCase> {};

// Three things have to hold together for a rejected MPD: the return value 1, the message, and a
// profile_count that does not look like a finished round.
TEST_P(DashRejects, ReportAndFail)
{
    const RejectCase &c = GetParam();
    int result = 0;
    std::string out = parseOutput(c.text, &result);
    EXPECT_EQ(result, 1);
    EXPECT_NE(out.find(c.message), std::string::npos) << out;
    /* a failed parse leaves the round open: never completed with a count */
    EXPECT_LT(ch->profile_count, 1);
}

// Complete within a set that gives mimeType and codecs, so a case built around it fails for what
// the case leaves out and not for its Representation.
const std::string GOOD_REP = rep("bandwidth=\"1\"", THREE_SEGMENTS);

// As a rule a row spoils one thing in a text that would otherwise pass, so the message points to
// that check. In DynamicNoUpdatePeriod the availabilityStartTime is x, which is no date, and the
// expected message is still the one for minimumUpdatePeriod: a start that is present is enough
// there. In TimelineWithoutD the first S is complete and the second is not, so looking at the
// first element alone would miss it.
INSTANTIATE_TEST_SUITE_P(
    Mpds, DashRejects,
    ::testing::Values(
        RejectCase{"NoMpd", "<Other/>", "MPD not found!\n"},
        RejectCase{"NoProfiles", mpd("minBufferTime=\"PT1S\" mediaPresentationDuration=\"PT1S\"", period(GOOD_REP)),
                   "Missing mandatory attribute: profiles\n"},
        RejectCase{"NoMinBufferTime", mpd("profiles=\"p\" mediaPresentationDuration=\"PT1S\"", period(GOOD_REP)),
                   "Missing mandatory attribute: minBufferTime\n"},
        RejectCase{"DynamicNoStart",
                   mpd("profiles=\"p\" minBufferTime=\"PT1S\" type=\"dynamic\" minimumUpdatePeriod=\"PT1S\"",
                       period(GOOD_REP)),
                   "Missing conditionally mandatory attribute: availabilityStartTime\n"},
        RejectCase{"StaticNoDuration", mpd("profiles=\"p\" minBufferTime=\"PT1S\" type=\"static\"", period(GOOD_REP)),
                   "Missing conditionally mandatory attribute: mediaPresentationDuration\n"},
        RejectCase{"NoTypeNoDuration", mpd("profiles=\"p\" minBufferTime=\"PT1S\"", period(GOOD_REP)),
                   "Missing conditionally mandatory attribute: mediaPresentationDuration\n"},
        RejectCase{"DynamicNoUpdatePeriod",
                   mpd("profiles=\"p\" minBufferTime=\"PT1S\" type=\"dynamic\" availabilityStartTime=\"x\"",
                       period(GOOD_REP)),
                   "Missing conditionally mandatory attribute: minimumUpdatePeriod\n"},
        RejectCase{"NoPeriod", mpd(STATIC_ATTRS, ""), "Missing mandatory element: Period\n"},
        RejectCase{"RepNoId", mpd(STATIC_ATTRS, period("<Representation bandwidth=\"1\">" + THREE_SEGMENTS +
                                                       "</Representation>")),
                   "Missing mandatory attribute: id\n"},
        RejectCase{"RepNoBandwidth", mpd(STATIC_ATTRS, period(rep("", THREE_SEGMENTS))),
                   "Missing mandatory attribute: bandwidth\n"},
        RejectCase{"NoMimeType", mpd(STATIC_ATTRS, period(rep("bandwidth=\"1\" codecs=\"a\"", THREE_SEGMENTS), "")),
                   "Missing mandatory attribute: mimeType\n"},
        RejectCase{"NoCodecs",
                   mpd(STATIC_ATTRS, period(rep("bandwidth=\"1\" mimeType=\"video/mp4\"", THREE_SEGMENTS), "")),
                   "Missing mandatory attribute: codecs\n"},
        /* the first Representation's mimeType sets the flag, but the second
         * has no mimeType of its own nor from its AdaptationSet */
        RejectCase{"SecondRepNoMimeType",
                   mpd(STATIC_ATTRS, period(rep("bandwidth=\"1\" mimeType=\"video/mp4\" codecs=\"a\"", THREE_SEGMENTS) +
                                                rep("bandwidth=\"2\"", THREE_SEGMENTS),
                                            "")),
                   "Missing mandatory attribute: mimeType\n"},
        RejectCase{"SubRepLevelNoBandwidth",
                   mpd(STATIC_ATTRS, period(rep("bandwidth=\"1\"", THREE_SEGMENTS + "<SubRepresentation level=\"1\"/>"))),
                   "Missing conditionally mandatory attribute: level\n"},
        RejectCase{"SubsetNoContains",
                   mpd(STATIC_ATTRS, "<Period><AdaptationSet mimeType=\"video/mp4\" codecs=\"a\">" + GOOD_REP +
                                         "</AdaptationSet><Subset/></Period>"),
                   "Missing mandatory attribute: contains\n"},
        RejectCase{"SubsetEmpty",
                   mpd(STATIC_ATTRS, "<Period><AdaptationSet mimeType=\"video/mp4\" codecs=\"a\">" + GOOD_REP +
                                         "</AdaptationSet><Subset contains=\"\"/></Period>"),
                   "Empty subset not allowed\n"},
        RejectCase{"IndexRangeExactAlone",
                   mpd(STATIC_ATTRS, period(rep("bandwidth=\"1\"", "<SegmentBase indexRangeExact=\"true\"/>"))),
                   "Attribute not supposed to be here: indexRangeExact\n"},
        RejectCase{"EmptyInitialization",
                   mpd(STATIC_ATTRS, period(rep("bandwidth=\"1\"", "<SegmentBase><Initialization/></SegmentBase>"))),
                   "Empty element: Initialization\n"},
        RejectCase{"EmptyRepresentationIndex",
                   mpd(STATIC_ATTRS,
                       period(rep("bandwidth=\"1\"", "<SegmentBase><RepresentationIndex/></SegmentBase>"))),
                   "Empty element: RepresentationIndex\n"},
        RejectCase{"EmptyBitstreamSwitching",
                   mpd(STATIC_ATTRS, period(rep("bandwidth=\"1\"", "<SegmentTemplate><BitstreamSwitching/>"
                                                                    "</SegmentTemplate>"))),
                   "Empty element: BitstreamSwitching\n"},
        RejectCase{"TimelineWithoutD",
                   mpd(STATIC_ATTRS, period(rep("bandwidth=\"1\"", "<SegmentTemplate><SegmentTimeline><S d=\"1\"/>"
                                                                    "<S t=\"5\"/></SegmentTimeline></SegmentTemplate>"))),
                   "Missing mandatory attribute: d\n"},
        RejectCase{"SegmentUrlWithoutMedia",
                   mpd(STATIC_ATTRS, period(rep("bandwidth=\"1\"", "<SegmentList><SegmentURL index=\"i\"/>"
                                                                    "</SegmentList>"))),
                   "Missing mandatory attribute: mediaRange\n"},
        RejectCase{"SegmentUrlWithoutIndex",
                   mpd(STATIC_ATTRS, period(rep("bandwidth=\"1\"", "<SegmentList><SegmentURL mediaRange=\"0-9\"/>"
                                                                    "</SegmentList>"))),
                   "Missing mandatory attribute: indexRange\n"},
        /* segment information of the Period level is checked as well */
        RejectCase{"PeriodLevelCheck",
                   mpd(STATIC_ATTRS, "<Period><SegmentBase><Initialization/></SegmentBase>"
                                     "<AdaptationSet mimeType=\"video/mp4\" codecs=\"a\">" +
                                         GOOD_REP + "</AdaptationSet></Period>"),
                   "Empty element: Initialization\n"}),
    [](const ::testing::TestParamInfo<RejectCase> &i) { return std::string(i.param.name); });

// The counterpart to the rejections: texts close to the failing ones that have to be accepted,
// such as indexRangeExact together with indexRange, or a SubRepresentation that has both level and
// bandwidth.
TEST_F(DashTest, AcceptedVariantsOfTheChecks)
{
    const std::string accepted[] = {
        mpd(DYNAMIC_ATTRS, period(GOOD_REP)),
        /* without type the MPD counts as static */
        mpd("profiles=\"p\" minBufferTime=\"PT1S\" mediaPresentationDuration=\"PT1S\"", period(GOOD_REP)),
        /* another type needs only one of the two */
        mpd("profiles=\"p\" minBufferTime=\"PT1S\" type=\"other\" mediaPresentationDuration=\"PT1S\"", period(GOOD_REP)),
        /* only the first Representation of a set needs codecs */
        mpd(STATIC_ATTRS, period(rep("bandwidth=\"1\" codecs=\"a\"", THREE_SEGMENTS) +
                                     rep("bandwidth=\"2\"", THREE_SEGMENTS),
                                 "mimeType=\"audio/mp4\"")),
        mpd(STATIC_ATTRS, period(rep("bandwidth=\"1\"", "<SegmentTemplate><SegmentTimeline><S d=\"1\"/><S d=\"2\"/>"
                                                       "</SegmentTimeline></SegmentTemplate>"))),
        mpd(STATIC_ATTRS, period(rep("bandwidth=\"1\"", "<SegmentBase indexRange=\"0-1\" indexRangeExact=\"true\">"
                                                       "<Initialization range=\"0-5\"/></SegmentBase>"))),
        mpd(STATIC_ATTRS, period(rep("bandwidth=\"1\"", THREE_SEGMENTS + "<SubRepresentation level=\"1\" "
                                                                         "bandwidth=\"5\"/>"))),
    };
    // The texts go through one channel in turn, so each also has to be accepted on top of what the
    // ones before it left there.
    for (const std::string &text : accepted) {
        EXPECT_EQ(parse(text), 0) << text;
        // A finished round counts at least one profile, where DashRejects expects the count to
        // stay below 1.
        EXPECT_GE(ch->profile_count, 1) << text;
    }
}

// A text cut off in the middle and a path with no file behind it give the same return value as an
// MPD that fails a check.
TEST_F(DashTest, UnloadableMpdFails)
{
    EXPECT_EQ(parse("<MPD profiles=\"p\"><Period>"), 1);
    EXPECT_EQ(parseMpd(eng, (stateDir() + "/absent.mpd").c_str(), ch), 1);
}

/* ---- what a Representation is announced with ---- */

struct ProfileCase {
    const char *name;
    std::string text;
    const char *url;
    const char *range;
    // In seconds, whatever the timescale: 4000 at 1000 is 4.0. A SegmentBase gets the length of
    // the whole presentation instead.
    float chunklength;
    // The segment's number for a SegmentTemplate; for a SegmentBase or SegmentList the
    // presentationTimeOffset, or 0 where no level gives one.
    int64_t sequence;
    // The picture size, as in 640x360, when width and height are given, otherwise the mimeType and
    // the codecs separated by a space.
    const char *description;
    // Unknown for a mimeType that is neither video nor audio, such as text/vtt; the profile is
    // announced all the same.
    MediaType mediatype;
    // Live for type dynamic, Vod for static and also for an MPD without a type.
    StreamType streamtype;
};

// GoogleTest finds this overload through the namespace of ProfileCase, so it has to stay in the
// same namespace as the type.
void PrintTo(const ProfileCase &c, std::ostream *os) { *os << c.name; }

class DashProfiles : public DashTest, public ::testing::WithParamInterface<ProfileCase> {};

TEST_P(DashProfiles, AddressAndDescription)
{
    const ProfileCase &c = GetParam();
    ASSERT_EQ(parse(c.text), 0);
    // One Representation has to give exactly one profile, and the next line relies on slot 0 being
    // filled.
    ASSERT_EQ(ch->profile_count, 1);
    profile *p = ch->profiles[0].get();
    if (c.url)
        EXPECT_EQ(p->url, c.url);
    else
        EXPECT_EQ(p->url, "");
    EXPECT_STREQ(p->range, c.range);
    EXPECT_FLOAT_EQ(p->chunklength, c.chunklength);
    EXPECT_EQ(p->sequence, c.sequence);
    EXPECT_STREQ(p->description, c.description);
    EXPECT_EQ(p->mediatype, c.mediatype);
    EXPECT_EQ(p->streamtype, c.streamtype);
    // The Period has no id and is named by its position, 1; r is the id that rep() writes. The
    // part in front is the MPD's URL, even where a BaseURL sends the segments to another host.
    EXPECT_EQ(std::string(p->confurl), std::string(MPD_URL) + "#1/r");
}

// One entry with both media and mediaRange, so that the address and the byte range can be checked
// side by side.
const std::string RANGED = "<SegmentList duration=\"4000\" timescale=\"1000\">"
                           "<SegmentURL media=\"seg-1.m4s\" mediaRange=\"0-9999\"/></SegmentList>";

// Worked values: PT1H2M3.5S is 3600 + 120 + 3.5 = 3723.5 s. In LevelsInherit the timescale 10
// comes from the Period and the duration 50 from the set, which makes 5 s, and the Period's offset
// 3 arrives as the sequence. A BaseURL acts on the MPD's address in three ways: /cdn/ keeps the
// host and replaces the path, hd/ is appended to the MPD's directory, and an absolute one replaces
// everything, with the spaces around it removed.
INSTANTIATE_TEST_SUITE_P(
    Mpds, DashProfiles,
    ::testing::Values(
        ProfileCase{"SegmentBaseWholeFile",
                    mpd("profiles=\"p\" minBufferTime=\"PT1S\" mediaPresentationDuration=\"PT1H2M3.5S\"",
                        period(rep("bandwidth=\"5\" width=\"640\" height=\"360\"",
                                   "<BaseURL>movie.mp4</BaseURL><SegmentBase presentationTimeOffset=\"77\"/>"))),
                    "http://127.0.0.1:1/vod/show/movie.mp4", "", 3723.5f, 77, "640x360", MediaType::Video, StreamType::Vod},
        ProfileCase{"ListWithRange", mpd(STATIC_ATTRS, period(rep("bandwidth=\"5\"", RANGED))),
                    "http://127.0.0.1:1/vod/show/seg-1.m4s", "0-9999", 4.0f, 0, "video/mp4 avc1", MediaType::Video,
                    StreamType::Vod},
        /* without timescale at any level the duration counts in seconds */
        ProfileCase{"ListSeconds",
                    mpd(STATIC_ATTRS, period(rep("bandwidth=\"5\"", "<SegmentList duration=\"6\"><SegmentURL "
                                                                    "media=\"a.m4s\"/></SegmentList>"))),
                    "http://127.0.0.1:1/vod/show/a.m4s", "", 6.0f, 0, "video/mp4 avc1", MediaType::Video, StreamType::Vod},
        /* a range without media addresses part of the base URL's file */
        ProfileCase{"RangeOnly",
                    mpd(STATIC_ATTRS,
                        period(rep("bandwidth=\"5\"", "<BaseURL>one.mp4</BaseURL><SegmentList duration=\"2\">"
                                                      "<SegmentURL mediaRange=\"834-46917\" indexRange=\"834-885\"/>"
                                                      "</SegmentList>"))),
                    "http://127.0.0.1:1/vod/show/one.mp4", "834-46917", 2.0f, 0, "video/mp4 avc1", MediaType::Video,
                    StreamType::Vod},
        ProfileCase{"HostRootedBase",
                    mpd(STATIC_ATTRS, "<BaseURL>/cdn/</BaseURL>" + period(rep("bandwidth=\"5\"", RANGED))),
                    "http://127.0.0.1:1/cdn/seg-1.m4s", "0-9999", 4.0f, 0, "video/mp4 avc1", MediaType::Video, StreamType::Vod},
        ProfileCase{"AbsoluteBase",
                    mpd(STATIC_ATTRS, "<BaseURL> http://cdn.example/a/ </BaseURL>" + period(rep("bandwidth=\"5\"", RANGED))),
                    "http://cdn.example/a/seg-1.m4s", "0-9999", 4.0f, 0, "video/mp4 avc1", MediaType::Video, StreamType::Vod},
        ProfileCase{"RelativeBase",
                    mpd(STATIC_ATTRS, "<BaseURL>hd/</BaseURL>" + period(rep("bandwidth=\"5\"", RANGED))),
                    "http://127.0.0.1:1/vod/show/hd/seg-1.m4s", "0-9999", 4.0f, 0, "video/mp4 avc1", MediaType::Video,
                    StreamType::Vod},
        /* values come from the nearest level that has them */
        ProfileCase{"LevelsInherit",
                    mpd(STATIC_ATTRS,
                        "<Period><SegmentList timescale=\"10\" presentationTimeOffset=\"3\"/>"
                        "<AdaptationSet mimeType=\"audio/mp4\" codecs=\"mp4a\"><SegmentList duration=\"50\"/>" +
                            rep("bandwidth=\"5\"", "<SegmentList><SegmentURL media=\"x.m4s\"/></SegmentList>") +
                            "</AdaptationSet></Period>"),
                    "http://127.0.0.1:1/vod/show/x.m4s", "", 5.0f, 3, "audio/mp4 mp4a", MediaType::Audio, StreamType::Vod},
        /* live, no timeline: the clock (1000 s after the start) has ended
         * segments 1..500; one is left for the packager's clock */
        ProfileCase{"TemplateLiveNumber",
                    mpd(DYNAMIC_ATTRS, period(rep("bandwidth=\"5\"", "<SegmentTemplate duration=\"2\" media=\"$Number$\"/>"),
                                              "mimeType=\"text/vtt\" codecs=\"wvtt\"")),
                    "http://127.0.0.1:1/vod/show/499", "", 2.0f, 499, "text/vtt wvtt", MediaType::Unknown,
                    StreamType::Live}),
    [](const ::testing::TestParamInfo<ProfileCase> &i) { return std::string(i.param.name); });

// The mark set by a ContentProtection element is not confined to its own AdaptationSet: it also
// reaches the third set and the second Period, which have no such element. Only the Representation
// before it keeps Encryption::Other.
TEST_F(DashTest, ProtectionMarksEveryLaterProfile)
{
    std::string text = mpd(STATIC_ATTRS, "<Period><AdaptationSet mimeType=\"video/mp4\" codecs=\"a\">" +
                                              rep("bandwidth=\"1\"", THREE_SEGMENTS) +
                                              "</AdaptationSet><AdaptationSet mimeType=\"video/mp4\" codecs=\"a\">"
                                              "<ContentProtection schemeIdUri=\"x\"/>" +
                                              rep("bandwidth=\"2\"", THREE_SEGMENTS) +
                                              "</AdaptationSet><AdaptationSet mimeType=\"audio/mp4\" codecs=\"b\">" +
                                              rep("bandwidth=\"3\"", THREE_SEGMENTS) +
                                              "</AdaptationSet></Period><Period><AdaptationSet mimeType=\"audio/mp4\" "
                                              "codecs=\"b\">" +
                                              rep("bandwidth=\"4\"", THREE_SEGMENTS) + "</AdaptationSet></Period>");
    ASSERT_EQ(parse(text), 0);
    ASSERT_EQ(ch->profile_count, 4);
    // The bandwidths 1 to 4 rise in document order, so slots and document order agree and the
    // index stands for both.
    const Encryption expected[] = {Encryption::Other, Encryption::Aes128, Encryption::Aes128, Encryption::Aes128};
    for (int i = 0; i < 4; i++)
        EXPECT_EQ(ch->profiles[i]->encryption, expected[i]) << i;
}

// The check for a mimeType asks only that there is one. application/mp4 therefore passes, is named
// in a message, and its profile is announced with an unknown media type.
TEST_F(DashTest, UnknownMimeTypeIsReportedNotRejected)
{
    // Starts at the failing value, so the 0 expected below can only come from the parse.
    int result = 1;
    std::string out = parseOutput(mpd(STATIC_ATTRS, period(GOOD_REP, "mimeType=\"application/mp4\" codecs=\"stpp\"")),
                                  &result);
    EXPECT_EQ(result, 0);
    EXPECT_NE(out.find("Unknown mimetype: application/mp4\n"), std::string::npos);
    EXPECT_EQ(ch->profiles[0]->mediatype, MediaType::Unknown);
}

// A Representation that finds no segment information at any level is passed over with a message,
// while the MPD as a whole still counts as accepted.
TEST_F(DashTest, RepresentationWithoutSegmentDataIsNotAnnounced)
{
    int result = 1;
    /* (within one AdaptationSet the set's level would lend it the other
     * Representation's list) */
    std::string text =
        mpd(STATIC_ATTRS, "<Period><AdaptationSet mimeType=\"video/mp4\" codecs=\"a\">" + rep("bandwidth=\"1\"", "") +
                              "</AdaptationSet><AdaptationSet mimeType=\"video/mp4\" codecs=\"a\">" +
                              rep("bandwidth=\"2\"", THREE_SEGMENTS) + "</AdaptationSet></Period>");
    std::string out = parseOutput(text, &result);
    EXPECT_EQ(result, 0);
    EXPECT_NE(out.find("No segment data found!\n"), std::string::npos);
    ASSERT_EQ(ch->profile_count, 1);
    // Bitrate 2 shows that the remaining profile is the second Representation, not the one without
    // a list.
    EXPECT_EQ(ch->profiles[0]->bitrate, 2);
}

/* ---- SegmentList walks over the rounds ---- */

TEST_F(DashTest, StaticListWalksEachProfileAndWraps)
{
    /* Document order (video first) differs from slot order (by bitrate);
     * each profile walks its own list: video 3 entries, audio 2. */
    std::string text = mpd(STATIC_ATTRS,
                           "<Period><AdaptationSet mimeType=\"video/mp4\" codecs=\"avc1\">" +
                               rep("bandwidth=\"900\"", THREE_SEGMENTS) +
                               "</AdaptationSet><AdaptationSet mimeType=\"audio/mp4\" codecs=\"mp4a\">" +
                               rep("bandwidth=\"100\"", "<SegmentList duration=\"4\"><SegmentURL media=\"a-1.m4s\"/>"
                                                        "<SegmentURL media=\"a-2.m4s\"/></SegmentList>") +
                               "</AdaptationSet></Period>");
    // After the last entry the walk returns to the first: the list of three does so in the fourth
    // round, the list of two already in the third. Five rounds take both past their end, at
    // different times, so one shared position would show up.
    const char *video[] = {"seg-1.m4s", "seg-2.m4s", "seg-3.m4s", "seg-1.m4s", "seg-2.m4s"};
    const char *audio[] = {"a-1.m4s", "a-2.m4s", "a-1.m4s", "a-2.m4s", "a-1.m4s"};
    // chunknr is the position in the list counted from 1, and it wraps together with the address.
    const int videoNr[] = {1, 2, 3, 1, 2};
    for (int round = 0; round < 5; round++) {
        // The text is the same in each round; what moves the address on is the position left
        // behind by the round before.
        ASSERT_EQ(parse(text), 0);
        ASSERT_EQ(ch->profile_count, 2);
        EXPECT_EQ(std::string(ch->profiles[1]->url), std::string("http://127.0.0.1:1/vod/show/") + video[round])
            << round;
        EXPECT_EQ(ch->profiles[1]->chunknr, videoNr[round]);
        EXPECT_EQ(std::string(ch->profiles[0]->url), std::string("http://127.0.0.1:1/vod/show/") + audio[round])
            << round;
    }
}

/* An audio AdaptationSet of one Representation (id) that lists segments
 * prefix-1.m4s to prefix-<count>.m4s. */
std::string audioSet(const char *lang, const char *id, const char *prefix, int count)
{
    // mimeType, codecs and bandwidth are the same for each call, so two sets differ only in lang,
    // id and list. That is the situation in which two profiles could be mistaken for one another.
    std::string list = "<SegmentList duration=\"2\">";
    for (int i = 1; i <= count; i++)
        list += "<SegmentURL media=\"" + std::string(prefix) + "-" + std::to_string(i) + ".m4s\"/>";
    list += "</SegmentList>";
    return "<AdaptationSet mimeType=\"audio/mp4\" codecs=\"mp4a.40.2\" lang=\"" + std::string(lang) +
           "\"><Representation id=\"" + id + "\" bandwidth=\"128000\">" + list + "</Representation></AdaptationSet>";
}

TEST_F(DashTest, RepresentationsOfEqualBitrateAndDescriptionStayApart)
{
    /* Both are "audio/mp4 mp4a.40.2" at 128000: each must stay a profile of
     * its own and walk its own list (en has three entries, de two). */
    struct Case {
        const char *what;
        std::string text;
    } cases[] = {
        {"two languages", mpd(STATIC_ATTRS, "<Period>" + audioSet("en", "a1", "en", 3) + audioSet("de", "a2", "de", 2) +
                                                "</Period>")},
        {"one id in two Periods", mpd(STATIC_ATTRS, "<Period id=\"p1\">" + audioSet("en", "a", "en", 3) +
                                                        "</Period><Period id=\"p2\">" + audioSet("de", "a", "de", 2) +
                                                        "</Period>")},
        {"one id in two Periods without ids",
         mpd(STATIC_ATTRS, "<Period>" + audioSet("en", "a", "en", 3) + "</Period><Period>" +
                               audioSet("de", "a", "de", 2) + "</Period>")},
    };
    // en returns to its first entry in the fourth round, de in the third, so four rounds show that
    // the two walks are independent.
    const char *en[] = {"en-1.m4s", "en-2.m4s", "en-3.m4s", "en-1.m4s"};
    const char *de[] = {"de-1.m4s", "de-2.m4s", "de-1.m4s", "de-2.m4s"};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        for (int round = 0; round < 4; round++) {
            SCOPED_TRACE(round);
            int result = 1;
            std::string out = parseOutput(c.text, &result);
            ASSERT_EQ(result, 0);
            // The message must stay away in the later rounds too, when the Representations meet
            // the profiles kept from the round before.
            EXPECT_EQ(out.find("Something is fishy"), std::string::npos) << out;
            ASSERT_EQ(ch->profile_count, 2);
            // With equal bitrates the slots follow document order, and they have to do so in each
            // round: en in slot 0, de in slot 1.
            EXPECT_EQ(std::string(ch->profiles[0]->url), std::string("http://127.0.0.1:1/vod/show/") + en[round]);
            EXPECT_EQ(std::string(ch->profiles[1]->url), std::string("http://127.0.0.1:1/vod/show/") + de[round]);
        }
        // Drops the channel so that the next case starts at the first entries again. ch must not
        // be used between this line and the next, which gives it the new channel.
        eng.channels[ch->id].reset();
        ch = addChannel(4);
        // Has to be repeated for the new channel, since SetUp gave the URL only to the first one.
        setString(&ch->url, MPD_URL);
    }
}

// Looks at the slots after a walk that stopped in the middle, when a profile had been added but
// the round was never completed.
TEST_F(DashTest, ParseFailingPartWayKeepsProfileNumbersUnique)
{
    ASSERT_EQ(parse(mpd(STATIC_ATTRS, period(rep("bandwidth=\"500\"", THREE_SEGMENTS)) +
                                          period(rep("bandwidth=\"900\"", THREE_SEGMENTS)))),
              0);
    ASSERT_EQ(ch->profile_count, 2);
    /* a new lowest Representation is announced, then the walk fails */
    int result = 0;
    // Bitrate 100 is below both known profiles, so it belongs in front of them and the others have
    // to move. The second Representation has no bandwidth and makes the parse fail only after the
    // first was announced.
    parseOutput(mpd(STATIC_ATTRS, period(rep("bandwidth=\"100\"", THREE_SEGMENTS) + rep("", THREE_SEGMENTS))),
                &result);
    ASSERT_EQ(result, 1);
    int count = 0;
    // Counts the filled slots up to the first empty one, because profile_count gives no total
    // after a failed parse. Each profilenr has to equal its slot index; a shift without
    // renumbering would leave two profiles with the same number.
    for (; count < MAX_PROFILES && ch->profiles[count]; count++)
        EXPECT_EQ(ch->profiles[count]->profilenr, count);
    // 500 and 900 from the first parse and 100 from the failed one: the failure removes none of
    // them.
    EXPECT_EQ(count, 3);
}

// A live list is not walked. Its last entry counts as the newest and is taken again for as long as
// the MPD stays the same, so both rounds give seg-3.
TEST_F(DashTest, DynamicListTakesTheNewestEntry)
{
    std::string text = mpd(DYNAMIC_ATTRS, period(rep("bandwidth=\"1\"", THREE_SEGMENTS)));
    for (int round = 0; round < 2; round++) {
        ASSERT_EQ(parse(text), 0);
        EXPECT_EQ(ch->profiles[0]->url, "http://127.0.0.1:1/vod/show/seg-3.m4s");
        EXPECT_EQ(ch->profiles[0]->streamtype, StreamType::Live);
        // Stays 0 here, where the walk through a static list counts its positions from 1.
        EXPECT_EQ(ch->profiles[0]->chunknr, 0);
    }
}

/* ---- SegmentTemplate addressing ---- */

struct TemplateCase {
    const char *name;
    std::string text;
    // The engine's clock for this case, in seconds since the epoch. The static rows pick their
    // segment without it.
    double now;
    const char *url;      /* nullptr: no address, addresserror instead */
    // The segment's number with startNumber counted in. Compared only where an address is
    // expected.
    int64_t sequence;
    float chunklength;
    // The initialisation segment's address after resolving against the base and filling in the
    // template; empty when the MPD names none.
    const char *initurl;
    const char *initrange;
    // Empty when there is an address. Otherwise it has to begin with "No segment address: ",
    // because the test skips that many characters to reach the reason.
    const char *addresserror;
};

void PrintTo(const TemplateCase &c, std::ostream *os) { *os << c.name; }

class DashTemplates : public DashTest, public ::testing::WithParamInterface<TemplateCase> {};

TEST_P(DashTemplates, AddressOfTheRound)
{
    const TemplateCase &c = GetParam();
    // Has to come before the parse, since the live segment is chosen from the clock while the MPD
    // is read.
    now = c.now;
    int result = 1;
    std::string out = parseOutput(c.text, &result);
    // A missing address is no reason to reject the MPD: the parse still returns 0 and the profile
    // exists, with the reason in its addresserror.
    ASSERT_EQ(result, 0) << out;
    ASSERT_EQ(ch->profile_count, 1) << out;
    profile *p = ch->profiles[0].get();
    EXPECT_EQ(p->addresserror, c.addresserror);
    if (c.url) {
        EXPECT_EQ(p->url, c.url);
        EXPECT_EQ(p->sequence, c.sequence);
        EXPECT_FLOAT_EQ(p->chunklength, c.chunklength);
    } else {
        EXPECT_EQ(p->url, "");
        // Steps over the fixed prefix and searches for the reason alone, so the check does not
        // depend on how the printed line begins.
        EXPECT_NE(out.find(c.addresserror + std::strlen("No segment address: ")), std::string::npos) << out;
    }
    EXPECT_STREQ(p->range, "") << "never a range for a template segment";
    EXPECT_EQ(p->initurl, c.initurl);
    EXPECT_EQ(p->initrange, c.initrange);
}

/* What ffmpeg writes live by default (a timeline per Representation). */
const std::string FFMPEG_LIVE =
    "<MPD profiles=\"urn:mpeg:dash:profile:isoff-live:2011\" type=\"dynamic\" minimumUpdatePeriod=\"PT500S\" "
    "availabilityStartTime=\"2024-05-01T10:00:00Z\" minBufferTime=\"PT2.0S\"><Period id=\"0\" start=\"PT0.0S\">"
    "<AdaptationSet id=\"0\" contentType=\"video\"><Representation id=\"0\" mimeType=\"video/mp4\" codecs=\"avc1\" "
    "bandwidth=\"200000\" width=\"320\" height=\"180\"><SegmentTemplate timescale=\"12800\" "
    "initialization=\"init-stream$RepresentationID$.m4s\" media=\"chunk-stream$RepresentationID$-$Number%05d$.m4s\" "
    "startNumber=\"3\"><SegmentTimeline><S t=\"25600\" d=\"25600\" r=\"3\"/><S d=\"12800\"/></SegmentTimeline>"
    "</SegmentTemplate></Representation></AdaptationSet></Period></MPD>";
// The cases state their clock as an offset from this. At the timescale 12800 the timeline starts
// at 25600 / 12800 = 2 s, has four segments of 2 s up to 10 s and one of 1 s up to 11 s, so an
// offset of 10.5 falls into the last one.
const double FFMPEG_START = 1714557600; /* its availabilityStartTime */

// Worked values: the UTCTiming value 00:17:30 is 1050 s, so 525 segments of 2 s have ended, one is
// held back, and 524 is taken. With startNumber 0 and 4 s segments, numbers 0 to 249 have ended
// after 1000 s, and 248 is taken. A listed timeline holds nothing back: once the clock is past its
// end, the last segment, 7, is used. In the inheritance case $Time$ is 500 as listed, without
// subtracting the offset of 500, and 1500 / 1000 gives 1.5 s.
INSTANTIATE_TEST_SUITE_P(
    Mpds, DashTemplates,
    ::testing::Values(
        /* 5 segments from 2 s to 11 s, numbers 3..7; the clock is past them */
        TemplateCase{"FfmpegLiveTimeline", FFMPEG_LIVE, FFMPEG_START + 60,
                     "http://127.0.0.1:1/vod/show/chunk-stream0-00007.m4s", 7, 1.0f,
                     "http://127.0.0.1:1/vod/show/init-stream0.m4s", "", ""},
        /* the newest (10..11 s) has not ended at 10.5 s: the one before */
        TemplateCase{"FfmpegLiveNewestIncomplete", FFMPEG_LIVE, FFMPEG_START + 10.5,
                     "http://127.0.0.1:1/vod/show/chunk-stream0-00006.m4s", 6, 2.0f,
                     "http://127.0.0.1:1/vod/show/init-stream0.m4s", "", ""},
        /* the server's clock, stated in the MPD, is 50 s ahead of ours */
        TemplateCase{"UtcTimingDirect",
                     mpd(DYNAMIC_ATTRS, "<UTCTiming schemeIdUri=\"urn:mpeg:dash:utc:direct:2014\" "
                                        "value=\"1970-01-01T00:17:30Z\"/>" +
                                            period(rep("bandwidth=\"5\"", "<SegmentTemplate duration=\"2\" "
                                                                          "media=\"n$Number$.m4s\"/>"))),
                     1000, "http://127.0.0.1:1/vod/show/n524.m4s", 524, 2.0f, "", "", ""},
        /* each attribute from the nearest level that has it: timescale and
         * initialization from the Period, media and startNumber from the
         * set, the timeline and presentationTimeOffset from the
         * Representation; $Time$ is the listed media time */
        TemplateCase{"InheritsAttributeByAttribute",
                     mpd(STATIC_ATTRS,
                         "<Period><SegmentTemplate timescale=\"1000\" media=\"p-$Number$.m4s\" "
                         "initialization=\"$RepresentationID$/$Bandwidth$/init.mp4\" startNumber=\"1\"/>"
                         "<AdaptationSet mimeType=\"audio/mp4\" codecs=\"mp4a\"><SegmentTemplate "
                         "media=\"a/$RepresentationID$/$Time$-$Number%03d$.m4s\" startNumber=\"100\"/>"
                         "<Representation id=\"en\" bandwidth=\"64000\"><SegmentTemplate presentationTimeOffset=\"500\">"
                         "<SegmentTimeline><S t=\"500\" d=\"1500\" r=\"1\"/></SegmentTimeline></SegmentTemplate>"
                         "</Representation></AdaptationSet></Period>"),
                     0, "http://127.0.0.1:1/vod/show/a/en/500-100.m4s", 100, 1.5f,
                     "http://127.0.0.1:1/vod/show/en/64000/init.mp4", "", ""},
        /* BaseURL and absolute templates follow the URL rules */
        TemplateCase{"HostRootedTemplate",
                     mpd(DYNAMIC_ATTRS, "<BaseURL>http://cdn.example/x/</BaseURL>" +
                                            period(rep("bandwidth=\"5\"", "<SegmentTemplate duration=\"4\" "
                                                                          "startNumber=\"0\" media=\"/abs/$Number$\" "
                                                                          "initialization=\"https://keys.example/i\"/>"))),
                     1000, "http://cdn.example/abs/248", 248, 4.0f, "https://keys.example/i", "", ""},
        /* list and base initialisations: sourceURL against the base, range kept */
        TemplateCase{"ListInitialization",
                     mpd(DYNAMIC_ATTRS, period(rep("bandwidth=\"5\"", "<SegmentList duration=\"2\"><Initialization "
                                                                      "sourceURL=\"init.mp4\" range=\"0-99\"/>"
                                                                      "<SegmentURL media=\"s.m4s\"/></SegmentList>"))),
                     1000, "http://127.0.0.1:1/vod/show/s.m4s", 0, 2.0f, "http://127.0.0.1:1/vod/show/init.mp4",
                     "0-99", ""},
        TemplateCase{"BaseInitializationRange",
                     mpd(STATIC_ATTRS, period(rep("bandwidth=\"5\"", "<BaseURL>one.mp4</BaseURL><SegmentBase>"
                                                                     "<Initialization range=\"0-833\"/></SegmentBase>"))),
                     1000, "http://127.0.0.1:1/vod/show/one.mp4", 0, 6.0f, "http://127.0.0.1:1/vod/show/one.mp4",
                     "0-833", ""},
        /* what is missing is named; the profile is announced all the same */
        TemplateCase{"NoMedia",
                     mpd(DYNAMIC_ATTRS, period(rep("bandwidth=\"5\"", "<SegmentTemplate duration=\"2\"/>"))), 1000,
                     nullptr, 0, 0, "", "", "No segment address: SegmentTemplate without media"},
        TemplateCase{"NoDurationNoTimeline",
                     mpd(DYNAMIC_ATTRS, period(rep("bandwidth=\"5\"", "<SegmentTemplate media=\"$Number$\"/>"))), 1000,
                     nullptr, 0, 0, "", "", "No segment address: SegmentTemplate without SegmentTimeline or duration"},
        TemplateCase{"UnknownIdentifier",
                     mpd(DYNAMIC_ATTRS, period(rep("bandwidth=\"5\"", "<SegmentTemplate duration=\"2\" "
                                                                      "media=\"$SubNumber$.m4s\"/>"))),
                     1000, nullptr, 0, 0, "", "", "No segment address: Unknown template identifier $SubNumber$"}),
    [](const ::testing::TestParamInfo<TemplateCase> &i) { return std::string(i.param.name); });

// Both Representations have the id v, yet each keeps a walk of its own and wraps at its own
// length.
TEST_F(DashTest, StaticTemplatesWalkEachPeriod)
{
    /* Two Periods of one Representation each: 5 s of 2 s segments (3, the
     * last short) by number, then a timeline of 2 listed segments. */
    std::string text =
        mpd("profiles=\"p\" minBufferTime=\"PT2S\" type=\"static\" mediaPresentationDuration=\"PT9S\"",
            "<Period id=\"a\"><AdaptationSet mimeType=\"video/mp4\" codecs=\"avc1\"><Representation id=\"v\" "
            "bandwidth=\"300\"><SegmentTemplate duration=\"2\" media=\"a-$Number$.m4s\"/></Representation>"
            "</AdaptationSet></Period><Period id=\"b\" start=\"PT5S\"><AdaptationSet mimeType=\"video/mp4\" "
            "codecs=\"avc1\"><Representation id=\"v\" bandwidth=\"200\"><SegmentTemplate timescale=\"10\" "
            "media=\"b-$Time$.m4s\"><SegmentTimeline><S t=\"0\" d=\"20\" r=\"1\"/></SegmentTimeline>"
            "</SegmentTemplate></Representation></AdaptationSet></Period>");
    // The first Period lasts until the second one starts, 5 s, and 5 / 2 rounded up gives three
    // segments; the fourth round is back at number 1.
    const char *first[] = {"a-1.m4s", "a-2.m4s", "a-3.m4s", "a-1.m4s"};
    // $Time$ is the start of the listed segment in units of the timescale, 0 and then 0 + 20, not
    // in seconds.
    const char *second[] = {"b-0.m4s", "b-20.m4s", "b-0.m4s", "b-20.m4s"};
    for (int round = 0; round < 4; round++) {
        SCOPED_TRACE(round);
        ASSERT_EQ(parse(text), 0);
        ASSERT_EQ(ch->profile_count, 2);
        // Bandwidth 300 puts the Representation of the first Period into slot 1, behind the 200 of
        // the second.
        EXPECT_EQ(ch->profiles[1]->url, std::string("http://127.0.0.1:1/vod/show/") + first[round]);
        EXPECT_EQ(ch->profiles[0]->url, std::string("http://127.0.0.1:1/vod/show/") + second[round]);
        // Without a startNumber the numbers begin at 1, so the rounds give 1, 2, 1, 2, although
        // the address itself shows only the time.
        EXPECT_EQ(ch->profiles[0]->sequence, round % 2 + 1);
        EXPECT_EQ(ch->profiles[0]->streamtype, StreamType::Vod);
    }
}

TEST_F(DashTest, LiveTemplateFollowsTheClock)
{
    /* startNumber 0: sequence 0 is a number like any other */
    std::string text = mpd(DYNAMIC_ATTRS, period(rep("bandwidth=\"5\"", "<SegmentTemplate timescale=\"1000\" "
                                                                       "duration=\"4000\" startNumber=\"0\" "
                                                                       "media=\"$Number$.m4s\"/>")));
    // Segments last 4000 / 1000 = 4 s and one ended segment is held back. At 8 s numbers 0 and 1
    // have ended and 0 is taken; at 12 s it is 1, and still 1 at 13 s, as number 3 runs until 16
    // s; at 100 s numbers 0 to 24 have ended and 23 is taken.
    const struct {
        double now;
        int64_t sequence;
    } rounds[] = {{8, 0}, {12, 1}, {13, 1}, {100, 23}};
    for (const auto &r : rounds) {
        now = r.now;
        // The rounds share one channel, and the last one jumps from 1 to 23: the number follows
        // the clock, not the round before.
        ASSERT_EQ(parse(text), 0);
        EXPECT_EQ(ch->profiles[0]->sequence, r.sequence) << r.now;
        EXPECT_EQ(ch->profiles[0]->url, "http://127.0.0.1:1/vod/show/" + std::to_string(r.sequence) + ".m4s");
    }
}

/* ---- buildDashChunk directly: base URL rules and missing data ---- */

TEST_F(DashTest, BuildChunkWithoutSegmentDataFails)
{
    // One zero entry for each possible profile slot, as no round has gone before.
    int remembered[MAX_PROFILES] = {};
    profile d{};
    // With no segment information from any level the call returns 1 and leaves the profile without
    // address and confurl, as the next two lines check.
    EXPECT_EQ(buildDashChunk(nullptr, nullptr, nullptr, nullptr, "PT1S", remembered, ch, &d), 1);
    EXPECT_EQ(d.url, "");
    EXPECT_EQ(d.confurl, "");
}

TEST_F(DashTest, SegmentBaseWithoutBaseTextUsesTheMpdDirectory)
{
    int remembered[MAX_PROFILES] = {};
    SegmentInfo base;
    // Set by hand because no element was parsed. The kind is what makes the call treat the base
    // address as one whole file.
    base.kind = DASH_SEGMENT_BASE;
    profile d{};
    ASSERT_EQ(buildDashChunk(&base, nullptr, nullptr, nullptr, "PT10M", remembered, ch, &d), 0);
    // With no BaseURL the MPD's own URL is cut after its last slash: manifest.mpd goes, the slash
    // stays.
    EXPECT_EQ(d.url, "http://127.0.0.1:1/vod/show/");
    // The whole file lasts as long as the presentation, and PT10M is 600 s.
    EXPECT_FLOAT_EQ(d.chunklength, 600.0f);
}

// One level holds a SegmentBase with timescale 9 and a SegmentList with timescale 5. Kind,
// timescale and duration have to come from the list. No engine or channel is involved, so the test
// needs no fixture.
TEST(DashSegmentInfo, LaterElementOfALevelWins)
{
    mxml_node_t *top = mxmlLoadString(nullptr,
                                      "<L><SegmentBase timescale=\"9\"/><SegmentList timescale=\"5\" duration=\"7\">"
                                      "<SegmentURL media=\"m\"/></SegmentList></L>",
                                      MXML_OPAQUE_CALLBACK);
    ASSERT_NE(top, nullptr);
    std::optional<SegmentInfo> info = parseSegmentInfo(mxmlFindElement(top, top, "SegmentBase", nullptr, nullptr, MXML_DESCEND),
                                                       mxmlFindElement(top, top, "SegmentList", nullptr, nullptr, MXML_DESCEND),
                                                       nullptr);
    ASSERT_TRUE(info.has_value());
    EXPECT_EQ(info->kind, DASH_SEGMENT_LIST);
    EXPECT_EQ(info->timescale, "5");
    EXPECT_EQ(info->duration, "7");
    // Stops on any other size, since the next line reads the first entry.
    ASSERT_EQ(info->segmentUrls.size(), 1u);
    EXPECT_EQ(info->segmentUrls[0].media, "m");
    // With no element at all the result still holds a value, of kind 0, so a level without segment
    // information is not treated as an error.
    EXPECT_EQ(parseSegmentInfo(nullptr, nullptr, nullptr)->kind, 0);
    // The test loaded the tree and has to free it, and only after the last call that is given its
    // nodes.
    mxmlDelete(top);
}

/* ---- ISO durations ---- */

TEST(DashIsoDuration, HoursMinutesSeconds)
{
    // The text has to begin with PT: P1DT1H, with days in front, gives 0, and so do 1H, PT alone,
    // an empty text, null and a part that is no number. A part may be left out in the middle:
    // PT1H30S is 3600 + 30 = 3630. A value too large for a float ends at the largest float instead
    // of infinity.
    struct Case {
        const char *text;
        float seconds;
    } cases[] = {
        {"PT1H2M3.5S", 3723.5f}, {"PT6.0S", 6.0f}, {"PT10M", 600.0f}, {"PT2H", 7200.0f},
        {"PT1H30S", 3630.0f},    {"PT0S", 0.0f},   {"P1DT1H", 0.0f},  {"1H", 0.0f},
        {"", 0.0f},              {nullptr, 0.0f},  {"PT", 0.0f},      {"PTxS", 0.0f},
        {"PT1e40S", 3.4028235e38f},
    };
    for (const Case &c : cases)
        EXPECT_FLOAT_EQ(parseIsoDuration(c.text), c.seconds) << (c.text ? c.text : "(null)");
}

} // namespace
