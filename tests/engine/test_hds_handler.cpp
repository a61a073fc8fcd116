/* The HDS handler in process against a private nginx serving hand-written
 * manifests and bootstraps: profiles and fragment URLs after a round,
 * second-stage manifests, bootstrap and metadata work files, and the
 * channel and profile errors of broken presentations. */
#include "capture.h"
#include "channel_list.h"
#include "engine_fixture.h"
#include "handlers.h"
#include "hds.h"
#include "hds_boxes.h"
#include "nginx.h"

#include "channels.h"

#include "clib/xmldoc.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <string>

using namespace livemon;

using namespace hdstest;

namespace {

// Opening part shared by the manifests here. It leaves the manifest element open, so a document
// without TAIL behind it is not well-formed.
const std::string HEAD = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<manifest xmlns=\"http://ns.adobe.com/f4m/1.0\">\n";
const std::string TAIL = "</manifest>\n";
/* "onMetaData" script body as the manifests carry it. */
const char *META_B64 = "AgAKb25NZXRhRGF0YQMAAAk=";
// The length is given because the bytes contain zeros, at which a plain C string would end.
const std::string META_BYTES = std::string("\x02\x00\x0aonMetaData\x03\x00\x00\x09", 17);

// Writes inline bootstraps into manifests. Three bytes become four characters of 6 bits each; one
// or two bytes left over are filled up with zero bits and "=". The single byte 0x4D gives the
// indexes 19 and 16, so "TQ==".
std::string b64(const Bytes &bytes)
{
    static const char *alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    size_t i = 0;
    // Adding to i instead of subtracting from size() keeps the unsigned comparison right for fewer
    // than two bytes.
    for (; i + 2 < bytes.size(); i += 3) {
        uint32_t v = bytes[i] << 16 | bytes[i + 1] << 8 | bytes[i + 2];
        for (int s = 18; s >= 0; s -= 6)
            out += alphabet[(v >> s) & 63];
    }
    if (i + 1 == bytes.size()) {
        uint32_t v = bytes[i] << 16;
        out += std::string{alphabet[v >> 18], alphabet[(v >> 12) & 63], '=', '='};
    } else if (i + 2 == bytes.size()) {
        uint32_t v = bytes[i] << 16 | bytes[i + 1] << 8;
        out += std::string{alphabet[v >> 18], alphabet[(v >> 12) & 63], alphabet[(v >> 6) & 63], '='};
    }
    return out;
}

// Keeps zero bytes, so a binary box can be served and compared as a string.
std::string text(const Bytes &b)
{
    return std::string(b.begin(), b.end());
}

// Media time 9000 lies in the third fragment, 8000 to 12000, so a live choice from this box ends
// in Seg1-Frag3.
Bytes liveBootstrap()
{
    return abst(true, 9000, {asrt({{1, 1000}})}, {afrt(1000, {{1, 0, 4000}, {2, 4000, 4000}, {3, 8000, 4000}})});
}

// The same three fragments marked as not live: the media time plays no part, and successive rounds
// take 1, 2, 3 and then 1 again.
Bytes vodBootstrap()
{
    return abst(false, 12000, {asrt({{1, 1000}})}, {afrt(1000, {{1, 0, 4000}, {2, 4000, 4000}, {3, 8000, 4000}})});
}

} // namespace

class HdsHandler : public EngineTest {
protected:
    void SetUp() override
    {
        // The base class sets up first, since the engine and its directories are needed by what
        // follows. The document root has to exist before nginx is started on it.
        EngineTest::SetUp();
        set_report_level(0);
        vrltest::make_dirs(www);
        nginx = std::make_unique<vrltest::Nginx>(www);
    }

    // Replaces a file under the document root while nginx runs, so a test can change what the next
    // round fetches.
    void put(const std::string &rel, const std::string &content) { vrltest::write_file(www + "/" + rel, content); }

    /* The channel as the channel list brings it in, typed HDS. */
    channel *channelFor(const std::string &manifestPath)
    {
        static int listNo = 0; /* every list differs, so each one is parsed */
        // The counter goes into the channel name, as in "hds1" and "hds2", so two calls with the
        // same path still write different lists.
        ChannelList list{{}, {channelAttrs(0, "hds" + std::to_string(++listNo), {{"address", nginx->url(manifestPath)}})}};
        EXPECT_TRUE(writeChannelList(list));
        reloadChannelList(eng);
        channel *ch = eng.channelAt(0);
        EXPECT_NE(ch, nullptr);
        // The attributes carry only an address, so the type is set by hand after the reload. The
        // channel belongs to the engine; the result can be null, which callers have to check
        // before use.
        if (ch)
            ch->type = ChannelType::Hds;
        return ch;
    }

