/* HLS playlist parsing: profiles from master playlists, chunk lists and
 * measurements from media playlists. Realtime mode is set so the media
 * parser chooses no chunk; the choice itself is in test_profiles.cpp. Then
 * whole rounds of the handler, a channel list reload in the middle of one
 * among them. */
#include "capture.h"
#include "channel.h"
#include "channel_list.h"
#include "channels.h"
#include "engine.h"
#include "engine_context.h"
#include "handlers.h"
#include "hls.h"
#include "origin.h"
#include "profiles.h"

#include "clib/analysis_doc.h"
#include "debug/print.h"
#include "engine_paths.h"
#include "testenv.h"

#include <cstdio>
#include <cstring>
#include <gtest/gtest.h>
#include <memory>
#include <optional>
#include <string>
#include <vector>

using namespace livemon;

namespace {

// Drives the HLS parsers and the HLS handler and checks the profiles, chunk lists, errors and
// documents they leave. HlsParse writes playlist text to a file and calls a parser on it directly,
// without an origin. HlsRound runs the handler against a scripted origin, whose request counts
// show which segments were fetched. Both keep their state in an Engine: a channel sits in a slot
// and owns its profiles, which live on from one parse to the next. Tests of what a later round
// inherits therefore parse twice into the same profile, and the others start with a new one.
constexpr int CH = 3;

// Holds an engine in realtime mode with one HLS channel in slot CH. master() and media() put a
// playlist on disk and parse it into that channel.
class HlsParse : public testing::Test {
protected:
    Engine eng;

    // Runs before each test, and is also called again inside loops after the slot was reset, to
    // give the next case a new channel. It must therefore stay repeatable.
    void SetUp() override
    {
        eng.engineNo = 1;
        eng.realtimeActive = 1;
        vrltest::make_dirs(vrl_pathf(PATH_OTT_STATE_FMT, eng.engineNo));
        eng.channels[CH] = makeChannel(CH, "chan");
        ch = eng.channels[CH].get();
        ch->type = ChannelType::Hls;
        setString(&ch->url, "http://h:8080/live/x/master.m3u8?token=1");
    }

    // Parses between the opening and the closing of a profile round, as the parser only adds
    // profiles. Tests look at the list after the round is complete.
    void master(const std::string &text)
    {
        std::string path = root.file("/master.m3u8");
        vrltest::write_file(path, text);
        newProfileRound(ch);
        parseMasterPlaylist(eng, path.c_str(), ch);
        profileRoundComplete(ch);
    }

    // Without p a new profile takes slot 0, which destroys the one before and leaves older
    // pointers dangling. With p the playlist is parsed into that profile, so what earlier
    // playlists left in it is still there.
    profile *media(const std::string &text, profile *p = nullptr)
    {
        if (!p) {
            ch->profiles[0] = std::make_unique<profile>();
            p = ch->profiles[0].get();
            // Sets up by hand what a master playlist would otherwise have provided, so that the
            // media parser can be tested alone.
            p->inUse = 1;
            p->channel_id = CH;
            ch->profile_count = 1;
        }
        std::string path = root.file("/media.m3u8");
        vrltest::write_file(path, text);
        parseMediaPlaylist(eng, path.c_str(), ch, p, "http://h/live/v1/index.m3u8");
        return p;
    }

