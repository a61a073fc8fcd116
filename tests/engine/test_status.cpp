/* Status documents: element order, values, encryption summary, progress. */
#include "engine_fixture.h"
#include "status.h"

#include "clib/xmldoc.h"

#include <map>
#include <utility>

using namespace livemon;

namespace {

using Elements = std::vector<std::pair<std::string, std::string>>;

// What a test reads back from one status document. When the open fails, opened stays false and
// both lists stay empty, so the tests assert opened before they index profiles.
struct StatusDoc {
    bool opened = false;
    Elements root;                 /* root children except "profiles", with texts */
    std::vector<Elements> profiles;

    // Returns the text of the first element with this name; a second one of the same name would go
    // unseen. The marker for an absent element carries the name, so a failed comparison shows what
    // was missing and an empty element ("") is not mistaken for an absent one.
    std::string value(const std::string &name) const
    {
        for (const auto &[n, v] : root)
            if (n == name)
                return v;
        return "<missing " + name + ">";
    }
};

// Copies the name and text of the direct children in list order. The pairs hold their own strings,
// so the result stays valid after the document is freed.
Elements childrenOf(XMLNODE *e)
{
    Elements out;
    PLIST *list = PLIST_New(30);
    XMLDOC_GetChildren(e, list);
    for (int i = 0; i < PLIST_Num(list); i++) {
        auto *c = static_cast<XMLNODE *>(PLIST_Get(list, i));
        char name[100];
        // Starts out empty so that an element without text reads as "" even if the call below
        // leaves the buffer alone.
        char text[1100] = "";
        XMLDOC_GetElementName(c, name, sizeof name);
        XMLDOC_GetElementText(c, text, sizeof text);
        out.emplace_back(name, text);
    }
    PLIST_Free(list, 0);
    return out;
}

/* Opens the channel's document (checksum checked) the way its readers do
 * and reads it back. */
StatusDoc readStatus(Engine &eng, int id)
{
    // The path is built from eng.engineNo and the channel id, so this has to be the engine whose
    // document was written, and writeStatus has to run first.
    StatusDoc doc;
    std::string path = vrl_pathf(PATH_OTT_STATUS_FMT, eng.engineNo, id);
    XMLDOC *d = XMLDOC_New(path.c_str());
    char error[XMLDOC_ERRLEN] = "";
    doc.opened = XMLDOC_Open(d, nullptr, error) == 1;
    if (doc.opened) {
        // The "profiles" element is a direct child too and appears in this list, which is why the
        // order test names it. The single profiles are fetched separately by path below.
        doc.root = childrenOf(XMLDOC_GetRoot(d));
        PLIST *list = PLIST_New(10);
        XMLDOC_FindElements(d, nullptr, "/stream/profiles/profile", list);
        for (int i = 0; i < PLIST_Num(list); i++)
            doc.profiles.push_back(childrenOf(static_cast<XMLNODE *>(PLIST_Get(list, i))));
        PLIST_Free(list, 0);
    }
    // Both uses of childrenOf have to come before this, since they read nodes of the open
    // document; doc keeps string copies.
    XMLDOC_Free(d);
    return doc;
}

// Keeps order and duplicates, so comparing the result with a literal list catches a missing, extra
// or moved element.
std::vector<std::string> names(const Elements &e)
{
    std::vector<std::string> out;
    for (const auto &[n, v] : e)
        out.push_back(n);
    return out;
}

// The same first-match lookup as StatusDoc::value, for the element list of one profile.
std::string valueOf(const Elements &e, const std::string &name)
{
    for (const auto &[n, v] : e)
        if (n == name)
            return v;
    return "<missing>";
}

} // namespace

