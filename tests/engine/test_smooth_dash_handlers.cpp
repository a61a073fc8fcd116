/* The Smooth Streaming and DASH handlers (and, where a case is shared, the
 * HLS handler) in process: one channel taken up
 * from a channel list, its manifest and chunks served by nginx. */
#include "capture.h"
#include "channel_list.h"
#include "engine_fixture.h"

#include "channels.h"
#include "engine.h"
#include "origin.h"
#include "dash.h"
#include "handlers.h"
#include "nginx.h"
#include "smooth.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

using namespace livemon;

namespace {

// Number of the channel under test. It is both the slot in the engine's table and a part of the
// names of its work files.
constexpr int ID = 6;

// The video chunks start at 1000, 3000 and 5000 and the audio chunks at 0 and 2000, so the second
// newest are 3000 and 0. These numbers appear in the chunk paths that the test serves.
const char *const SMOOTH_LIVE =
    "<SmoothStreamingMedia IsLive=\"TRUE\" TimeScale=\"1000\">"
    "<StreamIndex Type=\"video\" Url=\"Q({bitrate})/F(video={start time})\"><QualityLevel Bitrate=\"300\" FourCC=\"H264\"/>"
    "<c t=\"1000\" d=\"2000\"/><c d=\"2000\"/><c d=\"2000\"/></StreamIndex>"
    "<StreamIndex Type=\"audio\" Url=\"Q({bitrate})/F(audio={start time})\"><QualityLevel Bitrate=\"64\"/>"
    "<c t=\"0\" d=\"2000\"/><c d=\"2000\"/></StreamIndex></SmoothStreamingMedia>";

// The first Representation lists whole files, the second two byte ranges of one file. The second
// has the lower bandwidth and so ends up in slot 0, ahead of the one listed before it.
const char *const DASH_STATIC =
    "<MPD profiles=\"p\" minBufferTime=\"PT2S\" mediaPresentationDuration=\"PT4S\"><Period>"
    "<AdaptationSet mimeType=\"video/mp4\" codecs=\"avc1\">"
    "<Representation id=\"v\" bandwidth=\"300\"><SegmentList duration=\"2\">"
    "<SegmentURL media=\"v1.m4s\"/><SegmentURL media=\"v2.m4s\"/></SegmentList></Representation></AdaptationSet>"
    "<AdaptationSet mimeType=\"video/mp4\" codecs=\"avc1\"><Representation id=\"r\" bandwidth=\"100\"><BaseURL>one.mp4</BaseURL><SegmentList duration=\"2\">"
    "<SegmentURL mediaRange=\"2-5\" indexRange=\"2-3\"/><SegmentURL mediaRange=\"6-9\" indexRange=\"6-7\"/>"
    "</SegmentList></Representation></AdaptationSet></Period></MPD>";

// Runs handlers against a real web server: a test puts files under www, lets the engine take up a
// channel that points at them, then calls a handler directly and looks at the fetched addresses
// and the channel record.
class XmlHandlers : public EngineTest {
protected:
    // Declared before nginx, because members are destroyed in reverse order: the server goes
    // first, while its document root still exists.
    vrltest::TempDir www;
    std::unique_ptr<vrltest::Nginx> nginx;

    void SetUp() override
    {
        EngineTest::SetUp();
        nginx = std::make_unique<vrltest::Nginx>(www.path());
    }

    // Writing to a path again replaces what the server hands out, so a test can change a manifest
    // between rounds.
    void serve(const std::string &path, const std::string &body) { vrltest::write_file(www.path() + path, body); }

    /* The channel as the channel list takes it up (type detected). */
    channel *takeUp(const std::string &path, const std::string &name = "chan")
    {
        // The manifest has to be served before this point, since the channel's type is detected
        // during the take-up.
        EXPECT_TRUE(writeChannelList({{{"sleep", "2"}}, {channelAttrs(ID, name, {{"address", nginx->url(path)}})}}));
        EXPECT_EQ(reloadChannelList(eng), 1);
        // Null if the list was not taken up, so callers check it before they use the record.
        return eng.channelAt(ID);
    }