    std::string state(const std::string &name) { return stateDir() + "/" + name; }

    struct StatusProfile {
        std::string alarmid, alarmtxt;
    };

    /* The first profile of channel 0 in its status document, opened the way
     * every reader opens it. */
    StatusProfile statusProfile()
    {
        StatusProfile s{"<unreadable>", "<unreadable>"};
        XMLDOC *doc = XMLDOC_New(state("ott0.xml").c_str());
        char error[XMLDOC_ERRLEN] = "";
        if (XMLDOC_Open(doc, nullptr, error)) {
            char buf[256];
            // The pairs hold pointers into s, so writing through out fills the result directly.
            for (auto [name, out] : {std::pair{"/stream/profiles/profile/alarmid", &s.alarmid},
                                     std::pair{"/stream/profiles/profile/alarmtxt", &s.alarmtxt}}) {
                XMLNODE *e = XMLDOC_FindElement(doc, nullptr, name);
                buf[0] = '\0';
                *out = e && XMLDOC_GetElementText(e, buf, sizeof buf) ? buf : "<none>";
            }
        }
        // Reached whether or not the document could be opened, so the object is released either
        // way.
        XMLDOC_Free(doc);
        return s;
    }

    // Initialised from root, a base class member that is complete by then, and usable in SetUp.
    // nginx is declared after it and is therefore destroyed first.
    std::string www = root.path() + "/www";
    std::unique_ptr<vrltest::Nginx> nginx;
};

// The manifest alone gives all that is needed: it names the media, and the bootstrap by url. Both
// media elements refer to the same bootstrap, and each profile gets its own work file of it, byte
// for byte as served.
TEST_F(HdsHandler, OneStageProfilesNameTheLiveFragment)
{
    Bytes boot = liveBootstrap();
    put("hds/stream.abst", text(boot));
    put("hds/manifest.f4m", HEAD + "<streamType>live</streamType>\n"
                                   "<bootstrapInfo profile=\"named\" id=\"b\" url=\"stream.abst\"/>\n"
                                   "<media bitrate=\"800\" url=\"hi\" bootstrapInfoId=\"b\"><metadata>" +
                                   META_B64 + "</metadata></media>\n"
                                   "<media bitrate=\"400\" url=\"lo\" bootstrapInfoId=\"b\"/>\n" + TAIL);
    channel *ch = channelFor("/hds/manifest.f4m");
    ASSERT_NE(ch, nullptr);
    EXPECT_EQ(processHdsChannel(eng, ch), HandlerResult::Continue);

    EXPECT_EQ(ch->alarmid, 0) << ch->alarmtxt;
    EXPECT_EQ(ch->profile_count, 2);
    // Profiles come out in rising order of bitrate, not in manifest order: 800 is listed first but
    // ends up at index 1. The manifest counts in kbit/s and the profile in bit/s, hence 400
    // becomes 400000.
    const struct {
        int bitrate;
        const char *media;
    } expected[] = {{400000, "lo"}, {800000, "hi"}};
    for (int i = 0; i < 2; i++) {
        profile *p = ch->profiles[i].get();
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(p->bitrate, expected[i].bitrate);
        // The relative media url is resolved against the manifest's directory before the fragment
        // name is put behind it.
        EXPECT_EQ(std::string(p->url), nginx->url("/hds/") + expected[i].media + "Seg1-Frag3");
        EXPECT_FLOAT_EQ(p->chunklength, 4.0f);
        EXPECT_EQ(p->streamtype, StreamType::Live);
        EXPECT_EQ(p->sequence, 9000);
        EXPECT_EQ(encryptionValue(p->encryption), 4);
        EXPECT_EQ(p->bootstrapB64, std::nullopt);
        // The Base64 text does not stay in the profile after the round; its decoded bytes are in
        // the .meta file.
        EXPECT_EQ(p->metadataB64, std::nullopt);
        EXPECT_EQ(vrltest::read_file(state("ott_ch_0_" + std::to_string(i) + ".bootstrap")), text(boot));
        /* Both get the metadata: the second media element carries it on. */
        EXPECT_EQ(vrltest::read_file(state("ott_ch_0_" + std::to_string(i) + ".meta")), META_BYTES);
    }
    // Only the beginning of the kept manifest is compared.
    EXPECT_EQ(vrltest::read_file(state("ott_ch_0.f4m")).rfind(HEAD, 0), 0u);
}