class Status : public EngineTest {
protected:
    // Builds channel 7 with slots 0 to 3 filled. Values are derived from the slot: slot 1 gets
    // bitrate 200000, description "p1" and a URL ending in p1.m3u8, so a mix-up of slots shows.
    // The channel belongs to the engine; the pointer is borrowed.
    channel *fourProfiles()
    {
        channel *ch = addChannel(7, "news");
        setString(&ch->url, "http://h/live/index.m3u8");
        ch->type = ChannelType::Hls;
        ch->manifestSize = 321;
        for (int i = 0; i < 4; i++) {
            profile *p = addProfile(ch, i, 10, 12);
            p->bitrate = 100000 * (i + 1);
            setText(p->description, STR_DESCRIPTION, ("p" + std::to_string(i)).c_str());
            setString(&p->url, ("http://h/live/p" + std::to_string(i) + ".m3u8").c_str());
            p->encryption = Encryption::None;
        }
        ch->profile_count = 4;
        return ch;
    }
};

// Fills slot 1 with values that differ from field to field, so that two swapped elements would
// show up.
TEST_F(Status, ElementOrderAndValues)
{
    channel *ch = fourProfiles();
    eng.roundcount = 12;
    eng.roundTime = 9;
    profile *p = ch->profiles[1].get();
    // The backup flag has no element of its own: it appears as a suffix of the name, here
    // "1280x720 backup".
    p->backup = 1;
    setText(p->description, STR_DESCRIPTION, "1280x720");
    p->fail = 2654;
    setText(p->error, STR_ALARMTXT, "404 Client error (127.0.0.1) (p1.m3u8)");
    p->actualbitrate = 2000000;
    p->size = 1000000;
    p->streamtype = StreamType::Live;
    p->targetlength = 4.0f;
    p->chunklength = 3.5f;
    p->dlbitrate = 16016000;
    p->fetchtime = 0.5f;
    p->manifestsize = 777;
    p->headroom = 12;
    // This is 2 to the power of 33; passing it through a 32-bit integer would leave 0.
    p->sequence = 8589934592LL;
    p->sequence_age = 30;
    writeStatus(eng, ch, STATUS_IDLE);

    StatusDoc doc = readStatus(eng, 7);
    ASSERT_TRUE(doc.opened);
    EXPECT_EQ(names(doc.root), (std::vector<std::string>{"profile_count", "roundcount", "active", "name", "url",
                                                         "type", "alarmid", "alarmtxt", "roundTime", "manifestSize",
                                                         "profiles", "encryption", "progress"}));
    EXPECT_EQ(doc.value("profile_count"), "4");
    EXPECT_EQ(doc.value("roundcount"), "12");
    EXPECT_EQ(doc.value("name"), "news");
    EXPECT_EQ(doc.value("url"), "http://h/live/index.m3u8");
    EXPECT_EQ(doc.value("type"), "HLS");
    // The error 2654 set on profile 1 stays with that profile; the channel reports its own state.
    EXPECT_EQ(doc.value("alarmid"), "0");
    EXPECT_EQ(doc.value("alarmtxt"), "");
    EXPECT_EQ(doc.value("roundTime"), "9");
    EXPECT_EQ(doc.value("manifestSize"), "321");
    ASSERT_EQ(doc.profiles.size(), 4u);
    // Floats are written with six decimals, so 3.5f becomes "3.500000". Encryption::None appears
    // as 1, and enum values appear as numbers.
    const Elements expected = {
        {"name", "1280x720 backup"}, {"bitrate", "200000"},
        {"alarmid", "2654"},         {"alarmtxt", "404 Client error (127.0.0.1) (p1.m3u8)"},
        {"url", "http://h/live/p1.m3u8"}, {"actual_bitrate", "2000000"},
        {"size", "1000000"},         {"streamtype", "1"},
        {"mediatype", "5"},          {"targetlength", "4.000000"},
        {"chunklength", "3.500000"}, {"dlbitrate", "16016000"},
        {"fetchtime", "0.500000"},   {"manifestSize", "777"},
        {"headroom", "12"},          {"encryption", "1"},
        {"sequence", "8589934592"},  {"sequence_age", "30"},
        {"active", "false"},
    };
    // Comparing the whole list pins the order of the profile's elements as well as their values.
    EXPECT_EQ(doc.profiles[1], expected);
    EXPECT_EQ(valueOf(doc.profiles[0], "name"), "p0");
}

