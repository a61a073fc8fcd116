/* Channel list take-up: change detection, attribute rules, resets, the
 * thumbs index and the deletion of one channel's work files. */
#include "capture.h"
#include "channel_list.h"
#include "channels.h"
#include "engine.h"
#include "engine_fixture.h"
#include "origin.h"
#include "status.h"

#include <unistd.h>

using namespace livemon;

namespace {

struct IndexEntry {
    std::string path, generation, channel;
};

/* The thumbs index, read back through the XML library. */
bool readThumbsIndex(Engine &eng, std::vector<IndexEntry> &entries)
{
    std::string path = vrl_pathf(PATH_OTT_THUMBS_INDEX_FMT, eng.engineNo);
    XMLDOC *d = XMLDOC_New(path.c_str());
    char error[XMLDOC_ERRLEN] = "";
    bool ok = XMLDOC_Open(d, nullptr, error) == 1;
    if (ok) {
        char name[32];
        XMLDOC_GetElementName(XMLDOC_GetRoot(d), name, sizeof name);
        ok = std::string(name) == "channels";
        PLIST *list = PLIST_New(10);
        XMLDOC_FindElements(d, nullptr, "/channels/path", list);
        for (int i = 0; i < PLIST_Num(list); i++) {
            auto *e = static_cast<XMLNODE *>(PLIST_Get(list, i));
            char text[1024] = "", gen[32] = "", ch[32] = "";
            XMLDOC_GetElementText(e, text, sizeof text);
            XMLDOC_GetAttribute(e, "generation", gen, sizeof gen);
            XMLDOC_GetAttribute(e, "channel", ch, sizeof ch);
            entries.push_back({text, gen, ch});
        }
        PLIST_Free(list, 0);
    }
    XMLDOC_Free(d);
    return ok;
}

/* An element text of a channel's status document, opened the normal way. */
std::string statusText(Engine &eng, int id, const char *element)
{
    XMLDOC *d = XMLDOC_New(vrl_pathf(PATH_OTT_STATUS_FMT, eng.engineNo, id).c_str());
    char error[XMLDOC_ERRLEN] = "";
    std::string value = "<unreadable>";
    if (XMLDOC_Open(d, nullptr, error) == 1) {
        XMLNODE *e = XMLDOC_FindElement(d, nullptr, (std::string("/stream/") + element).c_str());
        char text[1100] = "";
        value = e && XMLDOC_GetElementText(e, text, sizeof text) ? text : "<none>";
    }
    XMLDOC_Free(d);
    return value;
}

std::vector<int> tableIds(Engine &eng)
{
    std::vector<int> ids;
    for (int id = 0; id < MAX_CHANNELS; id++)
        if (eng.channelAt(id))
            ids.push_back(id);
    return ids;
}

} // namespace

class ChannelListTest : public EngineTest {
protected:
    int reloadQuietly()
    {
        vrltest::captureStdout();
        vrltest::captureStderr();
        int r = reloadChannelList(eng);
        out = vrltest::capturedStdout();
        errOut = vrltest::capturedStderr();
        return r;
    }
    std::string out, errOut;
};

TEST_F(ChannelListTest, OnlyChangedChecksumsAreTakenUp)
{
    ChannelList list{{{"sleep", "7"}}, {channelAttrs(0, "a"), channelAttrs(1, "b")}};
    ASSERT_TRUE(writeChannelList(list));
    EXPECT_EQ(reloadQuietly(), 1);
    EXPECT_EQ(tableIds(eng), (std::vector<int>{0, 1}));
    EXPECT_EQ(eng.sleepTime, 7);
    int generation = eng.channelAt(1)->generation;
    eng.channelAt(1)->profiles[0] = std::make_unique<profile>();

    ASSERT_TRUE(writeChannelList(list));
    EXPECT_EQ(reloadQuietly(), 0);

    list.channels[1] = channelAttrs(1, "b", {{"maxManifestSize", "1234"}});
    ASSERT_TRUE(writeChannelList(list));
    EXPECT_EQ(reloadQuietly(), 1);
    EXPECT_NE(out.find("XML changed, parsing it.."), std::string::npos);
    EXPECT_EQ(eng.channelAt(1)->maxManifestSize, 1234);
    EXPECT_EQ(eng.channelAt(1)->generation, generation);
    EXPECT_NE(eng.channelAt(1)->profiles[0], nullptr);
}