    /* Runs the handler; its result, the chunk URLs it fetched into *fetched. */
    HandlerResult run(HandlerResult (*handler)(Engine &, channel *), channel *ch, std::vector<std::string> *fetched)
    {
        // The fetched addresses are read from what the handler prints, so the report level has to
        // be set before the call.
        set_report_level(2);
        vrltest::captureStdout();
        HandlerResult result = handler(eng, ch);
        std::string out = vrltest::capturedStdout();
        *fetched = fetchedChunks(out);
        return result;
    }
};

// Goes through the whole path, from type detection over the parse to the chunk transfers.
TEST_F(XmlHandlers, SmoothLiveFetchesTheSecondNewestChunkOfEveryStream)
{
    serve("/ss/Manifest", SMOOTH_LIVE);
    // Only the two expected chunks exist on the server; any other choice would fail its transfer.
    serve("/ss/Q(300)/F(video=3000)", std::string(1000, 'v'));
    serve("/ss/Q(64)/F(audio=0)", std::string(100, 'a'));
    channel *ch = takeUp("/ss/Manifest");
    ASSERT_NE(ch, nullptr);
    ASSERT_EQ(ch->type, ChannelType::Smooth);
    std::vector<std::string> fetched;
    ASSERT_EQ(run(processSmoothChannel, ch, &fetched), HandlerResult::Continue);
    EXPECT_EQ(ch->alarmid, 0) << ch->alarmtxt;
    // Chunks are fetched in slot order, lowest bit rate first, so audio comes before video
    // although the manifest lists it last.
    EXPECT_EQ(fetched, (std::vector<std::string>{nginx->url("/ss/Q(64)/F(audio=0)"), nginx->url("/ss/Q(300)/F(video=3000)")}));
    ASSERT_EQ(ch->profile_count, 2);
    // The two bodies differ in length, so a chunk stored in the wrong slot would show.
    EXPECT_EQ(ch->profiles[0]->size, 100);
    EXPECT_EQ(ch->profiles[1]->size, 1000);
    EXPECT_EQ(ch->profiles[1]->fail, 0) << ch->profiles[1]->error;
    EXPECT_EQ(ch->manifestSize, static_cast<int>(std::string(SMOOTH_LIVE).size()));
}

// Both lists have two segments, so the third round is back at the first one.
TEST_F(XmlHandlers, DashStaticListsAreWalkedWithRanges)
{
    serve("/d/show.mpd", DASH_STATIC);
    serve("/d/v1.m4s", std::string(300, '1'));
    serve("/d/v2.m4s", std::string(200, '2'));
    serve("/d/one.mp4", "0123456789");
    channel *ch = takeUp("/d/show.mpd");
    ASSERT_NE(ch, nullptr);
    ASSERT_EQ(ch->type, ChannelType::Dash);
    const struct {
        const char *video;
        int videoSize;
        // Expected for slot 0, whose address is the same file in each round; only the range moves
        // on.
        const char *range;
    } rounds[] = {{"/d/v1.m4s", 300, "2-5"}, {"/d/v2.m4s", 200, "6-9"}, {"/d/v1.m4s", 300, "2-5"}};
    // The same record is used for all rounds without a new take-up, because the position in the
    // list is kept in it.
    for (const auto &r : rounds) {
        std::vector<std::string> fetched;
        ASSERT_EQ(run(processDashChannel, ch, &fetched), HandlerResult::Continue);
        EXPECT_EQ(ch->alarmid, 0) << ch->alarmtxt;
        ASSERT_EQ(ch->profile_count, 2);
        EXPECT_EQ(fetched, (std::vector<std::string>{nginx->url("/d/one.mp4"), nginx->url(r.video)}));
        EXPECT_STREQ(ch->profiles[0]->range, r.range);
        // Both ends of a range count: 2-5 is 5 - 2 + 1 = 4 bytes out of the 10 in the file.
        EXPECT_EQ(ch->profiles[0]->size, 4) << "a range, not the whole file";
        EXPECT_EQ(ch->profiles[1]->size, r.videoSize);
    }
}

// A list may mix segments with and without mediaRange. The range belongs to one segment and must
// not carry over to the next.
TEST_F(XmlHandlers, DashSegmentWithoutRangeIsFetchedWhole)
{
    serve("/d/mixed.mpd", "<MPD profiles=\"p\" minBufferTime=\"PT2S\" mediaPresentationDuration=\"PT6S\"><Period>"
                          "<AdaptationSet mimeType=\"video/mp4\" codecs=\"avc1\"><Representation id=\"v\" "
                          "bandwidth=\"300\"><SegmentList duration=\"2\"><SegmentURL media=\"s1.m4s\" mediaRange=\"0-3\"/>"
                          "<SegmentURL media=\"s2.m4s\"/><SegmentURL media=\"s1.m4s\" mediaRange=\"2-9\"/>"
                          "</SegmentList></Representation></AdaptationSet></Period></MPD>");
    serve("/d/s1.m4s", "0123456789");
    serve("/d/s2.m4s", std::string(200, '2'));
    channel *ch = takeUp("/d/mixed.mpd");
    ASSERT_NE(ch, nullptr);
    ASSERT_EQ(ch->type, ChannelType::Dash);
    // Three segments, then the first again. With 0-3 left over from round 1, the second segment
    // would give 4 bytes instead of 200; the third gives 9 - 2 + 1 = 8.
    const struct {
        const char *segment;
        const char *range;
        int size;
    } rounds[] = {{"/d/s1.m4s", "0-3", 4}, {"/d/s2.m4s", "", 200}, {"/d/s1.m4s", "2-9", 8}, {"/d/s1.m4s", "0-3", 4}};
    for (const auto &r : rounds) {
        // The file name alone would not tell the rounds apart, as s1.m4s is used in three of them.
        SCOPED_TRACE(r.segment + std::string(" ") + r.range);
        std::vector<std::string> fetched;
        ASSERT_EQ(run(processDashChannel, ch, &fetched), HandlerResult::Continue);
        ASSERT_EQ(ch->profile_count, 1);
        EXPECT_EQ(fetched, (std::vector<std::string>{nginx->url(r.segment)}));
        // An empty string stands for a transfer without a range.
        EXPECT_STREQ(ch->profiles[0]->range, r.range);
        EXPECT_EQ(ch->profiles[0]->size, r.size);
        EXPECT_EQ(ch->profiles[0]->fail, 0) << ch->profiles[0]->error;
    }
}

TEST_F(XmlHandlers, FailedManifestTransfer)
{
    /* The round goes on with the next channel: a failed transfer is this
     * channel's trouble, not a changed channel list. */
    HandlerResult (*const handlers[])(Engine &, channel *) = {processSmoothChannel, processDashChannel};
    // Present at first, so that the take-up below succeeds.
    serve("/gone.xml", "<MPD/>");
    int n = 0;
    for (auto handler : handlers) {
        SCOPED_TRACE(n);
        // Each handler gets a channel of a new name, and so a record without the alarm of the
        // handler before it.
        channel *ch = takeUp("/gone.xml", "chan" + std::to_string(n++));
        ASSERT_NE(ch, nullptr);
        // Removed between take-up and handler, so it is the handler's own transfer that fails. The
        // detected type doesn't matter here: the handler is called directly and gets no document
        // to parse.
        std::remove((www.path() + "/gone.xml").c_str());
        std::vector<std::string> fetched;
        EXPECT_EQ(run(handler, ch, &fetched), HandlerResult::Continue);
        EXPECT_EQ(ch->alarmid, OTT_ERR_CLIENT);
        EXPECT_TRUE(fetched.empty());
        // Put back for the take-up of the next handler.
        serve("/gone.xml", "<MPD/>");
    }
}

TEST_F(XmlHandlers, HandlerStopsAtAChangedListAndLeavesTheTableToTheRoundLoop)
{
    /* The list changes while the handler fetches its manifest. The check
     * before the first profile ends the handler, which fetches nothing more
     * and leaves the table and the state directory alone (a take-up under a
     * handler could free its record); the take-up that follows shows the
     * change. */
    serve("/ss/Manifest", SMOOTH_LIVE);
    // Each handler gets a manifest that yields at least one profile; without one it would not
    // reach the check before the first profile.
    serve("/d/show.mpd", DASH_STATIC);
    serve("/h/master.m3u8", "#EXTM3U\n#EXT-X-STREAM-INF:BANDWIDTH=300000\nv.m3u8\n");
    serve("/h/v.m3u8", "#EXTM3U\n#EXT-X-TARGETDURATION:2\n#EXTINF:2,\na.ts\n#EXTINF:2,\nb.ts\n");
    serve("/f/manifest.f4m", "<?xml version=\"1.0\"?>\n<manifest xmlns=\"http://ns.adobe.com/f4m/1.0\">"
                             "<media bitrate=\"1\" url=\"s\"/></manifest>\n");
    // One manifest path for each of the four handlers, run against each of the three changes
    // below, which makes twelve combinations.
    const struct {
        const char *path;
        HandlerResult (*handler)(Engine &, channel *);
    } handlers[] = {{"/ss/Manifest", processSmoothChannel},
                    {"/d/show.mpd", processDashChannel},
                    {"/h/master.m3u8", processHlsChannel},
                    {"/f/manifest.f4m", processHdsChannel}};
    enum class Change { Vanished, Renamed, Added };
    const struct {
        const char *what;
        Change change;
    } changes[] = {{"list vanished", Change::Vanished}, {"channel renamed", Change::Renamed},
                   {"other channel added", Change::Added}};
    // Work file in which the engine keeps the channel's manifest. It must outlive the handler and
    // go only when the channel is dropped.
    const std::string manifestFile = vrl_pathf(PATH_OTT_CH_HTTP_FMT, eng.engineNo, ID);
    for (const auto &h : handlers) {
        for (const auto &c : changes) {
            SCOPED_TRACE(std::string(h.path) + ": " + c.what);
            channel *ch = takeUp(h.path);
            ASSERT_NE(ch, nullptr);
            // Read before the handler runs, to tell an untouched record from one that a take-up
            // has renewed.
            const int generation = ch->generation;
            // The same address that takeUp wrote, so the rewritten list differs in the name or in
            // the added channel and in nothing else.
            const Attributes address = {{"address", nginx->url(h.path)}};
            std::vector<std::string> transfers;
            // Installed after takeUp, so the detection is not counted. It holds references to
            // locals of this loop body and therefore has to be removed before they go out of
            // scope.
            eng.transfers.recorder = [&](const TransferRecord &r) {
                transfers.push_back(r.url);
                // The list changes once, at the first transfer, which is the manifest. Later
                // transfers are only recorded, so that the comparison below can show them.
                if (transfers.size() > 1)
                    return;
                if (c.change == Change::Vanished)
                    std::remove(vrl_path(PATH_CHANNEL_LIST).c_str());
                else if (c.change == Change::Renamed)
                    writeChannelList({{{"sleep", "2"}}, {channelAttrs(ID, "renamed", address)}});
                else
                    writeChannelList({{{"sleep", "2"}}, {channelAttrs(ID, "chan", address), channelAttrs(7, "new")}});
            };
            std::vector<std::string> fetched;
            // ListReloaded tells the caller to stop the round, although the list has not been
            // taken up at this point.
            EXPECT_EQ(run(h.handler, ch, &fetched), HandlerResult::ListReloaded);
            eng.transfers.recorder = nullptr;
            // The manifest and nothing after it: no variant playlist, no chunk.
            EXPECT_EQ(transfers, std::vector<std::string>{nginx->url(h.path)});
            EXPECT_TRUE(fetched.empty());
            // Same address, name and generation: the record the handler was given is still the one
            // in the table.
            EXPECT_EQ(eng.channelAt(ID), ch);
            EXPECT_STREQ(ch->name, "chan");
            EXPECT_EQ(ch->generation, generation);
            EXPECT_EQ(eng.channelAt(7), nullptr);
            // Still there even when the list has vanished, because cleaning up is part of the
            // take-up.
            EXPECT_TRUE(vrltest::file_exists(manifestFile));

            // Whatever the take-up writes to standard error is swallowed; this test makes no claim
            // about it.
            vrltest::captureStderr();
            // Returns 1 for a vanished list too: that counts as a change, with no channels left.
            ASSERT_EQ(reloadChannelList(eng), 1);
            vrltest::capturedStderr();
            channel *now = eng.channelAt(ID);
            switch (c.change) {
            // Without a list the slot is emptied and the channel's work file removed.
            case Change::Vanished:
                EXPECT_EQ(now, nullptr);
                EXPECT_FALSE(vrltest::file_exists(manifestFile));
                break;
            // A new name at the same number counts as a new generation of the channel, one higher
            // than before.
            case Change::Renamed:
                ASSERT_NE(now, nullptr);
                EXPECT_STREQ(now->name, "renamed");
                EXPECT_EQ(now->generation, generation + 1);
                break;
            case Change::Added:
                EXPECT_EQ(now, ch) << "a channel the list keeps keeps its record";
                EXPECT_NE(eng.channelAt(7), nullptr);
                break;
            }
            // Empties the table, so the next combination starts with neither a renamed channel nor
            // channel 7.
            for (auto &slot : eng.channels)
                slot.reset();
        }
    }
}

TEST_F(XmlHandlers, DashDocumentAfterAListChangeMidRound)
{
    /* The round's step takes the list up right after the handler stopped;
     * a DASH channel's document then shows the round ended for the record
     * the list left in its slot, and a dropped channel gets none back. */
    serve("/d/show.mpd", DASH_STATIC);
    const Attributes address = {{"address", nginx->url("/d/show.mpd")}};
    const struct {
        const char *what;
        // List written while the round runs. Both name the same address, so only the channel's
        // name or its number changes.
        ChannelList after;
        const char *name; /* in the document; nullptr: no document */
    } cases[] = {
        {"renamed", {{{"sleep", "2"}}, {channelAttrs(ID, "renamed", address)}}, "renamed"},
        {"dropped", {{{"sleep", "2"}}, {channelAttrs(ID + 1, "other", address)}}, nullptr},
    };
    // The same path serves both cases. The renamed case leaves a document there, so the dropped
    // case needs it gone by the end, not merely left unwritten.
    const std::string document = vrl_pathf(PATH_OTT_STATUS_FMT, eng.engineNo, ID);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_NE(takeUp("/d/show.mpd"), nullptr);
        int transfers = 0;
        eng.transfers.recorder = [&](const TransferRecord &) {
            /* the first is the type detection, the second the round's own */
            if (++transfers == 2)
                writeChannelList(c.after);
        };
        set_report_level(0);
        // Unlike the handler tests, this runs the whole step for one channel: it detects the type
        // again, calls the handler, takes up the changed list and writes the document.
        EXPECT_EQ(runChannel(eng, ID), HandlerResult::ListReloaded);
        eng.transfers.recorder = nullptr;
        // The document must exist exactly when the case names a channel. Stops here on a mismatch,
        // because the code below opens the file.
        ASSERT_EQ(vrltest::file_exists(document), c.name != nullptr);
        if (c.name) {
            XMLDOC *doc = XMLDOC_New(document.c_str());
            char error[XMLDOC_ERRLEN] = "";
            ASSERT_TRUE(XMLDOC_Open(doc, nullptr, error)) << error;
            char text[64];
            auto value = [&](const char *path) {
                XMLNODE *e = XMLDOC_FindElement(doc, nullptr, path);
                return std::string(e && XMLDOC_GetElementText(e, text, sizeof text) ? text : "<none>");
            };
            EXPECT_EQ(value("/stream/name"), c.name);
            // The record is new and its round ended before any profile was read, so it shows as
            // inactive and without profiles.
            EXPECT_EQ(value("/stream/active"), "false");
            EXPECT_EQ(XMLDOC_FindElement(doc, nullptr, "/stream/profiles/profile"), nullptr);
            XMLDOC_Free(doc);
        }
        // The next case has to take up its channel from an empty table.
        for (auto &slot : eng.channels)
            slot.reset();
    }
}