    vrltest::TempRoot root;
    // Borrowed from slot CH; it dangles after the slot is reset until SetUp() points it at the new
    // channel.
    channel *ch = nullptr;
};

// One expected profile. Its url is compared with both url and confurl of the real one.
struct Expected {
    const char *description;
    int bitrate;
    int mediatype;
    const char *url;
};

TEST_F(HlsParse, MediaPlaylistAnswersTheChunkToFetchAndFetchesNothing)
{
    std::vector<TransferRecord> transfers;
    // Collects the engine's transfers, so that the last check can prove that parsing only answers
    // what to fetch and leaves the fetching to its caller.
    eng.transfers.recorder = [&](const TransferRecord &t) { transfers.push_back(t); };
    const std::string live = "#EXTM3U\n#EXT-X-TARGETDURATION:4\n#EXT-X-MEDIA-SEQUENCE:20\n"
                             "#EXTINF:4,\na.ts\n#EXTINF:3.5,\nb.ts\n#EXTINF:4,\nc.ts\n";

    /* realtime mode walks the list itself: no choice */
    profile *p = media(live);
    // The list starts at 20 and has three segments, so the newest is 22.
    EXPECT_EQ(p->sequence, 22);

    eng.realtimeActive = 0;
    // Cleared so that the 21 expected below can only come from this parse.
    ch->chosenChunk = -1;
    std::string path = root.file("/media.m3u8");
    // Called directly because media() throws the choice away.
    std::optional<ChunkChoice> choice = parseMediaPlaylist(eng, path.c_str(), ch, p, "http://h/live/v1/index.m3u8");
    ASSERT_TRUE(choice.has_value());
    EXPECT_EQ(choice->url, "http://h/live/v1/b.ts"); /* second newest of a live list */
    EXPECT_EQ(choice->sequence, 21);
    EXPECT_FLOAT_EQ(choice->chunklength, 3.5f);
    EXPECT_FLOAT_EQ(choice->targetlength, 4.0f);
    EXPECT_EQ(ch->chosenChunk, 21);
    // In normal mode the sequence follows the chosen chunk; the same playlist gave 22 in realtime
    // mode above.
    EXPECT_EQ(p->sequence, 21);

    /* a faulty playlist chooses nothing */
    vrltest::write_file(path, "#EXTM3U\n#EXT-X-TARGETDURATION:2\n#EXTINF:9,\nlong.ts\n");
    // The only segment lasts 9 seconds against a target of 2, which is a content error, so there
    // is no choice.
    EXPECT_EQ(parseMediaPlaylist(eng, path.c_str(), ch, p, "http://h/live/v1/index.m3u8"), std::nullopt);
    EXPECT_EQ(p->fail, OTT_ERR_CONTENT);
    EXPECT_TRUE(transfers.empty());
}

TEST_F(HlsParse, MasterPlaylistAnnouncesVariantsAndRenditionsSortedByBitrate)
{
    // A description is the resolution, else the codecs, else the bitrate cut to whole kbps: 640999
    // gives "640 kbps", also where the codecs value has no closing quote. I-frame variants and
    // VIDEO renditions are not listed, even with a URI. The limit of 29 characters includes the
    // prefix: "Alt. Audio: " takes 12, which leaves 17 for the name.
    struct Case {
        const char *name;
        std::string text;
        std::vector<Expected> profiles;
    } cases[] = {
        {"resolution wins over codecs; URIs resolved three ways",
         "#EXTM3U\n"
         "#EXT-X-VERSION:3\n"
         "#EXT-X-STREAM-INF:BANDWIDTH=800000,RESOLUTION=1280x720,CODECS=\"avc1.4d401f,mp4a.40.2\"\n"
         "hi/index.m3u8\n"
         "#EXT-X-STREAM-INF:BANDWIDTH=200000,RESOLUTION=416x234\n"
         "/abs/lo.m3u8\n"
         "#EXT-X-I-FRAME-STREAM-INF:BANDWIDTH=90000,URI=\"iframe.m3u8\"\n"
         "#EXT-X-STREAM-INF:BANDWIDTH=400000,CODECS=\"avc1.4d401e\"\n"
         "http://cdn/other/mid.m3u8\n",
         {{"416x234", 200000, 5, "http://h:8080/abs/lo.m3u8"},
          {"avc1.4d401e", 400000, 5, "http://cdn/other/mid.m3u8"},
          {"1280x720", 800000, 5, "http://h:8080/live/x/hi/index.m3u8"}}},
        {"no resolution, no codecs; codecs not closed; CRLF and blank lines before the URI",
         "#EXTM3U\r\n"
         "#EXT-X-STREAM-INF:BANDWIDTH=1280000\r\n"
         "\r\n"
         "a.m3u8  \r\n"
         "#EXT-X-STREAM-INF:BANDWIDTH=640999,CODECS=\"avc1\r\n"
         "b.m3u8\r\n",
         {{"640 kbps", 640999, 5, "http://h:8080/live/x/b.m3u8"},
          {"1280 kbps", 1280000, 5, "http://h:8080/live/x/a.m3u8"}}},
        {"alternative audio and subtitles come first with bitrate 0; renditions without URI skipped",
         "#EXTM3U\n"
         "#EXT-X-MEDIA:TYPE=AUDIO,GROUP-ID=\"aud\",NAME=\"English\",URI=\"audio/en.m3u8\"\n"
         "#EXT-X-MEDIA:TYPE=AUDIO,GROUP-ID=\"aud\",NAME=\"Main\",DEFAULT=YES\n"
         "#EXT-X-MEDIA:TYPE=SUBTITLES,GROUP-ID=\"sub\",NAME=\"Deutsch\",URI=\"subs/de.m3u8\"\n"
         "#EXT-X-MEDIA:TYPE=VIDEO,GROUP-ID=\"v\",NAME=\"Angle\",URI=\"angle.m3u8\"\n"
         "#EXT-X-STREAM-INF:BANDWIDTH=500000,RESOLUTION=640x360,AUDIO=\"aud\"\n"
         "v.m3u8\n",
         {{"Alt. Audio: English", 0, 2, "http://h:8080/live/x/audio/en.m3u8"},
          {"Subtitle: Deutsch", 0, 3, "http://h:8080/live/x/subs/de.m3u8"},
          {"640x360", 500000, 5, "http://h:8080/live/x/v.m3u8"}}},
        {"long names and codecs are cut to 29 characters",
         "#EXTM3U\n"
         "#EXT-X-MEDIA:TYPE=AUDIO,NAME=\"A very long audio track name here\",URI=\"a.m3u8\"\n"
         "#EXT-X-STREAM-INF:BANDWIDTH=1,CODECS=\"avc1.640028,mp4a.40.2,ec-3,and-more\"\n"
         "v.m3u8\n",
         {{"Alt. Audio: A very long audio", 0, 2, "http://h:8080/live/x/a.m3u8"},
          {"avc1.640028,mp4a.40.2,ec-3,an", 1, 5, "http://h:8080/live/x/v.m3u8"}}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        master(c.text);
        EXPECT_EQ(ch->alarmid, 0) << ch->alarmtxt;
        // The loop indexes the expected rows and the channel's profiles together, so the counts
        // have to match first.
        ASSERT_EQ(ch->profile_count, static_cast<int>(c.profiles.size()));
        for (size_t i = 0; i < c.profiles.size(); i++) {
            const profile *p = ch->profiles[i].get();
            ASSERT_NE(p, nullptr);
            EXPECT_STREQ(p->description, c.profiles[i].description);
            EXPECT_EQ(p->bitrate, c.profiles[i].bitrate);
            EXPECT_EQ(static_cast<int>(p->mediatype), c.profiles[i].mediatype);
            EXPECT_EQ(p->url, c.profiles[i].url);
            EXPECT_EQ(p->confurl, c.profiles[i].url);
            // Numbers follow the order after sorting, not the order in the playlist.
            EXPECT_EQ(p->profilenr, static_cast<int>(i));
        }
        /* every case replaces all profiles of the one before */
        eng.channels[CH].reset();
        // The reset destroyed the channel that ch pointed to; this makes a new one and points ch
        // at it.
        SetUp();
    }
}

TEST_F(HlsParse, MasterPlaylistErrorsStopTheParseAndKeepEarlierProfiles)
{
    // One good variant. Rows that begin with it expect 1 profile kept, which shows that an error
    // does not discard what was read before it.
    const std::string one = "#EXTM3U\n#EXT-X-STREAM-INF:BANDWIDTH=100000\nok.m3u8\n";
    // The last row has a good variant after the faulty line. It still expects 1, because the parse
    // stops at the first error and does not look for the next tag.
    struct Case {
        std::string text;
        const char *error;
        int kept;
    } cases[] = {
        {"#EXTM3U\nstream.m3u8\n", "Master manifest line missing #EXT-X-STREAM-INF:", 0},
        {"#EXT-X-VERSION:3\n#EXT-X-STREAM-INF:BANDWIDTH=1\na.m3u8\n", "Master manifest missing #EXTM3U", 0},
        {one + "#EXT-X-STREAM-INF:RESOLUTION=1x1\nb.m3u8\n", "Master manifest line missing BANDWIDTH tag", 1},
        {one + "#EXT-X-STREAM-INF:BANDWIDTH=2\n\n \n", "Master manifest line missing profile playlist", 1},
        {one + "#EXT-X-MEDIA:TYPE=AUDIO,NAME=\"en\",URI=\"a.m3u8\n", "Master manifest line URI tag not closed", 1},
        {one + "#EXT-X-MEDIA:TYPE=AUDIO,URI=\"a.m3u8\"\n", "Master manifest line missing NAME tag", 1},
        {one + "#EXT-X-MEDIA:TYPE=AUDIO,URI=\"a.m3u8\",NAME=\"en\n", "Master manifest line NAME tag not closed", 1},
        {one + "second.m3u8\n#EXT-X-STREAM-INF:BANDWIDTH=2\nc.m3u8\n",
         "Master manifest line missing #EXT-X-STREAM-INF:", 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.error);
        master(c.text);
        EXPECT_EQ(ch->alarmid, 2670);
        EXPECT_STREQ(ch->alarmtxt, c.error);
        EXPECT_EQ(ch->profile_count, c.kept);
        eng.channels[CH].reset();
        SetUp();
    }
}

// A playlist file that is not there is no content error: the channel gets no alarm, and the round
// closes with no profiles.
TEST_F(HlsParse, MasterPlaylistThatCannotBeOpenedChangesNothing)
{
    newProfileRound(ch);
    parseMasterPlaylist(eng, (root.path() + "/none.m3u8").c_str(), ch);
    profileRoundComplete(ch);
    EXPECT_EQ(ch->alarmid, 0);
    EXPECT_EQ(ch->profile_count, 0);
}

// Builds a playlist without an end tag. Each segment name carries its own sequence number:
// firstSeq 1000 with six durations ends in seg1005.ts. The durations are passed as text so that a
// case controls exactly what is parsed.
std::string live(int firstSeq, const std::vector<const char *> &extinf)
{
    std::string t = "#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-TARGETDURATION:6\n";
    t += "#EXT-X-MEDIA-SEQUENCE:" + std::to_string(firstSeq) + "\n";
    for (size_t i = 0; i < extinf.size(); i++)
        t += std::string("#EXTINF:") + extinf[i] + ",\nseg" + std::to_string(firstSeq + static_cast<int>(i)) +
             ".ts\n";
    return t;
}

TEST_F(HlsParse, LivePlaylistFillsTheChunkListAndPicksTheSecondNewest)
{
    profile *p = media(live(1000, {"6.0", "6.0", "5.5", "6.0", "4.25", "6.0"}));
    EXPECT_EQ(p->fail, 0) << p->error;
    ASSERT_NE(p->chunklist, nullptr);
    EXPECT_EQ(p->chunklist->count(), 6);
    EXPECT_EQ(p->chunklist->oldest().sequence, 1000);
    EXPECT_EQ(p->chunklist->newest().sequence, 1005);
    EXPECT_EQ(p->chunklist->newest().url, "http://h/live/v1/seg1005.ts");
    // Realtime mode leaves the sequence at the newest segment, while the duration below belongs to
    // the one before it, 1004.
    EXPECT_EQ(p->sequence, 1005);
    EXPECT_FLOAT_EQ(p->chunklength, 4.25f); /* the previous segment's own duration */
    EXPECT_FLOAT_EQ(p->targetlength, 6.0f);
    EXPECT_EQ(static_cast<int>(p->streamtype), 1);
    EXPECT_EQ(encryptionValue(p->encryption), 1);
    EXPECT_EQ(p->protocolver, 3);
    EXPECT_EQ(p->chunknr, 0);
}

TEST_F(HlsParse, ChunkListKeepsTheTenNewestAndSequenceDefaultsToZero)
{
    // There is no sequence tag, so the 14 segments count from 0 to 13. The list holds ten, the
    // four oldest drop out, and 4 to 13 remain.
    std::string t = "#EXTM3U\n";
    for (int i = 0; i < 14; i++)
        t += "#EXTINF:2,\nhttp://other/s" + std::to_string(i) + ".ts\n";
    profile *p = media(t);
    EXPECT_EQ(p->chunklist->count(), 10);
    EXPECT_EQ(p->chunklist->oldest().sequence, 4);
    EXPECT_EQ(p->chunklist->newest().sequence, 13);
    EXPECT_EQ(p->chunklist->newest().url, "http://other/s13.ts");
    EXPECT_EQ(p->sequence, 13);
    /* a second parse starts from sequence 0 again, not from 13 */
    media("#EXTM3U\n#EXTINF:2,\na.ts\n#EXTINF:2,\nb.ts\n", p);
    // Two segments counted from 0 end at 1. Carrying on from the earlier 13 would give a higher
    // number here.
    EXPECT_EQ(p->sequence, 1);
    EXPECT_EQ(p->chunklist->count(), 2);
}

// The tag gives the largest 64-bit value, so the second segment steps past it. A plain signed
// increment would be undefined behaviour in C++; the expected result is the wrap to the smallest
// value.
TEST_F(HlsParse, MediaSequenceAtTheEndOfItsRangeWrapsInsteadOfOverflowing)
{
    profile *p = media("#EXTM3U\n#EXT-X-MEDIA-SEQUENCE:9223372036854775807\n#EXTINF:2,\na.ts\n#EXTINF:2,\nb.ts\n");
    EXPECT_EQ(p->fail, 0) << p->error;
    ASSERT_EQ(p->chunklist->count(), 2);
    EXPECT_EQ(p->chunklist->oldest().sequence, INT64_MAX);
    // Newest means last in the playlist, not highest in number: after the wrap the newest segment
    // has the smallest sequence there is.
    EXPECT_EQ(p->chunklist->newest().sequence, INT64_MIN);
    EXPECT_EQ(p->sequence, INT64_MIN);
}

TEST_F(HlsParse, MediaPlaylistErrorsKeepWhatWasReadBefore)
{
    struct Case {
        std::string text;
        const char *error;
        // An error that stops the parse before the first segment leaves 0 here, whereas a playlist
        // read to its end without a URL gives -1.
        int64_t sequence;
        // Segments read before the fault stay listed: in the second row a.ts is stored with
        // sequence 7 when the repeated version tag stops the parse.
        int chunks;
    } cases[] = {
        {"#EXT-X-VERSION:3\n#EXTINF:2,\na.ts\n", "Manifest does not start with #EXTM3U", 0, 0},
        {"#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-MEDIA-SEQUENCE:7\n#EXTINF:2,\na.ts\n#EXT-X-VERSION:4\nb.ts\n",
         "Manifest contains more than one #EXT-X-VERSION tag", 7, 1},
        {"#EXTM3U\n#EXTINF:2,\na.ts\n\tb.ts\n", "Line starting with whitespace is not legal in manifest", 0, 1},
        {"#EXTM3U\n#EXT-X-TARGETDURATION:4\n", "Manifest has no URLs", -1, 0},
        {"#EXTM3U\n#EXT-X-KEY:METHOD=AES-128,IV=0x1\n#EXTINF:2,\na.ts\n",
         "Manifest is missing required URI attribute for encryption key", 0, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.error);
        profile *p = media(c.text);
        EXPECT_EQ(p->fail, 2670);
        EXPECT_STREQ(p->error, c.error);
        EXPECT_EQ(p->sequence, c.sequence);
        EXPECT_EQ(p->chunklist->count(), c.chunks);
        EXPECT_EQ(static_cast<int>(p->streamtype), 0) << "an error skips the live default";
    }
}

// Durations are rounded to whole seconds before they are compared with the target, so 10.49 passes
// a target of 10 and 10.5 does not.
TEST_F(HlsParse, ChunkLongerThanTargetIsAnErrorAfterRounding)
{
    // The long chunk is the last one in the first two rows and the one before it in the other two,
    // since both positions have to be checked.
    struct Case {
        const char *before, *last;
        bool fails;
    } cases[] = {
        {"10.0", "10.6", true},  /* rounds to 11 */
        {"10.0", "10.4", false}, /* rounds to 10 */
        {"10.5", "9.0", true},   /* the one before the last, halves away from zero */
        {"10.49", "10.0", false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.before) + " " + c.last);
        std::string t = "#EXTM3U\n#EXT-X-TARGETDURATION:10\n#EXTINF:";
        t += std::string(c.before) + ",\na.ts\n#EXTINF:" + c.last + ",\nb.ts\n";
        profile *p = media(t);
        EXPECT_EQ(p->fail, c.fails ? 2670 : 0);
        EXPECT_STREQ(p->error, c.fails ? "Chunk duration longer than target duration" : "");
    }
}

TEST_F(HlsParse, KeyTagGivesEncryptionKeyUrlAndIv)
{
    // Attribute names count only outside quotes: neither the IV within "LIVE/key.bin" nor the
    // "IV=1,IV=2" inside a KEYFORMAT value is an IV attribute, while a real one is found in first
    // place too. A URI without its closing quote runs to the end of the line, and one without a
    // value resolves to the playlist's directory. Methods other than AES-128 give the value 4 and
    // neither key nor IV.
    struct Case {
        const char *key;
        int encryption;
        const char *keyurl; /* nullptr: none */
        const char *iv;
    } cases[] = {
        {"METHOD=AES-128,URI=\"keys/k1.bin\",IV=0x0123456789abcdef0123456789ABCDEF,KEYFORMAT=\"identity\"", 2,
         "http://h/live/v1/keys/k1.bin", "0x0123456789abcdef0123456789ABCDEF"},
        {"METHOD=AES-128,URI=\"https://keys.example/k?id=7\",IV=0x000000000000000000000000000000ff", 2,
         "https://keys.example/k?id=7", "0x000000000000000000000000000000ff"},
        {"METHOD=AES-128,URI=\"/k.key\"", 2, "http://h/k.key", nullptr},
        /* "IV" inside a quoted value is no IV attribute */
        {"METHOD=AES-128,URI=\"LIVE/key.bin\"", 2, "http://h/live/v1/LIVE/key.bin", nullptr},
        {"METHOD=AES-128,URI=\"LIVE/key.bin\",IV=0x00000000000000000000000000000abc", 2,
         "http://h/live/v1/LIVE/key.bin", "0x00000000000000000000000000000abc"},
        {"METHOD=AES-128,KEYFORMAT=\"IV=1,IV=2\",URI=\"k.bin\",KEYFORMATVERSIONS=\"1\"", 2,
         "http://h/live/v1/k.bin", nullptr},
        {"IV=0x0000000000000000000000000000000f,METHOD=AES-128,URI=\"k.bin\"", 2, "http://h/live/v1/k.bin",
         "0x0000000000000000000000000000000f"},
        {"METHOD=AES-128,URI=\"unterminated.key", 2, "http://h/live/v1/unterminated.key", nullptr},
        {"METHOD=AES-128,URI", 2, "http://h/live/v1/", nullptr},
        {"METHOD=NONE", 4, nullptr, nullptr},
        {"METHOD=SAMPLE-AES,URI=\"skd://x\"", 4, nullptr, nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.key);
        profile *p = media(std::string("#EXTM3U\n#EXT-X-KEY:") + c.key + "\n#EXTINF:2,\na.ts\n");
        EXPECT_EQ(p->fail, 0) << p->error;
        EXPECT_EQ(encryptionValue(p->encryption), c.encryption);
        // The number 2 also stands for DRM, so the enum itself is checked as well.
        if (c.encryption == 2) {
            EXPECT_EQ(p->encryption, Encryption::Aes128) << "the one method post-processing decrypts";
        }
        // No key url is an empty string, but no IV is an unset optional, so the two checks differ.
        if (c.keyurl)
            EXPECT_EQ(p->keyurl, c.keyurl);
        else
            EXPECT_EQ(p->keyurl, "");
        if (c.iv)
            EXPECT_EQ(p->iv, c.iv);
        else
            EXPECT_EQ(p->iv, std::nullopt);
        ASSERT_EQ(p->chunklist->count(), 1) << "the key tag is no segment";
        EXPECT_EQ(p->chunklist->newest().url, "http://h/live/v1/a.ts");
        ch->profiles[0] = nullptr;
    }
}

// The same profile is parsed again, as happens from round to round. An IV left over from the
// earlier key would have the segment decrypted with the wrong vector.
TEST_F(HlsParse, KeyWithoutIvDropsTheIvOfAnEarlierKey)
{
    const std::string withIv = "#EXTM3U\n#EXT-X-KEY:METHOD=AES-128,URI=\"k.bin\",IV=0x000000000000000000000000000000aa\n"
                               "#EXTINF:2,\na.ts\n";
    const std::string withoutIv = "#EXTM3U\n#EXT-X-KEY:METHOD=AES-128,URI=\"k.bin\"\n#EXTINF:2,\na.ts\n";
    profile *p = media(withIv);
    // Makes sure that there is an IV to drop; without it the next check would prove nothing.
    ASSERT_EQ(p->iv, "0x000000000000000000000000000000aa");
    media(withoutIv, p);
    EXPECT_EQ(p->iv, std::nullopt);
    /* Within one playlist the last key before the segments counts. */
    media("#EXTM3U\n#EXT-X-KEY:METHOD=AES-128,URI=\"k.bin\",IV=0x000000000000000000000000000000aa\n"
          "#EXT-X-KEY:METHOD=AES-128,URI=\"k2.bin\"\n#EXTINF:2,\na.ts\n",
          p);
    EXPECT_EQ(p->iv, std::nullopt);
    EXPECT_EQ(p->keyurl, "http://h/live/v1/k2.bin");
}

TEST_F(HlsParse, ByteRangeOfTheLastSegmentBecomesTheRange)
{
    // The first range covers bytes 0 to 999. The second names no offset and so continues at 1000,
    // which makes its last byte 1000 + 500 - 1 = 1499.
    profile *p = media("#EXTM3U\n#EXTINF:2,\n#EXT-X-BYTERANGE:1000@0\nall.ts\n"
                       "#EXTINF:2,\n#EXT-X-BYTERANGE:500\nall.ts\n");
    EXPECT_STREQ(p->range, "1000-1499");
    // The last segment has no byte range here, so the one before it still counts: 4000 + 300 - 1 =
    // 4299.
    p = media("#EXTM3U\n#EXTINF:2,\n#EXT-X-BYTERANGE:300@4000\nall.ts\n#EXTINF:2,\nall.ts\n", p);
    EXPECT_STREQ(p->range, "4000-4299");
    /* without any byte range the range stays as it was */
    p = media("#EXTM3U\n#EXTINF:2,\na.ts\n", p);
    EXPECT_STREQ(p->range, "4000-4299");
    /* offsets past 2 GB, given and accumulated */
    p = media("#EXTM3U\n#EXTINF:2,\n#EXT-X-BYTERANGE:1000@3000000000\nbig.ts\n", p);
    EXPECT_STREQ(p->range, "3000000000-3000000999");
    p = media("#EXTM3U\n#EXTINF:2,\n#EXT-X-BYTERANGE:2000000000@2000000000\nbig.ts\n"
              "#EXTINF:2,\n#EXT-X-BYTERANGE:10\nbig.ts\n", p);
    // The first range ends where the second starts, at 2000000000 + 2000000000. That sum does not
    // fit 32 bits, so offsets need 64.
    EXPECT_STREQ(p->range, "4000000000-4000000009");
    /* sums past the largest offset stop there instead of wrapping */
    p = media("#EXTM3U\n#EXTINF:2,\n#EXT-X-BYTERANGE:9223372036854775807@9223372036854775807\nbig.ts\n"
              "#EXTINF:2,\n#EXT-X-BYTERANGE:9\nbig.ts\n", p);
    // Offset plus length is held at the largest 64-bit value, and the second range starts there.
    // Only the start is checked; rfind() with position 0 tests for a prefix.
    EXPECT_EQ(std::string(p->range).rfind("9223372036854775807-", 0), 0u) << p->range;
}

TEST_F(HlsParse, StreamTypeFromPlaylistTypeAndEndList)
{
    // A playlist counts as live (1) unless it says otherwise. Only the type VOD or an end tag
    // gives 2; the type EVENT and an unknown type stay live.
    struct Case {
        const char *tags;
        int streamtype;
    } cases[] = {
        {"", 1},
        {"#EXT-X-PLAYLIST-TYPE:EVENT\n", 1},
        {"#EXT-X-PLAYLIST-TYPE:VOD\n", 2},
        {"#EXT-X-PLAYLIST-TYPE:SOMETHING\n", 1},
        {"#EXT-X-ENDLIST\n", 2},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.tags);
        // The tags stand before the segments, so the end tag takes effect even when it is not the
        // last line.
        profile *p = media(std::string("#EXTM3U\n") + c.tags + "#EXTINF:2,\na.ts\n#EXTINF:2,\nb.ts\n");
        EXPECT_EQ(static_cast<int>(p->streamtype), c.streamtype);
        ch->profiles[0] = nullptr;
    }
}

