/* Profile rounds: ordering, backups, session ids, analysed profiles, chunk
 * choice, the realtime walk and the sequence age. */
#include "capture.h"
#include "engine_fixture.h"
#include "profiles.h"
#include "urls.h"

#include "system/timeutil.h"

#include <fcntl.h>
#include <set>
#include <unistd.h>

using namespace livemon;

namespace {

// Feeds hand-made announcements and channels to the engine and reads the outcome from record
// fields and captured output. announceRound opens a round, hands the entries one by one to
// AddProfile through announce, and closes the round; slots then turns the list into short texts
// that can be compared. The later tests bypass rounds: they fill the list with addProfile and set
// the channel's own fields, such as profile_count and the analyse flags, by hand before the call
// under test. Tables that create a channel in every case reset its place in eng.channels at the
// end of the case, so nothing carries over.
struct Announced {
    int bitrate;
    const char *description;
    const char *url;
    MediaType mediatype = MediaType::Variant;
};

// The announced object stays owned here and is destroyed on return. AddProfile only borrows the
// pointer, so whatever the channel's list keeps has to be copied or moved out of it.
void announce(Engine &eng, channel *ch, const Announced &a)
{
    auto pOwner = std::make_unique<profile>();
    profile *p = pOwner.get();
    p->bitrate = a.bitrate;
    setText(p->description, STR_DESCRIPTION, a.description);
    // Both URLs start out equal. AddProfile takes the session number out of confurl only, so url
    // remains the address as announced.
    setString(&p->url, a.url);
    setString(&p->confurl, a.url);
    p->mediatype = a.mediatype;
    AddProfile(eng, ch, p);
}

// The order of calls matters: profiles that were not announced since newProfileRound are dropped
// by profileRoundComplete. An empty list therefore empties the channel, and without the closing
// call the old profiles would stay listed.
void announceRound(Engine &eng, channel *ch, const std::vector<Announced> &list)
{
    newProfileRound(ch);
    for (const auto &a : list)
        announce(eng, ch, a);
    profileRoundComplete(ch);
}

/* "bitrate/description" of each slot up to the first empty one. */
std::vector<std::string> slots(const channel *ch)
{
    std::vector<std::string> out;
    // The bound is tested before the slot is read, since a full list has no empty slot to stop at.
    for (int i = 0; i < MAX_PROFILES && ch->profiles[i]; i++)
        out.push_back(std::to_string(ch->profiles[i]->bitrate) + "/" + ch->profiles[i]->description);
    return out;
}

// Creates an empty file, as the tests need only its existence; a file already there keeps its
// content. The fatal assertion needs a function returning void and leaves only this helper, so a
// failed open never reaches close while the calling test goes on.
void touch(const std::string &path)
{
    int fd = open(path.c_str(), O_WRONLY | O_CREAT, 0644);
    ASSERT_GE(fd, 0) << path;
    close(fd);
}

} // namespace

class ProfileRound : public EngineTest {
protected:
    void SetUp() override
    {
        EngineTest::SetUp();
        // Has to happen before the first announcement, because AddProfile compares URLs with their
        // session numbers removed.
        compileSessionIdPatterns(eng.sessionIds);
    }
};

// The announcements come in unsorted, with the audio profile in the middle. Its bitrate of 0 puts
// it first, and the two profiles of 400000 keep the order in which they were announced. Channel
// number 3 differs from a zero default, so the check on channel_id shows that the number was
// really filled in.
TEST_F(ProfileRound, OrdersByBitrateAndNumbersSlots)
{
    channel *ch = addChannel(3);
    announceRound(eng, ch, {{800000, "hi", "http://h/hi.m3u8"},
                       {200000, "lo", "http://h/lo.m3u8"},
                       {0, "Alt. Audio: English", "http://h/en.m3u8", MediaType::Audio},
                       {400000, "mid", "http://h/mid.m3u8"},
                       {400000, "mid2", "http://h/mid2.m3u8"}});
    EXPECT_EQ(slots(ch), (std::vector<std::string>{"0/Alt. Audio: English", "200000/lo", "400000/mid",
                                                    "400000/mid2", "800000/hi"}));
    EXPECT_EQ(ch->profile_count, 5);
    for (int i = 0; i < 5; i++) {
        EXPECT_EQ(ch->profiles[i]->profilenr, i);
        EXPECT_EQ(ch->profiles[i]->channel_id, 3);
        EXPECT_EQ(ch->profiles[i]->old, 0);
    }
}