TEST_F(ChannelListTest, ListWithoutChecksumIsParsedOnce)
{
    std::string path = vrl_path(PATH_CHANNEL_LIST);
    vrltest::make_dirs(path.substr(0, path.rfind('/')));
    vrltest::write_file(path, "<?xml version=\"1.0\"?>\n<channel_list>\n"
                              "  <ottChannel engine=\"1\" id=\"3\" name=\"x\" address=\"http://127.0.0.1:1/x\"></ottChannel>\n"
                              "</channel_list>\n");
    EXPECT_EQ(reloadQuietly(), 1);
    EXPECT_EQ(tableIds(eng), std::vector<int>{3});
    vrltest::write_file(path, "<?xml version=\"1.0\"?>\n<channel_list>\n</channel_list>\n");
    EXPECT_EQ(reloadQuietly(), 0);
    EXPECT_EQ(tableIds(eng), std::vector<int>{3});
}

TEST_F(ChannelListTest, NameOrUrlChangeResetsTheChannelWithANewGeneration)
{
    struct Case {
        const char *what;
        Attributes changed;
    } cases[] = {
        {"name", channelAttrs(4, "renamed", {{"thumb", "true"}})},
        {"url", channelAttrs(4, "news", {{"thumb", "true"}, {"address", "http://127.0.0.1:1/other.m3u8"}})},
    };
    for (const auto &c : cases) {
        ASSERT_TRUE(writeChannelList({{}, {channelAttrs(4, "news", {{"thumb", "true"}})}}));
        reloadQuietly();
        ASSERT_NE(eng.channelAt(4), nullptr);
        int generation = eng.channelAt(4)->generation;
        eng.channelAt(4)->profiles[0] = std::make_unique<profile>();
        eng.channelAt(4)->last_downloaded = 55;

        ASSERT_TRUE(writeChannelList({{}, {c.changed}}));
        EXPECT_EQ(reloadQuietly(), 1) << c.what;
        channel *ch = eng.channelAt(4);
        ASSERT_NE(ch, nullptr);
        EXPECT_EQ(ch->generation, generation + 1) << c.what;
        EXPECT_EQ(ch->profiles[0], nullptr) << c.what;
        EXPECT_EQ(ch->last_downloaded, 0) << c.what;
        EXPECT_EQ(ch->profile_count, -1) << c.what;
        EXPECT_EQ(ch->thumb, 1) << c.what;
        std::vector<IndexEntry> index;
        ASSERT_TRUE(readThumbsIndex(eng, index));
        ASSERT_EQ(index.size(), 1u);
        EXPECT_EQ(index[0].generation, std::to_string(generation + 1)) << c.what;
        EXPECT_EQ(index[0].channel, "4");
        EXPECT_EQ(index[0].path, vrl_pathf(PATH_OTT_CH_THUMBS_FMT, 1, 4));
        eng.channels[4].reset();
    }
}

TEST_F(ChannelListTest, OtherEnginesChannelsGiveAnEmptyTableAndIndex)
{
    ChannelList list{{}, {channelAttrs(0, "a", {{"engine", "2"}, {"thumb", "true"}}),
                          channelAttrs(1, "b", {{"engine", "0"}})}};
    ASSERT_TRUE(writeChannelList(list));
    EXPECT_EQ(reloadQuietly(), 1);
    EXPECT_TRUE(tableIds(eng).empty());
    std::vector<IndexEntry> index;
    ASSERT_TRUE(readThumbsIndex(eng, index));
    EXPECT_TRUE(index.empty());
}