TEST_F(HlsParse, CommentsUnknownTagsEmptyLinesAndLineEndsAreSkipped)
{
    // Mixes both kinds of line ends. A carriage return left on a line would show at the end of the
    // segment URLs checked below. The title after the comma must not disturb the duration 3.5.
    profile *p = media("#EXTM3U\r\n# a comment\n#EXT-X-PROGRAM-DATE-TIME:2020-01-01T00:00:00Z\n\n"
                       "#EXTINF:3.5,title\nseg-a.ts\r\n#EXTINF:2.5,\nseg-b.ts\r\n");
    EXPECT_EQ(p->fail, 0) << p->error;
    ASSERT_EQ(p->chunklist->count(), 2);
    EXPECT_EQ(p->chunklist->oldest().url, "http://h/live/v1/seg-a.ts");
    EXPECT_EQ(p->chunklist->newest().url, "http://h/live/v1/seg-b.ts");
    EXPECT_FLOAT_EQ(p->chunklength, 3.5f);
}

// The profile is kept over the rounds because its chunknr remembers the place in the list.
TEST_F(HlsParse, VodPlaylistIsWalkedOneSegmentPerRound)
{
    const std::string vod = "#EXTM3U\n#EXT-X-TARGETDURATION:4\n#EXTINF:1.0,\ns1.ts\n#EXTINF:2.0,\ns2.ts\n"
                            "#EXTINF:3.0,\ns3.ts\n#EXT-X-ENDLIST\n";
    // The first round reads the whole list and ends at the newest segment, chunknr 0. Each later
    // round moves one on and lists segments only up to that one: chunknr 1 gives s1.ts with
    // duration 1.0 and sequence 0. After chunknr 3, the last of three segments, it goes back to 0
    // and the walk starts again.
    struct Round {
        int chunknr;
        float chunklength;
        int64_t newest;
    } rounds[] = {{0, 3.0f, 2}, {1, 1.0f, 0}, {2, 2.0f, 1}, {3, 3.0f, 2}, {0, 3.0f, 2}, {1, 1.0f, 0}};
    profile *p = nullptr;
    int n = 0;
    for (const Round &r : rounds) {
        SCOPED_TRACE("round " + std::to_string(n++));
        // In the first round p is null, so media() makes the profile; after that the same one
        // comes back.
        p = media(vod, p);
        EXPECT_EQ(static_cast<int>(p->streamtype), 2);
        EXPECT_EQ(p->chunknr, r.chunknr);
        EXPECT_FLOAT_EQ(p->chunklength, r.chunklength);
        EXPECT_EQ(p->chunklist->newest().sequence, r.newest);
        EXPECT_EQ(p->sequence, r.newest);
    }
}