TEST_F(XmlHandlers, FailedDashManifestLeavesTheLaterChannelsInTheRound)
{
    /* The DASH channel's type is detected, then its own manifest transfer
     * fails; the HLS channel after it is still polled in the same round. */
    vrltest::ScriptedOrigin origin;
    origin.route("/later.m3u8", R"({"status": 404})");
    origin.route("/show.mpd", R"({"body": "<MPD/>"})");
    // The DASH channel has the lower number and is polled first; its failure is what the HLS
    // channel must survive.
    ASSERT_TRUE(writeChannelList({{{"sleep", "2"}},
                                  {channelAttrs(1, "dash", {{"address", origin.url("/show.mpd")}}),
                                   channelAttrs(2, "hls", {{"address", origin.url("/later.m3u8")}})}}));
    ASSERT_EQ(reloadChannelList(eng), 1);
    ASSERT_NE(eng.channelAt(1), nullptr);
    ASSERT_NE(eng.channelAt(2), nullptr);
    // Drops the counts and routes of the take-up, so the numbers below belong to the round alone.
    // The routes have to be set again after it.
    origin.reset();
    origin.route("/later.m3u8", R"({"status": 404})");
    // The answers are given in turn: the first request, the detection, gets a body and the second,
    // the handler's, a 404.
    origin.route("/show.mpd", R"({"sequence": [{"body": "<MPD/>"}, {"status": 404}]})");

    vrltest::captureStdout();
    runRound(eng);
    vrltest::capturedStdout();
    EXPECT_EQ(origin.count("/show.mpd"), 2); /* detection, then the failed round transfer */
    EXPECT_EQ(eng.channelAt(1)->alarmid, OTT_ERR_CLIENT);
    // Only a lower bound, as this test does not fix how often the HLS side asks.
    EXPECT_GE(origin.count("/later.m3u8"), 1);
    // The alarm comes from the channel's own 404 and so proves that the round reached it.
    EXPECT_EQ(eng.channelAt(2)->alarmid, OTT_ERR_CLIENT);
}
/* A static template presentation of one Representation: two listed
 * segments and an initialisation template. */