TEST_F(ProfileRound, UnannouncedProfileGoesAndTheRestMoveDownWithTheirMeasurements)
{
    channel *ch = addChannel(0);
    announceRound(eng, ch, {{200000, "lo", "http://h/lo.m3u8"},
                       {400000, "mid", "http://h/mid.m3u8"},
                       {800000, "hi", "http://h/hi.m3u8"}});
    for (int i = 0; i < 3; i++)
        ch->profiles[i]->dlbitrate = 1000 + i;
    // Slots own their profiles, so the raw pointer stays valid while the object moves from slot 2
    // to slot 1. The checks below depend on the object itself moving: a fresh one would lose the
    // dlbitrate of 1002 set above.
    profile *hi = ch->profiles[2].get();

    // Leaves out "mid" and reverses the order of the other two, so the result must come from
    // sorting and not from the order of announcement.
    announceRound(eng, ch, {{800000, "hi", "http://h/hi.m3u8"}, {200000, "lo", "http://h/lo.m3u8"}});
    EXPECT_EQ(slots(ch), (std::vector<std::string>{"200000/lo", "800000/hi"}));
    EXPECT_EQ(ch->profiles[2], nullptr);
    EXPECT_EQ(ch->profile_count, 2);
    EXPECT_EQ(ch->profiles[1].get(), hi);
    EXPECT_EQ(hi->profilenr, 1);
    EXPECT_EQ(hi->dlbitrate, 1002);
    EXPECT_EQ(ch->profiles[0]->dlbitrate, 1000);
}

// Bitrate and description are equal and only the host differs, so the second profile is kept as a
// backup next to the first instead of replacing it. The second pass announces the same pair again:
// both must be recognised as known, without a third slot appearing or the roles changing.
TEST_F(ProfileRound, SameBitrateAndNameWithAnotherUrlIsABackup)
{
    channel *ch = addChannel(0);
    for (int round = 0; round < 2; round++) {
        // Capturing anew in each pass requires the message in both rounds, not just when the
        // backup is first seen.
        vrltest::captureStdout();
        announceRound(eng, ch, {{800000, "1280x720", "http://a/720.m3u8"}, {800000, "1280x720", "http://b/720.m3u8"}});
        std::string out = vrltest::capturedStdout();
        ASSERT_EQ(ch->profile_count, 2) << "round " << round;
        EXPECT_EQ(ch->profiles[0]->backup, 0);
        EXPECT_EQ(ch->profiles[0]->url, "http://a/720.m3u8");
        EXPECT_EQ(ch->profiles[1]->backup, 1);
        EXPECT_EQ(ch->profiles[1]->url, "http://b/720.m3u8");
        EXPECT_NE(out.find("Backup found! http://a/720.m3u8 http://b/720.m3u8"), std::string::npos);
    }
}

// Session numbers 12345 and 99999 both reduce to chunklist.m3u8, so the second round finds the
// known profile. Pointer and measurement survive and no backup is made, while url follows the
// newest announcement so that requests carry the current session.
TEST_F(ProfileRound, ChangingSessionNumberKeepsTheProfile)
{
    channel *ch = addChannel(0);
    announceRound(eng, ch, {{800000, "720p", "http://cdn/x/chunklist_w12345.m3u8"}});
    profile *p = ch->profiles[0].get();
    p->dlbitrate = 4242;
    announceRound(eng, ch, {{800000, "720p", "http://cdn/x/chunklist_w99999.m3u8"}});
    EXPECT_EQ(ch->profile_count, 1);
    EXPECT_EQ(ch->profiles[0].get(), p);
    EXPECT_EQ(p->dlbitrate, 4242);
    EXPECT_EQ(p->backup, 0);
    EXPECT_EQ(p->confurl, "http://cdn/x/chunklist.m3u8");
    EXPECT_EQ(p->url, "http://cdn/x/chunklist_w99999.m3u8");
}