/* A whole round of the HLS handler against an origin, as the round loop
 * runs it after the channel list was taken up. */
class HlsRound : public testing::Test {
protected:
    Engine eng;

    // The routes form one channel: a master playlist with a single variant, a live media playlist
    // with sequences 10 to 12, and the three segments. The segment body "segment" is 7 bytes long,
    // which a test compares with the profile's size.
    void SetUp() override
    {
        eng.engineNo = 1;
        vrltest::make_dirs(vrl_pathf(PATH_OTT_STATE_FMT, eng.engineNo));
        origin.route("/live/master.m3u8", R"({"body": "#EXTM3U\n#EXT-X-STREAM-INF:BANDWIDTH=500000\nv/index.m3u8\n"})");
        origin.route("/live/v/index.m3u8",
                     R"({"body": "#EXTM3U\n#EXT-X-TARGETDURATION:2\n#EXT-X-MEDIA-SEQUENCE:10\n#EXTINF:2,\ns10.ts\n)"
                     R"(#EXTINF:2,\ns11.ts\n#EXTINF:2,\ns12.ts\n"})");
        for (const char *s : {"/live/v/s10.ts", "/live/v/s11.ts", "/live/v/s12.ts"})
            origin.route(s, R"({"body": "segment"})");
    }

    // i runs from 0 to 2 and stands for sequence 10 + i, so segment(1) is the second newest.
    static std::string segment(int i) { return "/live/v/s1" + std::to_string(i) + ".ts"; }