TEST_F(Status, ActiveProfileAndProgress)
{
    // Progress is the share of profiles before the active one: slot 2 of 4 gives 2 * 100 / 4 = 50,
    // and the last slot gives 75, not 100. A round that has started without reaching a profile is
    // active at the root, with no profile marked.
    struct Case {
        int active;
        const char *rootActive;
        int activeSlot; /* -1: none */
        const char *progress;
    } cases[] = {
        {2, "true", 2, "50"},
        {0, "true", 0, "0"},
        {3, "true", 3, "75"},
        {STATUS_ROUND_STARTED, "true", -1, "0"},
        {STATUS_IDLE, "false", -1, "0"},
    };
    channel *ch = fourProfiles();
    for (const auto &c : cases) {
        writeStatus(eng, ch, c.active);
        StatusDoc doc = readStatus(eng, 7);
        ASSERT_TRUE(doc.opened);
        EXPECT_EQ(doc.value("active"), c.rootActive) << c.active;
        EXPECT_EQ(doc.value("progress"), c.progress) << c.active;
        // A slot of -1 equals no index, so those cases expect "false" from the four profiles.
        for (int i = 0; i < 4; i++)
            EXPECT_EQ(valueOf(doc.profiles[i], "active"), i == c.activeSlot ? "true" : "false")
                << "active " << c.active << " profile " << i;
    }
}

// On a channel error the document gives profile_count as -1 although four profiles are still
// listed. A reader therefore cannot use that number to count the profile elements.
TEST_F(Status, FailedChannelShowsErrorWithItsLastProfiles)
{
    channel *ch = fourProfiles();
    setChannelError(ch, OTT_ERR_CONNECT, "Failed to connect to 127.0.0.1 port 1: Connection refused");
    writeStatus(eng, ch, STATUS_IDLE);
    StatusDoc doc = readStatus(eng, 7);
    ASSERT_TRUE(doc.opened);
    EXPECT_EQ(doc.value("profile_count"), "-1");
    EXPECT_EQ(doc.value("alarmid"), "2610");
    EXPECT_EQ(doc.value("alarmtxt"), "Failed to connect to 127.0.0.1 port 1: Connection refused");
    EXPECT_EQ(doc.profiles.size(), 4u);
}

TEST_F(Status, EncryptionSummary)
{
    // Equal values give that value, and differing ones give 3. A 0 is left out of the comparison,
    // so {2, 0} gives 2, and no profiles at all gives -1.
    struct Case {
        std::vector<int> values;
        const char *summary;
    } cases[] = {
        {{2, 2, 2}, "2"}, {{1, 2}, "3"}, {{2, 0}, "2"}, {{}, "-1"}, {{4, 4, 1}, "3"}, {{1}, "1"},
    };
    for (const auto &c : cases) {
        channel *ch = addChannel(5);
        for (size_t i = 0; i < c.values.size(); i++)
            addProfile(ch, static_cast<int>(i), 1, 1)->encryption = static_cast<Encryption>(c.values[i]);
        ch->profile_count = static_cast<int>(c.values.size());
        writeStatus(eng, ch, STATUS_IDLE);
        StatusDoc doc = readStatus(eng, 5);
        ASSERT_TRUE(doc.opened);
        EXPECT_EQ(doc.value("encryption"), c.summary) << ::testing::PrintToString(c.values);
        // Drops the channel so that slots of a longer case, such as {2, 2, 2}, cannot linger in a
        // shorter one. ch dangles from here on.
        eng.channels[5].reset();
    }
}

/* HDS DRM has an encryption value of its own, yet documents show it as 2,
 * the number HLS AES-128 has: readers know only "encrypted". */