// With the same URL as well, the second announcement is a duplicate and not a backup: it is
// reported and takes no slot.
TEST_F(ProfileRound, TwiceInOneRoundIsReportedAndKeptOnce)
{
    channel *ch = addChannel(0);
    vrltest::captureStdout();
    announceRound(eng, ch, {{500000, "x", "http://h/x.m3u8"}, {500000, "x", "http://h/x.m3u8"}});
    std::string out = vrltest::capturedStdout();
    EXPECT_NE(out.find("Something is fishy"), std::string::npos);
    EXPECT_EQ(ch->profile_count, 1);
    EXPECT_EQ(ch->profiles[1], nullptr);
}

TEST_F(ProfileRound, UpdateCopiesOnlyGivenValuesAndTakesOverInlineTexts)
{
    channel *ch = addChannel(0);
    // Both announcements below fall into this one round. They agree in bitrate, description and
    // confurl, so b is merged into the profile that a created.
    newProfileRound(ch);
    auto aOwner = std::make_unique<profile>();
    profile *a = aOwner.get();
    a->bitrate = 300000;
    setText(a->description, STR_DESCRIPTION, "p");
    setString(&a->confurl, "http://h/p.f4m");
    a->chunklength = 4.0f;
    a->streamtype = StreamType::Live;
    a->encryption = Encryption::Aes128;
    setText(a->range, STR_RANGE, "0-99");
    setString(&a->bootstrapB64, "AAAA");
    AddProfile(eng, ch, a);
    // The text is handed over, not copied. Moving from a std::optional leaves it holding a value,
    // so this also checks that the source is explicitly emptied.
    EXPECT_FALSE(a->bootstrapB64.has_value());
    profile *p = ch->profiles[0].get();
    EXPECT_EQ(p->bootstrapB64, "AAAA");
    // Stands for state the engine gathered itself. It is set on the listed profile, between the
    // two announcements, and the merge must not reset it.
    p->fail = 2654;

    auto bOwner = std::make_unique<profile>();
    // Carries only what identifies the profile. Everything else keeps its default, and a default
    // must not overwrite the value taken from a: chunklength stays 4.0 and the range stays "0-99".
    profile *b = bOwner.get();
    b->bitrate = 300000;
    setText(b->description, STR_DESCRIPTION, "p");
    setString(&b->confurl, "http://h/p.f4m");
    AddProfile(eng, ch, b);
    profileRoundComplete(ch);
    EXPECT_EQ(ch->profile_count, 1);
    EXPECT_FLOAT_EQ(p->chunklength, 4.0f);
    EXPECT_EQ(p->streamtype, StreamType::Live);
    EXPECT_EQ(p->encryption, Encryption::Aes128);
    EXPECT_STREQ(p->range, "0-99");
    EXPECT_EQ(p->bootstrapB64, "AAAA");
    EXPECT_EQ(p->fail, 2654);
}