    vrltest::TempRoot root;
    vrltest::ScriptedOrigin origin;
};

TEST_F(HlsRound, OnlyModeOneIsRealtimeAndEveryOtherValueFetchesAsNormalMode)
{
    struct Case {
        const char *mode;
        bool realtime;
    } cases[] = {{"0", false}, {"1", true}, {"2", false}, {"-1", false}, {"7", false}};
    std::string thumbs = vrl_pathf(PATH_OTT_CH_THUMBS_FMT, eng.engineNo, 0);
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string("mode ") + c.mode);
        ASSERT_TRUE(writeChannelList({{{"mode", c.mode}}, {channelAttrs(0, "hls", {{"address", origin.url("/live/master.m3u8")}})}}));
        vrltest::captureStdout();
        vrltest::captureStderr();
        ASSERT_EQ(reloadChannelList(eng), 1);
        ASSERT_NE(eng.channelAt(0), nullptr);
        ASSERT_EQ(eng.channelAt(0)->type, ChannelType::Hls);
        // The realtime case comes right after a normal one. Without this its check for a missing
        // document would find the one written before.
        vrltest::remove_tree(thumbs);
        int before[3], after[3];
        // The origin counts over all cases, so only the difference across the round says what this
        // round fetched.
        for (int i = 0; i < 3; i++)
            before[i] = origin.count(segment(i));
        // One round fetches master playlist, media playlist and segment; the output is captured
        // around it and thrown away.
        EXPECT_EQ(processHlsChannel(eng, eng.channelAt(0)), HandlerResult::Continue);
        vrltest::capturedStdout();
        vrltest::capturedStderr();
        for (int i = 0; i < 3; i++)
            after[i] = origin.count(segment(i));
        profile *p = eng.channelAt(0)->profiles[0].get();
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(p->fail, 0) << p->error;
        /* Both modes take the second newest chunk in a channel's first round. */
        EXPECT_EQ(after[0] - before[0], 0);
        EXPECT_EQ(after[1] - before[1], 1);
        EXPECT_EQ(after[2] - before[2], 0);
        EXPECT_EQ(p->sequence, 11);
        EXPECT_EQ(p->size, 7);
        /* Normal mode writes the thumbs document every round; realtime only with thumb. */
        EXPECT_EQ(vrltest::file_exists(thumbs), !c.realtime);
        // Removes the channel so that the next case has a first round again; the checks on the
        // second newest chunk rely on that.
        eng.channels[0].reset();
    }
}