TEST_F(ChannelListTest, StopsAndSkips)
{
    struct Case {
        const char *what;
        Attributes middle;
        std::vector<int> ids;
        const char *message;
    } cases[] = {
        {"id out of range is skipped", channelAttrs(100, "x"), {0, 2}, "ERROR: channel id=100 is out of bounds!"},
        {"negative id is skipped", channelAttrs(-1, "x"), {0, 2}, "ERROR: channel id=-1 is out of bounds!"},
        {"missing name stops", {{"engine", "1"}, {"id", "1"}, {"address", "http://127.0.0.1:1/x"}}, {0},
         ">>> Missing 'name' attribute"},
        {"name of 100 characters stops", channelAttrs(1, std::string(100, 'n')), {0}, ">>> Missing 'name' attribute"},
        {"missing id stops", {{"engine", "1"}, {"name", "x"}, {"address", "http://127.0.0.1:1/x"}}, {0},
         ">>> Missing 'id' attribute"},
        {"missing address stops", {{"engine", "1"}, {"id", "1"}, {"name", "x"}}, {0, 1},
         ">>> Missing 'url' attribute"},
    };
    for (const auto &c : cases) {
        /* The first list has all three; the second puts the case between 0 and 2. */
        ASSERT_TRUE(writeChannelList({{}, {channelAttrs(0, "a"), channelAttrs(2, "c")}}));
        reloadQuietly();
        ASSERT_TRUE(writeChannelList({{}, {channelAttrs(0, "a"), c.middle, channelAttrs(2, "c")}}));
        EXPECT_EQ(reloadQuietly(), 1) << c.what;
        EXPECT_EQ(tableIds(eng), c.ids) << c.what;
        EXPECT_NE((out + errOut).find(c.message), std::string::npos) << c.what << ": " << out << errOut;
        for (int id = 0; id < MAX_CHANNELS; id++)
            eng.channels[id].reset();
    }
}

TEST_F(ChannelListTest, ChannelAttributes)
{
    struct Case {
        const char *what;
        Attributes attrs;
        int thumb, postprocess, etr, alignment, thumbProfile, maxSize;
        std::vector<int> thumbProfiles;
    } cases[] = {
        {"defaults", {}, 0, 0, 0, 0, -1, 500000, {}},
        {"etr only", {{"etr", "true"}}, 0, 1, 1, 0, -1, 500000, {}},
        {"flag needs true as prefix", {{"etr", "TRUE"}, {"thumb", "yes"}}, 0, 0, 0, 0, -1, 500000, {}},
        {"truex counts as true", {{"thumb", "truex"}}, 1, 1, 0, 0, -1, 500000, {}},
        {"alignment turns thumb on", {{"thumb", "false"}, {"alignment", "true"}}, 1, 1, 0, 1, -1, 500000, {}},
        {"profile list", {{"thumbnailProfiles", "0,2,150"}, {"thumbProfile", "3"}}, 1, 1, 0, 0, 3, 500000, {0, 2}},
        {"list without numbers", {{"thumbnailProfiles", "abc"}}, 0, 0, 0, 0, -1, 500000, {}},
        {"list stops at junk", {{"thumbnailProfiles", "4,x,5"}, {"maxManifestSize", "9k"}}, 1, 1, 0, 0, -1, 9, {4}},
    };
    for (const auto &c : cases) {
        ASSERT_TRUE(writeChannelList({{}, {channelAttrs(6, "v", c.attrs)}}));
        ASSERT_EQ(reloadQuietly(), 1) << c.what;
        channel *ch = eng.channelAt(6);
        ASSERT_NE(ch, nullptr) << c.what;
        EXPECT_EQ(ch->thumb, c.thumb) << c.what;
        EXPECT_EQ(ch->postprocess, c.postprocess) << c.what;
        EXPECT_EQ(ch->etr, c.etr) << c.what;
        EXPECT_EQ(ch->alignment, c.alignment) << c.what;
        EXPECT_EQ(ch->thumb_profile, c.thumbProfile) << c.what;
        EXPECT_EQ(ch->maxManifestSize, c.maxSize) << c.what;
        std::vector<int> flags;
        for (int i = 0; i < MAX_PROFILES; i++)
            if (ch->thumb_profiles[i])
                flags.push_back(i);
        EXPECT_EQ(flags, c.thumbProfiles) << c.what;
        EXPECT_EQ(ch->inUse, 1);
        EXPECT_EQ(ch->id, 6);
    }
}

/* Fixtures make their channels with makeChannel(); a channel the list takes
 * up without optional attributes must be that same record, or the tests
 * built on the fixtures test another engine than the one that runs. */