// The bootstrap has no id and the media element refers to none, yet the two belong together. The
// line breaks around the Base64 text must not disturb decoding. No fragment file is put in place,
// so only the choice is checked here and not the profile's fail value.
TEST_F(HdsHandler, OnDemandInlineBootstrapWalksOneFragmentPerRound)
{
    put("vod/manifest.f4m", HEAD + "<streamType>recorded</streamType>\n<bootstrapInfo profile=\"named\">\n" +
                                b64(vodBootstrap()) + "\n</bootstrapInfo>\n<media bitrate=\"100\" url=\"v\"/>\n" + TAIL);
    channel *ch = channelFor("/vod/manifest.f4m");
    ASSERT_NE(ch, nullptr);
    const int fragments[] = {1, 2, 3, 1};
    // The channel is not loaded again between rounds, because the position is kept in its
    // profile's chunknr. The fourth round finds nothing after fragment 3 and wraps to 1.
    for (int round = 0; round < 4; round++) {
        processHdsChannel(eng, ch);
        profile *p = ch->profiles[0].get();
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(std::string(p->url), nginx->url("/vod/v") + "Seg1-Frag" + std::to_string(fragments[round]))
            << "round " << round;
        EXPECT_EQ(p->chunknr, fragments[round]) << "round " << round;
        EXPECT_EQ(p->streamtype, StreamType::Vod);
    }
}

// The first manifest only points to the second by href; media, bootstrap and metadata come from
// there. The baseURL begins with a slash, so "s" becomes /media/s on the same server instead of a
// path beside the second manifest.
TEST_F(HdsHandler, SecondStageManifestIsReadEveryRound)
{
    put("two/manifest.f4m", HEAD + "<media bitrate=\"700\" href=\"inner/second.f4m\"/>\n" + TAIL);
    put("two/inner/second.f4m", HEAD + "<baseURL>/media/</baseURL>\n<bootstrapInfo profile=\"named\" id=\"x\">" +
                                    b64(vodBootstrap()) + "</bootstrapInfo>\n"
                                    "<media url=\"s\" bootstrapInfoId=\"x\"><metadata>" + META_B64 +
                                    "</metadata></media>\n" + TAIL);
    /* the fragments the two rounds fetch */
    put("media/sSeg1-Frag1", "fragment 1");
    put("media/sSeg1-Frag2", "fragment 2");
    channel *ch = channelFor("/two/manifest.f4m");
    ASSERT_NE(ch, nullptr);
    for (int round = 1; round <= 2; round++) {
        processHdsChannel(eng, ch);
        profile *p = ch->profiles[0].get();
        ASSERT_NE(p, nullptr);
        // The second round has to find its way back to the second manifest although url by then
        // names a fragment. confurl keeps that address apart from url.
        EXPECT_EQ(p->stages, 2);
        EXPECT_EQ(p->fail, 0) << p->error;
        /* One fragment further each round: the choice runs once per round. */
        EXPECT_EQ(std::string(p->url), nginx->url("/media/s") + "Seg1-Frag" + std::to_string(round));
        EXPECT_EQ(p->chunknr, round);
        EXPECT_EQ(std::string(p->confurl), nginx->url("/two/inner/second.f4m"));
    }
    EXPECT_EQ(vrltest::read_file(state("ott_ch_0_0.meta")), META_BYTES);
    EXPECT_EQ(vrltest::read_file(state("ott_ch_0_0.bootstrap")), text(vodBootstrap()));
    EXPECT_TRUE(vrltest::file_exists(state("ott_ch_0_0.f4m")));
}