/* The channel list changes while the handler's round fetches the master
 * playlist. The handler stops before its first profile and leaves its
 * record in the table, whole (a sanitizer build would see a use after
 * free); only the take-up that follows shows the new list. */
TEST_F(HlsRound, ReloadInTheMiddleOfARoundKeepsTheRecordUntilTheHandlerReturns)
{
    const std::string master = origin.url("/live/master.m3u8");
    const ChannelList before = {{}, {channelAttrs(0, "hls", {{"address", master}}), channelAttrs(1, "other")}};
    struct Case {
        const char *what;
        // When true the list file is deleted instead of rewritten, and the list in after is not
        // used.
        bool vanish;
        ChannelList after;
        bool kept;             /* slot 0 holds a channel afterwards */
        const char *keptName;
    } cases[] = {
        {"channel removed", false, {{}, {channelAttrs(1, "other")}}, false, nullptr},
        {"channel renamed", false, {{}, {channelAttrs(0, "renamed", {{"address", master}}), channelAttrs(1, "other")}},
         true, "renamed"},
        {"list vanished", true, {}, false, nullptr},
    };
    set_report_level(0);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(writeChannelList(before));
        vrltest::captureStderr();
        ASSERT_EQ(reloadChannelList(eng), 1);
        channel *ch = eng.channelAt(0);
        ASSERT_NE(ch, nullptr);
        // Copied now, because ch may not be used any more once the list was taken up again below.
        const int generation = ch->generation;

        std::vector<std::string> urls;
        int masterFetches = 0;
        // Runs during the round, on each transfer, so the list file changes while the handler is
        // still at work on the old channel.
        eng.transfers.recorder = [&](const TransferRecord &t) {
            urls.push_back(t.url);
            /* the first is the type detection, the second the round's own */
            if (t.url == master && ++masterFetches == 2) {
                if (c.vanish)
                    std::remove(vrl_path(PATH_CHANNEL_LIST).c_str());
                else
                    writeChannelList(c.after);
            }
        };
        EXPECT_EQ(processChannel(eng, ch), HandlerResult::ListReloaded);
        EXPECT_EQ(masterFetches, 2);
        // The slot still holds the very same record under its old name, with the profile that the
        // master playlist had just given.
        EXPECT_EQ(eng.channelAt(0), ch);
        EXPECT_STREQ(ch->name, "hls");
        ASSERT_NE(ch->profiles[0], nullptr);
        EXPECT_EQ(ch->profiles[0]->url, origin.url("/live/v/index.m3u8"));
        EXPECT_NE(eng.channelAt(1), nullptr);

        /* the round loop's take-up, right after the handler returned */
        ASSERT_EQ(reloadChannelList(eng), 1);
        // The recorder refers to locals of this loop pass, so it has to go before they do. It
        // stays in place for the take-up above because the new type detection is counted too.
        eng.transfers.recorder = nullptr;
        vrltest::capturedStderr();

        /* no profile step after the change: no media playlist, no segment */
        for (const std::string &u : urls)
            EXPECT_EQ(u.find("/live/v/"), std::string::npos) << u;
        EXPECT_EQ(masterFetches, c.keptName ? 3 : 2); /* a renamed channel is detected anew */
        channel *now = eng.channelAt(0);
        ASSERT_EQ(now != nullptr, c.kept);
        if (now) {
            EXPECT_STREQ(now->name, c.keptName);
            // A renamed channel is a new record: its generation is one higher, and its profiles
            // are empty until its next round.
            EXPECT_EQ(now->generation, generation + 1);
            EXPECT_EQ(now->profiles[0], nullptr);
        }
        // Channel 1 is in both lists, so it is lost only when the whole list is gone.
        EXPECT_EQ(eng.channelAt(1) != nullptr, !c.vanish);
        // The status file goes together with the channel: it is expected only where slot 0 is
        // still filled.
        EXPECT_EQ(vrltest::file_exists(vrl_pathf(PATH_OTT_STATUS_FMT, eng.engineNo, 0)), c.kept);
        // Clears the table, so that the next case takes up its first list from nothing.
        for (auto &slot : eng.channels)
            slot.reset();
    }
}

} // namespace