TEST_F(ChannelListTest, PlainChannelIsWhatMakeChannelMakes)
{
    ASSERT_TRUE(writeChannelList({{}, {channelAttrs(6, "v")}}));
    ASSERT_EQ(reloadQuietly(), 1);
    const channel *listed = eng.channelAt(6);
    ASSERT_NE(listed, nullptr);
    std::unique_ptr<channel> made = makeChannel(6, "v", listed->generation);
    EXPECT_EQ(listed->inUse, made->inUse);
    EXPECT_EQ(listed->id, made->id);
    EXPECT_STREQ(listed->name, made->name);
    EXPECT_EQ(listed->profile_count, made->profile_count);
    EXPECT_EQ(listed->type, made->type);
    EXPECT_EQ(listed->maxManifestSize, made->maxManifestSize);
    EXPECT_EQ(listed->thumb_profile, made->thumb_profile);
    EXPECT_EQ(listed->conformance, made->conformance);
    EXPECT_EQ(listed->postprocess, made->postprocess);
    EXPECT_EQ(listed->rtmpLive, made->rtmpLive);
    EXPECT_EQ(listed->chosenChunk, made->chosenChunk);
    EXPECT_FALSE(made->url.has_value());
}

/* The conformance switch of a channel and the engine-wide settings of the
 * checks; values the list does not give keep the defaults. */
TEST_F(ChannelListTest, ConformanceSwitchAndSettings)
{
    struct Case {
        const char *what;
        Attributes root, channel;
        int on, raise, clear, margin;
    } cases[] = {
        {"defaults", {}, {}, 1, 2, 3, 10},
        {"switched off", {}, {{"conformance", "false"}}, 0, 2, 3, 10},
        {"only false switches off", {}, {{"conformance", "no"}}, 1, 2, 3, 10},
        {"settings", {{"conformanceRaise", "4"}, {"conformanceClear", "1"}, {"conformanceBitrateMargin", "25"}},
         {{"conformance", "true"}}, 1, 4, 1, 25},
        {"no rounds are no setting", {{"conformanceRaise", "0"}, {"conformanceClear", "-3"}}, {}, 1, 1, 1, 10},
    };
    for (const auto &c : cases) {
        ASSERT_TRUE(writeChannelList({c.root, {channelAttrs(5, "c", c.channel)}}));
        ASSERT_EQ(reloadQuietly(), 1) << c.what;
        ASSERT_NE(eng.channelAt(5), nullptr) << c.what;
        EXPECT_EQ(eng.channelAt(5)->conformance, c.on) << c.what;
        EXPECT_EQ(eng.conformance.raiseRounds, c.raise) << c.what;
        EXPECT_EQ(eng.conformance.clearRounds, c.clear) << c.what;
        EXPECT_EQ(eng.conformance.bitrateMarginPercent, c.margin) << c.what;
    }
}

TEST_F(ChannelListTest, RtmpFlagIsNeverTakenBack)
{
    const char *steps[][2] = {{"rtmp", "true"}, {"rtmp", "false"}, {"rtmpLive", "true"}, {"rtmpLive", "false"}};
    const int live[] = {0, 0, 1, 0};
    for (int i = 0; i < 4; i++) {
        ASSERT_TRUE(writeChannelList({{}, {channelAttrs(2, "r", {{steps[i][0], steps[i][1]}})}}));
        ASSERT_EQ(reloadQuietly(), 1);
        EXPECT_EQ(eng.channelAt(2)->type, ChannelType::Rtmp) << steps[i][0] << "=" << steps[i][1];
        EXPECT_EQ(eng.channelAt(2)->rtmpLive, live[i]) << steps[i][0] << "=" << steps[i][1];
    }
}

TEST_F(ChannelListTest, ListAttributes)
{
    std::string longAgent(300, 'u');
    struct Case {
        Attributes root;
        const char *agent;
        const char *dev;
        int sleep, realtime;
    } cases[] = {
        {{}, "vrl/1.1 (x86_64-linux-gnu)", "", 15, 0},
        {{{"userAgent", "probe/2"}, {"device", "eth0"}, {"sleep", "3"}, {"mode", "1"}}, "probe/2", "eth0", 3, 1},
        {{{"userAgent", longAgent}, {"device", "a-very-long-interface-name"}}, nullptr, "a-very-long-int", 15, 0},
    };
    for (const auto &c : cases) {
        ASSERT_TRUE(writeChannelList({c.root, {channelAttrs(0, "a", {{"rtmp", "true"}})}}));
        ASSERT_EQ(reloadQuietly(), 1);
        EXPECT_STREQ(eng.userAgent, c.agent ? c.agent : longAgent.substr(0, 255).c_str());
        EXPECT_STREQ(eng.device, c.dev);
        EXPECT_EQ(eng.sleepTime, c.sleep);
        EXPECT_EQ(eng.realtimeConfigured, c.realtime);
        EXPECT_EQ(eng.realtimeActive, c.realtime);
    }
    ASSERT_TRUE(writeChannelList({{{"mode", "0"}}, {channelAttrs(0, "a", {{"mode", "1"}, {"rtmp", "true"}})}}));
    reloadQuietly();
    EXPECT_EQ(eng.realtimeConfigured, 1);
    EXPECT_NE(out.find("Realtime specific mode: 1"), std::string::npos);
}