// Faults in the first manifest concern the whole channel, so all of them end in the same alarm and
// text, whether the XML, the root element or a reference is wrong. The handler still returns
// Continue: the fault is told through the alarm and not through the result.
TEST_F(HdsHandler, BrokenChannelManifestsAreChannelErrors)
{
    const struct {
        const char *what;
        std::string content;
    } cases[] = {
        {"not xml at all", "\x01\x02garbage<<>>"},
        {"unclosed elements", HEAD + "<media url=\"s\">\n"},
        {"no manifest element", "<?xml version=\"1.0\"?>\n<playlist xmlns=\"http://ns.adobe.com/f4m/1.0\"/>\n"},
        {"no media", HEAD + "<id>x</id>\n" + TAIL},
        {"first media without url", HEAD + "<media bitrate=\"5\"/>\n" + TAIL},
        {"referenced bootstrap missing", HEAD + "<media url=\"s\" bootstrapInfoId=\"b\"/>\n" + TAIL},
        {"referenced drm header missing", HEAD + "<media url=\"s\" drmAdditionalHeaderId=\"d\"/>\n" + TAIL},
    };
    for (const auto &c : cases) {
        put("bad/manifest.f4m", c.content);
        channel *ch = channelFor("/bad/manifest.f4m");
        ASSERT_NE(ch, nullptr);
        EXPECT_EQ(processHdsChannel(eng, ch), HandlerResult::Continue) << c.what;
        EXPECT_EQ(ch->alarmid, 2670) << c.what;
        EXPECT_STREQ(ch->alarmtxt, "Malformed manifest") << c.what;
    }
}

// Nothing is served at this path, so the transfer itself fails. That has an alarm of its own, 2654
// instead of 2670, and no profile is created since there is no manifest to take one from.
TEST_F(HdsHandler, FailedManifestTransferFetchesNothing)
{
    channel *ch = channelFor("/missing/manifest.f4m");
    ASSERT_NE(ch, nullptr);
    EXPECT_EQ(processHdsChannel(eng, ch), HandlerResult::Continue);
    EXPECT_EQ(ch->alarmid, 2654) << ch->alarmtxt;
    EXPECT_EQ(ch->profiles[0], nullptr);
}

// Here the first manifest is good, so the channel's alarm stays 0 and the fault goes to the
// profile. Its text is more exact than the channel's: a missing bootstrap, a missing DRM header
// and missing media are told apart.
TEST_F(HdsHandler, SecondStageFailuresAreProfileErrors)
{
    // With 70000 bytes the file is beyond the size accepted for a bootstrap, and is refused for
    // that before its content matters.
    std::string large(70000, 'x');
    put("big.abst", large);
    const struct {
        const char *what;
        std::string second;
        int fail;
        std::string error; /* beginning of the text */
    } cases[] = {
        {"second stage not a manifest", "<other/>\n", 2670, "Malformed manifest"},
        {"second stage without media", HEAD + "<id>x</id>\n" + TAIL, 2670, "No media present"},
        {"second stage media without url", HEAD + "<media href=\"y\"/>\n" + TAIL, 2670, "No media present"},
        {"referenced bootstrap missing", HEAD + "<media url=\"s\" bootstrapInfoId=\"b\"/>\n" + TAIL, 2670,
         "No bootstrap present"},
        {"referenced drm header missing", HEAD + "<media url=\"s\" drmAdditionalHeaderId=\"d\"/>\n" + TAIL, 2670,
         "Referenced DRM missing"},
        {"bootstrap too large",
         HEAD + "<bootstrapInfo profile=\"named\" url=\"" + nginx->url("/big.abst") + "\"/>\n<media url=\"s\"/>\n" + TAIL,
         2503, "Too large bootstrap file ("},
        {"second stage missing", "", 2654, ""},
    };
    for (const auto &c : cases) {
        put("st/manifest.f4m", HEAD + "<media bitrate=\"1\" href=\"second.f4m\"/>\n" + TAIL);
        // An empty text means that the file is absent. It must be removed, because the case before
        // has left its own second.f4m there.
        if (c.second.empty())
            std::remove((www + "/st/second.f4m").c_str());
        else
            put("st/second.f4m", c.second);
        channel *ch = channelFor("/st/manifest.f4m");
        ASSERT_NE(ch, nullptr);
        processHdsChannel(eng, ch);
        EXPECT_EQ(ch->alarmid, 0) << c.what;
        profile *p = ch->profiles[0].get();
        ASSERT_NE(p, nullptr) << c.what;
        EXPECT_EQ(p->fail, c.fail) << c.what;
        // An empty expected text means that only the number is checked.
        if (!c.error.empty()) {
            EXPECT_EQ(std::string(p->error).rfind(c.error, 0), 0u) << c.what << ": " << p->error;
        }
        /* Nothing was chosen: the url stays the second-stage manifest's. */
        EXPECT_EQ(std::string(p->url).find("Frag"), std::string::npos) << c.what;
    }
}