/* A channel address that names a media playlist is a channel of one
 * profile, the playlist itself; a master playlist with a bare URI line stays
 * the master error it is. */
TEST_F(HlsRound, MediaPlaylistAtTheChannelAddressIsAChannelOfOneProfile)
{
    origin.route("/live/bare.m3u8", R"({"body": "#EXTM3U\nv/index.m3u8\n"})");
    struct Case {
        const char *path;
        const char *conformance; /* channel list attribute, or none */
        int alarmid;
        int profiles;
        // Whether a conformance document is expected. The attribute "false" suppresses it; a
        // master playlist error does not.
        bool document;
    } cases[] = {
        {"/live/v/index.m3u8", nullptr, 0, 1, true},
        {"/live/v/index.m3u8", "false", 0, 1, false},
        {"/live/bare.m3u8", nullptr, OTT_ERR_CONTENT, 0, true},
    };
    const std::string document = vrl_pathf(PATH_OTT_ANALYSIS_FMT, eng.engineNo, 0, "conformance");
    set_report_level(0);
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.path) + (c.conformance ? " conformance=false" : ""));
        Attributes more = {{"address", origin.url(c.path)}};
        if (c.conformance)
            more.push_back({"conformance", c.conformance});
        ASSERT_TRUE(writeChannelList({{}, {channelAttrs(0, "single", more)}}));
        ASSERT_EQ(reloadChannelList(eng), 1);
        channel *ch = eng.channelAt(0);
        ASSERT_NE(ch, nullptr);
        // All cases share one origin, so earlier fetches have to be subtracted.
        const int before = origin.count(segment(1));
        // The second round shows that the channel keeps its single profile and fetches again,
        // although the playlist has not moved on.
        for (int round = 0; round < 2; round++)
            EXPECT_EQ(processHlsChannel(eng, ch), HandlerResult::Continue);
        EXPECT_EQ(ch->alarmid, c.alarmid) << ch->alarmtxt;
        ASSERT_EQ(ch->profile_count, c.profiles);
        EXPECT_EQ(vrltest::file_exists(document), c.document);
        if (c.profiles == 1) {
            const profile *p = ch->profiles[0].get();
            EXPECT_EQ(p->url, origin.url(c.path));
            EXPECT_STREQ(p->description, "Media playlist");
            EXPECT_EQ(p->mediatype, MediaType::Variant);
            EXPECT_EQ(p->fail, 0) << p->error;
            EXPECT_EQ(p->sequence, 11);
            EXPECT_EQ(p->streamtype, StreamType::Live);
            EXPECT_GT(p->manifestsize, 0);
            EXPECT_EQ(origin.count(segment(1)) - before, 2) << "the second newest segment, once per round";
        }
        if (c.document) {
            std::string error;
            std::optional<analysis::Document> doc = analysis::read(document, &error);
            ASSERT_TRUE(doc.has_value()) << error;
            EXPECT_EQ(doc->profiles.size(), static_cast<size_t>(c.profiles));
            // For the bare master playlist the document lists no profiles, so this loop has
            // nothing to check there.
            for (const analysis::Profile &p : doc->profiles)
                EXPECT_FALSE(p.anyAlarm()) << vrltest::read_file(document);
        }
        eng.channels[0].reset();
    }
}