std::string templateMpd(const char *init)
{
    // The repeat count r="1" adds one segment to the first, so there are two of 2000 / 1000 = 2 s,
    // which fill the 4 s of the presentation. $Number$ counts from 1: v-1.m4s and v-2.m4s. The
    // init text goes in unexpanded; "init-$RepresentationID$.mp4" becomes "init-v.mp4", as the id
    // is "v".
    return std::string("<MPD profiles=\"p\" minBufferTime=\"PT2S\" mediaPresentationDuration=\"PT4S\"><Period>"
                       "<AdaptationSet mimeType=\"video/mp4\" codecs=\"avc1\"><Representation id=\"v\" bandwidth=\"300\">"
                       "<SegmentTemplate timescale=\"1000\" initialization=\"") +
           init +
           "\" media=\"v-$Number$.m4s\"><SegmentTimeline><S t=\"0\" d=\"2000\" r=\"1\"/></SegmentTimeline>"
           "</SegmentTemplate></Representation></AdaptationSet></Period></MPD>";
}

TEST_F(XmlHandlers, DashInitializationIsKeptOnlyForThumbChannels)
{
    serve("/t/v-1.m4s", std::string(300, '1'));
    serve("/t/v-2.m4s", std::string(200, '2'));
    serve("/t/init-v.mp4", "init one");
    serve("/t/other-v.mp4", "init two");
    std::vector<std::string> transfers;
    // Keeps the last part of the address, plus the range if there is one, so an unexpected range
    // would break the comparison too.
    eng.transfers.recorder = [&](const TransferRecord &r) {
        transfers.push_back(r.url.substr(r.url.rfind('/') + 1) + (r.range.empty() ? "" : " " + r.range));
    };
    // Four rounds on one channel. The init file is fetched in round 1, kept in round 2 because its
    // address is the same, and fetched again in round 3 because it changed. In round 4 the
    // transfer fails and the kept file goes. The media segment alternates between 1 and 2
    // regardless.
    const struct {
        const char *init;
        std::vector<std::string> thumb;   /* requests of a round with thumb on */
        std::vector<std::string> noThumb; /* and without */
        // A null pointer means that no file may be left.
        const char *kept;                 /* the init work file afterwards */
    } rounds[] = {
        {"init-$RepresentationID$.mp4", {"t.mpd", "init-v.mp4", "v-1.m4s"}, {"t.mpd", "v-1.m4s"}, "init one"},
        {"init-$RepresentationID$.mp4", {"t.mpd", "v-2.m4s"}, {"t.mpd", "v-2.m4s"}, "init one"},
        {"other-$RepresentationID$.mp4", {"t.mpd", "other-v.mp4", "v-1.m4s"}, {"t.mpd", "v-1.m4s"}, "init two"},
        {"missing.mp4", {"t.mpd", "missing.mp4", "v-2.m4s"}, {"t.mpd", "v-2.m4s"}, nullptr},
    };
    // The name changes along with thumb, so the second pass gets a new record whose walk begins at
    // segment 1 again.
    for (bool thumb : {true, false}) {
        SCOPED_TRACE(thumb ? "thumb" : "no thumb");
        serve("/t/t.mpd", templateMpd(rounds[0].init));
        ASSERT_TRUE(writeChannelList({{{"sleep", "2"}},
                                      {channelAttrs(ID, thumb ? "thumb" : "plain",
                                                    {{"address", nginx->url("/t/t.mpd")},
                                                     {"thumb", thumb ? "true" : "false"}})}}));
        ASSERT_EQ(reloadChannelList(eng), 1);
        channel *ch = eng.channelAt(ID);
        ASSERT_NE(ch, nullptr);
        ASSERT_EQ(ch->thumb, thumb ? 1 : 0);
        std::string initFile = vrl_pathf(PATH_OTT_PR_INIT_FMT, eng.engineNo, ID, 0);
        // Starts each pass without the file, so one found later was written by the rounds of that
        // pass.
        std::remove(initFile.c_str());
        for (const auto &r : rounds) {
            SCOPED_TRACE(r.init);
            // Replaced under the same address, so the channel sees a changed manifest without a
            // new take-up.
            serve("/t/t.mpd", templateMpd(r.init));
            // Also drops what the take-up added, since the recorder is already active then.
            transfers.clear();
            std::vector<std::string> fetched;
            ASSERT_EQ(run(processDashChannel, ch, &fetched), HandlerResult::Continue);
            EXPECT_EQ(transfers, thumb ? r.thumb : r.noThumb);
            ASSERT_EQ(ch->profile_count, 1);
            profile *p = ch->profiles[0].get();
            EXPECT_STREQ(p->range, "");
            if (thumb && !r.kept) {
                /* the failed transfer is the profile's error; no stale file */
                EXPECT_EQ(p->fail, OTT_ERR_CLIENT);
                EXPECT_FALSE(vrltest::file_exists(initFile));
            } else {
                EXPECT_EQ(p->fail, 0) << p->error;
                // Without thumb the init file is neither requested nor present, and its absence is
                // no error.
                EXPECT_EQ(vrltest::file_exists(initFile), thumb);
                if (thumb) {
                    EXPECT_EQ(vrltest::read_file(initFile), r.kept);
                }
            }
            // Checked in all rounds, the one with the failed init transfer included: that error
            // does not stop the segment from being fetched and measured.
            bool first = p->url == nginx->url("/t/v-1.m4s");
            EXPECT_EQ(p->size, first ? 300 : 200) << p->url;
        }
    }
}