TEST_F(ChannelListTest, RemovedChannelLosesExactlyItsOwnWorkFiles)
{
    ASSERT_TRUE(writeChannelList({{}, {channelAttrs(1, "one"), channelAttrs(12, "twelve")}}));
    reloadQuietly();
    const char *gone[] = {"ott1.xml", "ott_ch_1.m3u8", "ott_ch_1.http", "ott_ch_1_0.ts", "ott_ch_1_0.thumb.ts",
                          "ott_ch_1_thumbs.xml", "ott_ch_1_3_analysis.xml", "analysis_1_conformance.xml"};
    const char *kept[] = {"ott12.xml", "ott_ch_12_0.ts", "ott_ch_12.m3u8", "ott1x.xml",
                          "ott_ch_1", "thumbs.xml", "analysis_12_conformance.xml"};
    for (const char *f : gone)
        vrltest::write_file(stateDir() + "/" + f, "x");
    vrltest::write_file(stateDir() + "/ott_ch_10.mf", "x");
    for (const char *f : kept)
        vrltest::write_file(stateDir() + "/" + f, "x");
    ASSERT_TRUE(writeChannelList({{}, {channelAttrs(12, "twelve")}}));
    EXPECT_EQ(reloadQuietly(), 1);
    EXPECT_EQ(tableIds(eng), std::vector<int>{12});
    for (const char *f : gone)
        EXPECT_FALSE(vrltest::file_exists(stateDir() + "/" + f)) << f;
    for (const char *f : kept)
        EXPECT_TRUE(vrltest::file_exists(stateDir() + "/" + f)) << f;
    /* Channels not listed at all lose theirs too. */
    EXPECT_FALSE(vrltest::file_exists(stateDir() + "/ott_ch_10.mf"));
}

TEST_F(ChannelListTest, DeletedListClearsEverythingUntilItIsBack)
{
    ChannelList list{{}, {channelAttrs(3, "c")}};
    ASSERT_TRUE(writeChannelList(list));
    reloadQuietly();
    vrltest::write_file(stateDir() + "/ott3.xml", "x");
    std::string lock = vrl_pathf(PATH_OTT_LOCK_FMT, 1);
    vrltest::write_file(lock, "");
    ASSERT_EQ(unlink(vrl_path(PATH_CHANNEL_LIST).c_str()), 0);

    /* The first call releases channel 3 under whoever runs it: a reload. */
    for (int call = 0; call < 2; call++) {
        EXPECT_EQ(reloadQuietly(), call == 0 ? 1 : 0) << "call " << call;
        EXPECT_NE(errOut.find("No ott master xml-file found!"), std::string::npos) << errOut;
        EXPECT_TRUE(tableIds(eng).empty());
        EXPECT_TRUE(vrltest::file_exists(stateDir()));
        EXPECT_FALSE(vrltest::file_exists(stateDir() + "/ott3.xml"));
        EXPECT_FALSE(vrltest::file_exists(lock));
    }
    ASSERT_TRUE(writeChannelList(list));
    EXPECT_EQ(reloadQuietly(), 1);
    EXPECT_EQ(tableIds(eng), std::vector<int>{3});
}

TEST_F(ChannelListTest, UnreadableListKeepsChannelsAndIsRetried)
{
    ASSERT_TRUE(writeChannelList({{}, {channelAttrs(3, "c")}}));
    reloadQuietly();
    std::string path = vrl_path(PATH_CHANNEL_LIST);
    std::string text = vrltest::read_file(path);
    size_t at = text.find("crc=\"");
    ASSERT_NE(at, std::string::npos);
    text.replace(at + 5, 8, text.compare(at + 5, 8, "00000001") == 0 ? "00000002" : "00000001");
    vrltest::write_file(path, text);
    for (int call = 0; call < 2; call++) {
        EXPECT_EQ(reloadQuietly(), 0);
        EXPECT_NE(errOut.find("Unable to read the ott master xml-file"), std::string::npos) << errOut;
        EXPECT_EQ(tableIds(eng), std::vector<int>{3});
    }
}