TEST_F(ProfileRound, RoundLeftOpenByAFailedParseKeepsNumbersUnique)
{
    /* A parser that fails part-way never completes the round; the profiles
     * announced so far are in the list already and must not share work
     * files with the ones they pushed up. */
    struct Case {
        const char *what;
        std::vector<Announced> announced;
        std::vector<std::string> slots;
    } cases[] = {
        {"new lowest", {{100000, "new", "http://h/new.m3u8"}}, {"100000/new", "200000/lo", "400000/mid", "800000/hi"}},
        {"two new between",
         {{300000, "a", "http://h/a.m3u8"}, {600000, "b", "http://h/b.m3u8"}},
         {"200000/lo", "300000/a", "400000/mid", "600000/b", "800000/hi"}},
        {"known then new",
         {{800000, "hi", "http://h/hi.m3u8"}, {400000, "mid2", "http://h/mid2.m3u8"}},
         {"200000/lo", "400000/mid", "400000/mid2", "800000/hi"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        channel *ch = addChannel(2);
        announceRound(eng, ch, {{200000, "lo", "http://h/lo.m3u8"},
                           {400000, "mid", "http://h/mid.m3u8"},
                           {800000, "hi", "http://h/hi.m3u8"}});
        // No profileRoundComplete follows, so the profiles that are not announced again stay
        // listed. In the first case 100000 enters at slot 0 and moves the three old ones to slots
        // 1 to 3; their numbers must be right already at this point.
        newProfileRound(ch);
        for (const Announced &a : c.announced)
            announce(eng, ch, a);
        ASSERT_EQ(slots(ch), c.slots);
        // Equal paths collapse in the set, so its size matches the slot count only if every
        // profile has a stored chunk path of its own.
        std::set<std::string> chunkFiles;
        for (int i = 0; ch->profiles[i]; i++) {
            EXPECT_EQ(ch->profiles[i]->profilenr, i);
            chunkFiles.insert(storedChunkPath(eng, ch, ch->profiles[i].get()));
        }
        EXPECT_EQ(chunkFiles.size(), c.slots.size());
        // Removes the channel so that addChannel(2) starts the next case with an empty list.
        eng.channels[2].reset();
    }
}

TEST_F(ProfileRound, RoundWithoutAnnouncementsEmptiesTheChannel)
{
    channel *ch = addChannel(0);
    announceRound(eng, ch, {{100, "a", "http://h/a"}, {200, "b", "http://h/b"}});
    announceRound(eng, ch, {});
    EXPECT_EQ(ch->profile_count, 0);
    EXPECT_EQ(ch->profiles[0], nullptr);
}

// Bitrates rise with each announcement, so every surplus profile belongs at the end. The last slot
// ends up with the final one, 1000 + MAX_PROFILES + 1, and the two announced just before it are
// lost, while the slot below still holds 1000 + MAX_PROFILES - 2.
TEST_F(ProfileRound, SurplusProfilesOverwriteTheLastSlot)
{
    channel *ch = addChannel(0);
    std::vector<std::string> urls;
    std::vector<Announced> list;
    for (int i = 0; i < MAX_PROFILES + 2; i++)
        urls.push_back("http://h/" + std::to_string(i));
    // Needs a loop of its own: the list stores pointers into the strings, and a growing vector
    // moves short strings together with their characters. All URLs must be in place before the
    // first c_str().
    for (int i = 0; i < MAX_PROFILES + 2; i++)
        list.push_back({1000 + i, "v", urls[i].c_str()});
    announceRound(eng, ch, list);
    EXPECT_EQ(ch->profile_count, MAX_PROFILES);
    EXPECT_EQ(ch->profiles[MAX_PROFILES - 1]->bitrate, 1000 + MAX_PROFILES + 1);
    EXPECT_EQ(ch->profiles[MAX_PROFILES - 2]->bitrate, 1000 + MAX_PROFILES - 2);
}

TEST_F(EngineTest, SelectAnalysedProfiles)
{
    struct Case {
        const char *what;
        // Numeric MediaType values: 1 and 5 are video, 2 is audio and 3 is text.
        std::vector<int> mediatypes;
        // With -1 the highest video slot is chosen, so {1, 5, 2} gives slot 1 because slot 2 is
        // audio. A value of 0 or more names the slot directly.
        int thumb_profile;
        // When set, every profile is analysed, audio included, but the thumbnail still comes from
        // the configured slot alone.
        int alignment;
        // Slots analysed in addition to the thumbnail profile: slot 0 configured and slot 2 listed
        // give {1, 0, 1}.
        std::vector<int> thumb_profiles;
        int round_thumb_profile;
        std::vector<int> analyse;
    } cases[] = {
        {"highest video is automatic", {5, 5, 5}, -1, 0, {}, 2, {0, 0, 1}},
        {"audio above video is skipped", {1, 5, 2}, -1, 0, {}, 1, {0, 1, 0}},
        {"no video falls back to 0", {2, 3}, -1, 0, {}, 0, {1, 0}},
        {"configured profile plus list", {5, 5, 5}, 0, 0, {2}, 0, {1, 0, 1}},
        {"alignment takes all", {5, 2, 5}, 1, 1, {}, 1, {1, 1, 1}},
    };
    for (const auto &c : cases) {
        channel *ch = addChannel(0);
        for (size_t i = 0; i < c.mediatypes.size(); i++)
            addProfile(ch, static_cast<int>(i), 1, 1)->mediatype = static_cast<MediaType>(c.mediatypes[i]);
        ch->profile_count = static_cast<int>(c.mediatypes.size());
        ch->thumb_profile = c.thumb_profile;
        ch->alignment = c.alignment;
        for (int t : c.thumb_profiles)
            ch->thumb_profiles[t] = 1;
        ch->analyse[ch->profile_count] = 1; /* beyond the profiles: untouched */
        selectAnalysedProfiles(ch);
        EXPECT_EQ(ch->round_thumb_profile, c.round_thumb_profile) << c.what;
        for (size_t i = 0; i < c.analyse.size(); i++)
            EXPECT_EQ(ch->analyse[i], c.analyse[i]) << c.what << " profile " << i;
        EXPECT_EQ(ch->analyse[ch->profile_count], 1) << c.what;
        eng.channels[0].reset();
    }
}

// Without profiles the thumbnail choice still falls back to 0, but no flag is written. This
// differs from a list without video, where slot 0 does get its flag.
TEST_F(EngineTest, SelectAnalysedProfilesWithoutProfilesKeepsFlags)
{
    channel *ch = addChannel(0);
    ch->profile_count = 0;
    ch->analyse[0] = 1;
    ch->analyse[1] = 0;
    selectAnalysedProfiles(ch);
    EXPECT_EQ(ch->round_thumb_profile, 0);
    EXPECT_EQ(ch->analyse[0], 1);
}

// The chunk is looked up in steps: the chosen one, then the fallback, then the second newest of
// the list. With 99 to 104 listed and both 105 and 200 missing, that is 103; a list of one entry
// yields that entry. chosenChunk is moved to what was fetched, and an empty list leaves it alone.
TEST_F(EngineTest, FetchChosenChunk)
{
    struct Case {
        const char *what;
        int64_t first, last; /* list; first > last: empty list */
        int64_t chosen, fallback;
        int64_t fetched;     /* -1: nothing fetched */
        int64_t chosenAfter;
        const char *message;
    } cases[] = {
        {"chosen present", 100, 106, 105, 104, 105, 105, ""},
        {"first profile of a round", 100, 106, -1, 105, 105, 105, "Did not find chosen chunk -1, falling back to: 105"},
        {"fallback", 99, 104, 105, 103, 103, 103, "Did not find chosen chunk 105, falling back to: 103"},
        {"both missing", 99, 104, 105, 200, 103, 103, "Both chosen and fallback chunk is missing from list"},
        {"both missing, one entry", 50, 50, 105, 200, 50, 50, "Both chosen and fallback chunk is missing from list"},
        {"both missing, empty list", 1, 0, 105, 200, -1, 105, "Both chosen and fallback chunk is missing from list"},
    };
    set_report_level(4);
    for (const auto &c : cases) {
        channel *ch = addChannel(2);
        profile *p = addProfile(ch, 0, c.first, c.last);
        // A marker outside all the lists: it must still be there when nothing is fetched and be
        // replaced by the chunk's number otherwise.
        p->sequence = 7;
        ch->chosenChunk = c.chosen;
        std::vector<std::string> fetched;
        eng.transfers.recorder = [&](const TransferRecord &t) { fetched.push_back(t.url); };
        vrltest::captureStdout();
        fetchChosenChunk(eng, ch, p, c.fallback);
        std::string out = vrltest::capturedStdout();
        if (c.fetched < 0) {
            EXPECT_TRUE(fetched.empty()) << c.what;
            EXPECT_EQ(p->sequence, 7) << c.what;
        } else {
            EXPECT_EQ(fetched, std::vector<std::string>{chunkUrl(c.fetched)}) << c.what;
            EXPECT_EQ(p->sequence, c.fetched) << c.what;
        }
        EXPECT_EQ(ch->chosenChunk, c.chosenAfter) << c.what;
        EXPECT_NE(out.find(c.message), std::string::npos) << c.what << ": " << out;
        eng.channels[2].reset();
    }
}

TEST_F(EngineTest, FetchChosenChunkWithoutListDoesNothing)
{
    channel *ch = addChannel(2);
    profile *p = addProfile(ch, 0, 1, 3);
    // Leaves the profile with no list object at all, unlike the empty list in the table above. The
    // chosen chunk must stay as it was.
    p->chunklist.reset();
    ch->chosenChunk = 2;
    vrltest::captureStdout();
    fetchChosenChunk(eng, ch, p, 1);
    EXPECT_TRUE(fetchedChunks(vrltest::capturedStdout()).empty());
    EXPECT_EQ(ch->chosenChunk, 2);
}

// Runs one realtime pass per call of run and reads the fetched chunks from its output. The stored
// files are created beforehand by touch, so whether the walk finds them depends on storedChunks
// and not on the transfers.
class Realtime : public EngineTest {
protected:
    /* Channel 4 with profiles 0 and 1 analysed and profile 2 not, each
     * listing first..last; the stored chunks of the analysed ones exist. */
    channel *setUpChannel(int64_t first, int64_t last, int64_t lastDownloaded, bool storedChunks = true)
    {
        channel *ch = addChannel(4);
        ch->type = ChannelType::Smooth; /* no hand-off renames the stored chunks */
        for (int slot = 0; slot < 3; slot++)
            addProfile(ch, slot, first, last);
        ch->profile_count = 3;
        ch->analyse[0] = ch->analyse[1] = 1;
        ch->last_downloaded = lastDownloaded;
        // Comes after addProfile, because the path is derived from the profile in the slot.
        // Profile 2 gets no file, as it is not analysed.
        if (storedChunks)
            for (int slot = 0; slot < 2; slot++)
                touch(storedChunkPath(eng, ch, ch->profiles[slot].get()));
        return ch;
    }

    std::string run(channel *ch)
    {
        set_report_level(4);
        vrltest::captureStdout();
        realtimeDownload(eng, ch);
        return vrltest::capturedStdout();
    }

    static std::vector<std::string> urls(std::initializer_list<int64_t> seqs)
    {
        std::vector<std::string> out;
        for (int64_t s : seqs)
            out.push_back(chunkUrl(s));
        return out;
    }
};

TEST_F(Realtime, FetchesEveryNewChunkForAnalysedProfilesAndStopsBeforeTheNewest)
{
    channel *ch = setUpChannel(100, 109, 105);
    std::string out = run(ch);
    // The walk goes chunk by chunk, not profile by profile: 106 for profiles 0 and 1, then 107,
    // then 108. The newest, 109, is left for a later pass.
    EXPECT_EQ(fetchedChunks(out), urls({106, 106, 107, 107, 108, 108}));
    EXPECT_EQ(ch->last_downloaded, 108);
    EXPECT_EQ(ch->profiles[0]->sequence, 108);
    EXPECT_EQ(ch->profiles[1]->sequence, 108);
    EXPECT_EQ(ch->profiles[2]->sequence, 0);
    EXPECT_NE(out.find("Skipping profile 2"), std::string::npos);
    EXPECT_NE(out.find("Downloaded chunk 108 for all profiles"), std::string::npos);
    EXPECT_EQ(ch->alarmid, 0);
}

// A last_downloaded of 0 means there is no earlier position. Of 100 to 109 the walk begins at 108
// and stops before 109, which makes one chunk for each analysed profile.
TEST_F(Realtime, FirstCallStartsAtTheSecondNewest)
{
    channel *ch = setUpChannel(100, 109, 0);
    EXPECT_EQ(fetchedChunks(run(ch)), urls({108, 108}));
    EXPECT_EQ(ch->last_downloaded, 108);
}

// The list runs from 100 to 110: 120 lies above its newest entry and 50 below its oldest. Both
// raise the alarm, fetch nothing and set last_downloaded to 0, so the next pass starts like a
// first one.
TEST_F(Realtime, SequenceErrorsRestartTheWalk)
{
    struct Case {
        int64_t lastDownloaded;
        const char *text;
    } cases[] = {
        {120, "Highest sequence number is lower than last round"},
        {50, "Possible loss of chunks, unable to find last downloaded chunk"},
    };
    for (const auto &c : cases) {
        channel *ch = setUpChannel(100, 110, c.lastDownloaded);
        std::string out = run(ch);
        EXPECT_TRUE(fetchedChunks(out).empty()) << c.text;
        EXPECT_EQ(ch->alarmid, OTT_ERR_CONTENT) << c.text;
        EXPECT_STREQ(ch->alarmtxt, c.text);
        EXPECT_EQ(ch->last_downloaded, 0) << c.text;
        eng.channels[4].reset();
    }
}

// The requests go out for all three chunks, yet the position stays at 105 because no stored file
// confirms them.
TEST_F(Realtime, MissingStoredChunksDoNotAdvance)
{
    channel *ch = setUpChannel(100, 109, 105, false);
    std::string out = run(ch);
    EXPECT_EQ(fetchedChunks(out), urls({106, 106, 107, 107, 108, 108}));
    EXPECT_NE(out.find("Waiting gave up, no ts-file found"), std::string::npos);
    EXPECT_EQ(ch->last_downloaded, 105);
}

TEST_F(Realtime, ProfileLackingTheChosenChunkEndsThePass)
{
    channel *ch = setUpChannel(100, 109, 105);
    // The walk is due to fetch 106, which profile 0 lists and this new list of 200 to 205 lacks.
    // Nothing may be fetched for profile 0 either, so the profiles stay at the same chunk.
    ch->profiles[1]->chunklist = std::make_unique<ChunkList>(10);
    for (int64_t s = 200; s <= 205; s++)
        chunkListAdd(ch->profiles[1]->chunklist.get(), chunkUrl(s).c_str(), s);
    std::string out = run(ch);
    EXPECT_TRUE(fetchedChunks(out).empty());
    EXPECT_EQ(ch->profiles[1]->fail, OTT_ERR_CONTENT);
    EXPECT_STREQ(ch->profiles[1]->error, "Unable to find chosen chunk");
    EXPECT_EQ(ch->last_downloaded, 105);
}

TEST_F(Realtime, RepeatingSequenceNumbersEndTheWalk)
{
    channel *ch = addChannel(4);
    ch->type = ChannelType::Smooth;
    // First above last gives an empty list, which the loop below fills with repeating numbers.
    profile *p = addProfile(ch, 0, 1, 0);
    // A lookup by number returns the oldest match, so going on from 3 leads back to 5. A walk that
    // merely followed the list would circle between the two and never reach 9.
    for (int64_t s : {5, 3, 5, 3, 9})
        chunkListAdd(p->chunklist.get(), chunkUrl(s).c_str(), s);
    ch->profile_count = 1;
    ch->analyse[0] = 1;
    ch->chosenChunk = 5;
    touch(storedChunkPath(eng, ch, p));
    std::string out = run(ch); /* must return */
    EXPECT_EQ(fetchedChunks(out), urls({5}));
}

// The age counts only for a live profile whose sequence stays the same and was seen before; a
// prevsequence of 0 marks the first parse. In the other cases the age is 0 and lastseen moves to
// now. A lastseen 100 seconds ahead would give a negative age, so it restarts the count too.
TEST_F(EngineTest, SetManifestAge)
{
    struct Case {
        const char *what;
        StreamType streamtype;
        int64_t prevsequence, sequence;
        int64_t lastseenAgo; /* seconds before now */
        int age;
        bool restarted;      /* lastseen moved to now */
    } cases[] = {
        {"live, unchanged for 30 s", StreamType::Live, 500, 500, 30, 30, false},
        {"live, sequence changed", StreamType::Live, 500, 501, 30, 0, true},
        {"first parse", StreamType::Live, 0, 500, 30, 0, true},
        {"vod", StreamType::Vod, 500, 500, 30, 0, true},
        {"clock went back", StreamType::Live, 500, 500, -100, 0, true},
    };
    for (const auto &c : cases) {
        auto pOwner = std::make_unique<profile>();
        profile *p = pOwner.get();
        p->streamtype = c.streamtype;
        p->prevsequence = c.prevsequence;
        p->sequence = c.sequence;
        int64_t now = monotonic_secs();
        p->lastseen = now - c.lastseenAgo;
        setManifestAge(p);
        // Allows one second, as the clock may tick between the reading above and the one inside
        // setManifestAge.
        EXPECT_NEAR(p->sequence_age, c.age, 1) << c.what;
        EXPECT_EQ(p->prevsequence, c.sequence) << c.what;
        if (c.restarted)
            EXPECT_NEAR(static_cast<double>(p->lastseen), static_cast<double>(now), 1) << c.what;
        else
            EXPECT_EQ(p->lastseen, now - c.lastseenAgo) << c.what;
    }
}