TEST_F(XmlHandlers, DashProfileWithoutAddressIsToldWhy)
{
    /* The second Representation's template has no media: it is shown with
     * the engine's own text and nothing is requested for it. */
    serve("/u/u.mpd", "<MPD profiles=\"p\" minBufferTime=\"PT2S\" mediaPresentationDuration=\"PT4S\"><Period>"
                      "<AdaptationSet mimeType=\"video/mp4\" codecs=\"avc1\"><Representation id=\"a\" bandwidth=\"100\">"
                      "<SegmentTemplate duration=\"2\" media=\"a-$Number$.m4s\"/></Representation>"
                      "<Representation id=\"b\" bandwidth=\"200\"><SegmentTemplate duration=\"2\"/></Representation>"
                      "</AdaptationSet></Period></MPD>");
    // Only the first segment of the first Representation is served, since a single round asks for
    // no other.
    serve("/u/a-1.m4s", "abc");
    channel *ch = takeUp("/u/u.mpd");
    ASSERT_NE(ch, nullptr);
    std::vector<std::string> urls;
    // Installed after the take-up, so the list below begins with the round's own manifest request.
    eng.transfers.recorder = [&](const TransferRecord &r) { urls.push_back(r.url); };
    std::vector<std::string> fetched;
    ASSERT_EQ(run(processDashChannel, ch, &fetched), HandlerResult::Continue);
    EXPECT_EQ(ch->alarmid, 0) << ch->alarmtxt;
    ASSERT_EQ(ch->profile_count, 2);
    // Two requests for two profiles: the one without an address costs none.
    EXPECT_EQ(urls, (std::vector<std::string>{nginx->url("/u/u.mpd"), nginx->url("/u/a-1.m4s")}));
    EXPECT_EQ(ch->profiles[0]->fail, 0) << ch->profiles[0]->error;
    EXPECT_EQ(ch->profiles[0]->size, 3);
    // The fault is reported on the profile alone; the channel's alarm stays 0 and the other
    // profile is measured as usual.
    EXPECT_EQ(ch->profiles[1]->fail, OTT_ERR_CONTENT);
    EXPECT_STREQ(ch->profiles[1]->error, "No segment address: SegmentTemplate without media");
}