TEST_F(ChannelListTest, ChannelWithoutAddressKeepsToItsOwnRecordAndIsNotPolled)
{
    vrltest::ScriptedOrigin origin;
    origin.route("/zero.m3u8", R"({"status": 404})");
    origin.route("/five.m3u8", R"({"body": "#EXTM3U\n"})");
    const Attributes zero = channelAttrs(0, "zero", {{"address", origin.url("/zero.m3u8")}});
    const Attributes five = channelAttrs(5, "five", {{"address", origin.url("/five.m3u8")}, {"thumb", "true"}});
    const Attributes fiveWithout = {{"engine", "1"}, {"id", "5"}, {"name", "five"}, {"thumb", "true"}};
    struct Case {
        const char *what;
        std::vector<Attributes> before;
    } cases[] = {
        {"listed without address", {zero}},
        {"address disappears", {zero, five}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(writeChannelList({{}, c.before}));
        reloadQuietly();
        int generation = -1; /* none: the channel is new */
        if (eng.channelAt(5)) {
            generation = eng.channelAt(5)->generation;
            eng.channelAt(5)->profiles[0] = std::make_unique<profile>();
        }

        ASSERT_TRUE(writeChannelList({{}, {zero, fiveWithout}}));
        EXPECT_EQ(reloadQuietly(), 1);
        EXPECT_NE(errOut.find(">>> Missing 'url' attribute"), std::string::npos) << errOut;
        channel *ch = eng.channelAt(5);
        ASSERT_NE(ch, nullptr);
        EXPECT_EQ(ch->id, 5);
        EXPECT_EQ(ch->url, std::nullopt);
        EXPECT_EQ(ch->profiles[0], nullptr);
        EXPECT_EQ(ch->thumb, 0);
        if (generation >= 0) {
            EXPECT_EQ(ch->generation, generation + 1);
        }
        EXPECT_EQ(ch->alarmid, OTT_ERR_TRANSFER);
        EXPECT_STREQ(ch->alarmtxt, "Channel has no address");
        ASSERT_NE(eng.channelAt(0), nullptr);
        EXPECT_EQ(eng.channelAt(0)->id, 0);
        EXPECT_EQ(eng.channelAt(0)->alarmid, OTT_ERR_CLIENT);

        /* A round: channel 5 fetches nothing, each writes its own document. */
        int zeroFetches = origin.count("/zero.m3u8");
        int fiveFetches = origin.count("/five.m3u8");
        vrltest::captureStdout();
        EXPECT_EQ(processChannel(eng, ch), HandlerResult::Continue);
        writeStatus(eng, ch, STATUS_IDLE);
        EXPECT_EQ(processChannel(eng, eng.channelAt(0)), HandlerResult::Continue);
        writeStatus(eng, eng.channelAt(0), STATUS_IDLE);
        vrltest::capturedStdout();
        EXPECT_EQ(origin.count("/five.m3u8"), fiveFetches);
        EXPECT_EQ(origin.count("/zero.m3u8"), zeroFetches + 1);
        EXPECT_EQ(statusText(eng, 5, "name"), "five");
        EXPECT_EQ(statusText(eng, 5, "alarmid"), "2650");
        EXPECT_EQ(statusText(eng, 5, "alarmtxt"), "Channel has no address");
        EXPECT_EQ(statusText(eng, 5, "url"), "");
        EXPECT_EQ(statusText(eng, 0, "name"), "zero");
        EXPECT_EQ(statusText(eng, 0, "alarmid"), "2654");
        EXPECT_EQ(statusText(eng, 0, "url"), origin.url("/zero.m3u8"));

        /* Given its address again, it is polled as usual. */
        ASSERT_TRUE(writeChannelList({{}, {zero, five}}));
        reloadQuietly();
        ASSERT_NE(eng.channelAt(5), nullptr);
        EXPECT_EQ(eng.channelAt(5)->url, origin.url("/five.m3u8"));
        EXPECT_EQ(eng.channelAt(5)->type, ChannelType::Hls);
        EXPECT_EQ(eng.channelAt(5)->alarmid, 0);
        EXPECT_STREQ(eng.channelAt(5)->alarmtxt, "");
        for (int id = 0; id < MAX_CHANNELS; id++)
            eng.channels[id].reset();
    }
}