TEST_F(Status, DrmAndAes128ShowTheSameNumber)
{
    // The summary goes by the shown numbers, not the enum values: Drm and Aes128 differ as enums,
    // yet both show 2 and so count as equal. Other shows 4, which beside 2 gives the mixed value
    // 3.
    struct Case {
        const char *what;
        std::vector<Encryption> values;
        std::vector<std::string> shown;
        const char *summary;
    } cases[] = {
        {"HDS DRM", {Encryption::Drm}, {"2"}, "2"},
        {"HLS AES-128", {Encryption::Aes128}, {"2"}, "2"},
        {"DRM and AES-128 agree", {Encryption::Drm, Encryption::Aes128}, {"2", "2"}, "2"},
        {"DRM beside clear", {Encryption::Other, Encryption::Drm}, {"4", "2"}, "3"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        channel *ch = addChannel(5);
        for (size_t i = 0; i < c.values.size(); i++)
            addProfile(ch, static_cast<int>(i), 1, 1)->encryption = c.values[i];
        ch->profile_count = static_cast<int>(c.values.size());
        writeStatus(eng, ch, STATUS_IDLE);
        StatusDoc doc = readStatus(eng, 5);
        ASSERT_TRUE(doc.opened);
        ASSERT_EQ(doc.profiles.size(), c.shown.size());
        for (size_t i = 0; i < c.shown.size(); i++)
            EXPECT_EQ(valueOf(doc.profiles[i], "encryption"), c.shown[i]) << i;
        EXPECT_EQ(doc.value("encryption"), c.summary);
        eng.channels[5].reset();
    }
    // Guards the premise of the test: with equal enum values the table above would prove nothing.
    EXPECT_NE(Encryption::Drm, Encryption::Aes128);
}

// No type is set here, which shows as "Unknown". The "profiles" element is written even without
// profiles: its text is "", not the missing marker.
TEST_F(Status, UnknownChannelAndTextsThatNeedEscaping)
{
    // Markup characters in names and URLs have to survive writing and parsing unchanged.
    channel *ch = addChannel(9, "a <b> & \"c\"");
    setString(&ch->url, "http://h/x?a=1&b=2");
    setChannelError(ch, OTT_ERR_FORMAT, OTT_TXT_UNKNOWN_FORMAT);
    writeStatus(eng, ch, STATUS_IDLE);
    StatusDoc doc = readStatus(eng, 9);
    ASSERT_TRUE(doc.opened);
    EXPECT_EQ(doc.value("type"), "Unknown");
    EXPECT_EQ(doc.value("profile_count"), "-1");
    EXPECT_EQ(doc.value("name"), "a <b> & \"c\"");
    EXPECT_EQ(doc.value("url"), "http://h/x?a=1&b=2");
    EXPECT_EQ(doc.value("profiles"), "");
    EXPECT_TRUE(doc.profiles.empty());
}

/* Texts come from manifests, the channel list and libcurl; a line break in
 * any of them must not cost the channel its document. */
TEST_F(Status, LineBreaksInTextsBecomeSpaces)
{
    // Covers four texts: channel name, channel error, profile description and profile error. Each
    // CR or LF becomes one space, so "\r\n" turns into two and the text keeps its length.
    channel *ch = fourProfiles();
    setText(ch->name, STR_NAME, "news\r\nroom");
    setChannelError(ch, OTT_ERR_FORMAT, "first line\nsecond line");
    setText(ch->profiles[1]->description, STR_DESCRIPTION, "audio\nen");
    setText(ch->profiles[1]->error, STR_ALARMTXT, "bad\rchunk");
    writeStatus(eng, ch, 1);
    StatusDoc doc = readStatus(eng, 7);
    ASSERT_TRUE(doc.opened);
    EXPECT_EQ(doc.value("name"), "news  room");
    EXPECT_EQ(doc.value("alarmtxt"), "first line second line");
    ASSERT_EQ(doc.profiles.size(), 4u);
    EXPECT_EQ(valueOf(doc.profiles[1], "name"), "audio en");
    EXPECT_EQ(valueOf(doc.profiles[1], "alarmtxt"), "bad chunk");
}