TEST_F(XmlHandlers, BrokenDashManifestThroughTheHandler)
{
    /* An MPD whose broken declaration once stranded nodes outside the tree
     * (found by fuzzing); a sanitizer build sees any leak of the whole
     * handler path, detection included. */
    serve("/b/broken.mpd",
          vrltest::read_file(vrltest::source_dir() + "/tests/engine/fixtures/dash/broken_declaration.mpd"));
    serve("/b/a.mp4", "x");
    ASSERT_TRUE(writeChannelList({{{"sleep", "2"}},
                                  {channelAttrs(ID, "broken", {{"address", nginx->url("/b/broken.mpd")},
                                                               {"thumb", "true"}})}}));
    ASSERT_EQ(reloadChannelList(eng), 1);
    channel *ch = eng.channelAt(ID);
    ASSERT_NE(ch, nullptr);
    vrltest::captureStderr();
    // Several rounds on the same record: each has to raise the alarm again, go on with the next
    // channel and fetch no chunk.
    for (int round = 0; round < 3; round++) {
        std::vector<std::string> fetched;
        EXPECT_EQ(run(processDashChannel, ch, &fetched), HandlerResult::Continue);
        EXPECT_EQ(ch->alarmid, OTT_ERR_CONTENT);
        EXPECT_STREQ(ch->alarmtxt, "Malformed manifest");
        EXPECT_TRUE(fetched.empty());
    }
    // Ends the capture and drops the text; only the alarm is checked.
    vrltest::capturedStderr();
}
} // namespace