/* A playlist that fails to arrive is the transfer's error on the profile,
 * never a conformance fault, and the next good read is judged against the
 * last good one. */
TEST_F(HlsRound, FailedPlaylistTransferIsNoConformanceFault)
{
    // Builds the origin's JSON answer, in which \\n is a backslash and an n that JSON turns into a
    // line end. The names reuse the three existing segment routes: starting at 10, the remainders
    // 1, 2 and 0 give s11.ts, s12.ts and s10.ts.
    auto playlist = [](int first) {
        std::string t = "#EXTM3U\\n#EXT-X-TARGETDURATION:2\\n#EXT-X-MEDIA-SEQUENCE:" + std::to_string(first) + "\\n";
        for (int s = first; s < first + 3; s++)
            t += "#EXTINF:2,\\ns1" + std::to_string(s % 3) + ".ts\\n";
        return R"({"body": ")" + t + "\"}";
    };
    // One answer per round: sequence 10, a 404, sequence 11, sequence 0.
    origin.route("/live/v/index.m3u8", "{\"sequence\": [" + playlist(10) + R"(, {"status": 404}, )" + playlist(11) +
                                           ", " + playlist(0) + "]}");
    ASSERT_TRUE(writeChannelList({{}, {channelAttrs(0, "hls", {{"address", origin.url("/live/master.m3u8")}})}}));
    set_report_level(0);
    ASSERT_EQ(reloadChannelList(eng), 1);
    channel *ch = eng.channelAt(0);
    ASSERT_NE(ch, nullptr);
    const std::string document = vrl_pathf(PATH_OTT_ANALYSIS_FMT, eng.engineNo, 0, "conformance");
    // The third round goes from 10 to 11 across the failed one, which is a step forward and raises
    // nothing. The fourth falls from 11 to 0, which is the backwards alarm.
    struct Round {
        const char *error;    /* the profile's error in the document */
        const char *alarmed;  /* the one rule in alarm, or none */
    } rounds[] = {
        {"", nullptr},
        {"404 Client error", nullptr},
        {"", nullptr},
        {"", "hls-sequence-backwards"},
    };
    for (const Round &r : rounds) {
        SCOPED_TRACE(std::string("round with error '") + r.error + "'");
        ASSERT_EQ(processHlsChannel(eng, ch), HandlerResult::Continue);
        std::string error;
        std::optional<analysis::Document> doc = analysis::read(document, &error);
        ASSERT_TRUE(doc.has_value()) << error;
        const analysis::Profile *p = doc->findProfile(0);
        ASSERT_NE(p, nullptr);
        // Only the start is compared, so the text in the document may go on after the status.
        EXPECT_EQ(p->error.substr(0, std::strlen(r.error)), r.error) << p->error;
        std::vector<std::string> alarmed;
        for (const analysis::Check &c : p->checks)
            if (c.alarm)
                alarmed.push_back(c.name);
        // The whole list of alarmed rules is compared, so an alarm from a further rule fails the
        // round too.
        EXPECT_EQ(alarmed, r.alarmed ? std::vector<std::string>{r.alarmed} : std::vector<std::string>{});
    }
}