// After a failed bootstrap the media url is still fetched as it stands. Whatever comes of that
// fetch, the bootstrap error has to remain: a missing file must not turn 2503 into 2654, and a
// served one must not turn it into success.
TEST_F(HdsHandler, OneStageBootstrapFailureStaysInTheFinalStatus)
{
    put("big.abst", std::string(70000, 'x'));
    put("one/good.abst", text(liveBootstrap()));
    // The live bootstrap leads to fragment 3, so this file has to exist for the later round to end
    // without an error.
    put("one/sSeg1-Frag3", "fragment 3");
    const struct {
        const char *what;
        const char *bootstrap;
        bool mediaServed; /* the plain media URL, fetched without a bootstrap */
        int fail;
        const char *error; /* beginning of the text */
    } cases[] = {
        {"too large, media URL missing", "/big.abst", false, 2503, "Too large bootstrap file ("},
        {"too large, media URL served", "/big.abst", true, 2503, "Too large bootstrap file ("},
        {"bootstrap missing", "/one/none.abst", true, 2654, "404 Client error"},
    };
    auto manifest = [&](const std::string &bootstrap) {
        return HEAD + "<bootstrapInfo profile=\"named\" id=\"b\" url=\"" + nginx->url(bootstrap) +
               "\"/>\n<media bitrate=\"1\" url=\"s\" bootstrapInfoId=\"b\"/>\n" + TAIL;
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        put("one/manifest.f4m", manifest(c.bootstrap));
        // Each case settles the file itself, as the one before may have left it in place or
        // removed it.
        if (c.mediaServed)
            put("one/s", "not a fragment");
        else
            std::remove((www + "/one/s").c_str());
        channel *ch = channelFor("/one/manifest.f4m");
        ASSERT_NE(ch, nullptr);
        EXPECT_EQ(processHdsChannel(eng, ch), HandlerResult::Continue);
        profile *p = ch->profiles[0].get();
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(p->fail, c.fail);
        EXPECT_EQ(std::string(p->error).rfind(c.error, 0), 0u) << p->error;
        // The status document is what readers see, so it must agree with the profile in memory
        // after the round.
        StatusProfile status = statusProfile();
        EXPECT_EQ(status.alarmid, std::to_string(c.fail));
        EXPECT_EQ(status.alarmtxt, p->error);

        /* the next round with a bootstrap is clear again */
        put("one/manifest.f4m", manifest("/one/good.abst"));
        // Same channel and no list reload, so the old error has to be cleared by the round itself.
        // p is used on without being fetched again, which relies on the round keeping the profile
        // object.
        EXPECT_EQ(processHdsChannel(eng, ch), HandlerResult::Continue);
        EXPECT_EQ(p->fail, 0) << p->error;
        EXPECT_EQ(std::string(p->url), nginx->url("/one/s") + "Seg1-Frag3");
        EXPECT_EQ(statusProfile().alarmid, "0");
    }
}

// A handler that notices the missing list must only report it, with ListReloaded. If it dropped
// the channel itself, its caller would be left with a dangling pointer; the comparison with ch
// shows that the channel is still in its place.
TEST_F(HdsHandler, RoundEndsWhenTheChannelListGoesAway)
{
    put("hds/manifest.f4m", HEAD + "<media bitrate=\"1\" url=\"s\"/>\n" + TAIL);
    channel *ch = channelFor("/hds/manifest.f4m");
    ASSERT_NE(ch, nullptr);
    /* The list check before the first profile ends the round; the channel
     * goes only with the round loop's take-up. */
    std::remove(vrl_path(PATH_CHANNEL_LIST).c_str());
    EXPECT_EQ(processHdsChannel(eng, ch), HandlerResult::ListReloaded);
    EXPECT_EQ(eng.channelAt(0), ch);
    // Keeps whatever the reload writes to stderr about the missing list out of the test output.
    vrltest::captureStderr();
    // This call removes the channel, so ch must not be used after it.
    EXPECT_EQ(reloadChannelList(eng), 1);
    vrltest::capturedStderr();
    EXPECT_EQ(eng.channelAt(0), nullptr);
}
