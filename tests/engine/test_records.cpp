/* Channel and profile records: owned texts, chunk lists, reset. */
#include "channel.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <optional>
#include <string>

using namespace livemon;

// Exercises the channel, profile and chunk list records on their own, without an engine. setString
// puts length-limited copies into the text fields, and chunkListAdd does the same for entry URLs
// while dropping the oldest entry of a full list. resetChannel then has to undo everything such
// calls left in a channel. The last tests pin down type names, error values and media type numbers
// that other code relies on.
TEST(SetString, CopiesCutsAndReplaces)
{
    struct Case {
        const char *text;
        // Counts the terminating zero, like the size of a C buffer: 4 keeps three characters and 1
        // keeps none.
        int limit;
        const char *expect;
    } cases[] = {
        {"http://h/a.m3u8", 1024, "http://h/a.m3u8"},
        {"abcdef", 4, "abc"},
        {"abc", 4, "abc"},
        {"", 10, ""},
        {"x", 1, ""},
    };
    /* A text that may be absent keeps "absent" apart from "empty". */
    std::string field = "old";
    std::optional<std::string> optional;
    for (const auto &c : cases) {
        setString(&field, c.text, c.limit);
        setString(&optional, c.text, c.limit);
        EXPECT_EQ(field, c.expect) << c.text << " limit " << c.limit;
        ASSERT_TRUE(optional.has_value());
        EXPECT_EQ(*optional, c.expect) << c.text << " limit " << c.limit;
    }
    // Null empties a plain string but makes an optional one absent.
    setString(&field, nullptr);
    EXPECT_EQ(field, "");
    setString(&optional, nullptr);
    EXPECT_FALSE(optional.has_value());
}

TEST(SetString, ReplacingWithOwnContentIsSafe)
{
    std::string field;
    setString(&field, "http://h/x");
    setString(&field, field.c_str() + 7, 1024);
    EXPECT_EQ(field, "h/x");
    std::optional<std::string> optional;
    setString(&optional, "http://h/x");
    setString(&optional, optional->c_str() + 7, 1024);
    EXPECT_EQ(optional, "h/x");
}

// Five entries go into a list of three, so 100 and 101 are dropped and index 0 is then 102.
// Indexes count from the oldest kept entry and shift with every drop.
TEST(ChunkList, KeepsNewestCapacityEntriesInOrder)
{
    ChunkList list(3);
    for (int64_t s = 100; s <= 104; s++)
        chunkListAdd(&list, ("c" + std::to_string(s) + ".ts").c_str(), s);
    EXPECT_EQ(list.count(), 3);
    EXPECT_EQ(list.capacity(), 3);
    EXPECT_EQ(list.oldest().sequence, 102);
    EXPECT_EQ(list[0].sequence, 102);
    EXPECT_EQ(list.newest().sequence, 104);
    EXPECT_EQ(list[2].sequence, 104);
    EXPECT_EQ(list[1].url, "c103.ts");
    EXPECT_EQ(chunkListFind(&list, 101), nullptr);
    const ChunkEntry *e = chunkListFind(&list, 103);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->url, "c103.ts");
    // A missing list counts as one without a match, so callers need no check of their own.
    EXPECT_EQ(chunkListFind(nullptr, 103), nullptr);
}

// find returns an index, or -1 without a match, while chunkListFind returns a pointer or null.
// Both search from the oldest end.
TEST(ChunkList, FindTakesTheOldestOfEqualNumbers)
{
    ChunkList list(10);
    chunkListAdd(&list, "first", 7);
    chunkListAdd(&list, "second", 7);
    EXPECT_EQ(chunkListFind(&list, 7)->url, "first");
    EXPECT_EQ(list.find(7), 0);
    EXPECT_EQ(list.find(8), -1);
}

/* The bound holds however the list is filled, a capacity of one included,
 * and entry URLs keep the cut of every owned URL. */
TEST(ChunkList, StaysWithinItsCapacityAndCutsLongUrls)
{
    struct Case {
        int capacity;
        int added;
        // Numbers start at 0, so this is added minus capacity once the list overflows: 25 into 10
        // leaves 15 to 24.
        int64_t oldest;
    } cases[] = {{1, 1, 0}, {1, 4, 3}, {10, 9, 0}, {10, 10, 0}, {10, 25, 15}};
    for (const auto &c : cases) {
        SCOPED_TRACE("capacity " + std::to_string(c.capacity) + ", added " + std::to_string(c.added));
        ChunkList list(c.capacity);
        for (int s = 0; s < c.added; s++) {
            chunkListAdd(&list, std::to_string(s).c_str(), s);
            // Checked after each addition, so that the list may not exceed its bound even for a
            // moment.
            EXPECT_LE(list.count(), c.capacity);
        }
        EXPECT_EQ(list.count(), std::min(c.added, c.capacity));
        EXPECT_EQ(list.oldest().sequence, c.oldest);
        EXPECT_EQ(list.newest().sequence, c.added - 1);
    }
    ChunkList list(2);
    std::string longUrl(2000, 'u');
    chunkListAdd(&list, longUrl.c_str(), 1);
    // A null URL still takes an entry, with an empty text.
    chunkListAdd(&list, nullptr, 2);
    EXPECT_EQ(list.oldest().url, std::string(STR_URL - 1, 'u'));
    EXPECT_EQ(list.newest().url, "");
}

// The record is cleared in place, so the pointer stays usable, and the profile is released
// together with its chunk list. Only the generation carries on, from 41 to 42, so a number
// remembered from before the reset no longer matches.
TEST(ChannelRecord, ResetClearsEverythingAndAdvancesGeneration)
{
    std::unique_ptr<channel> owned = makeChannel(5, "news", 41);
    channel *ch = owned.get();
    ch->type = ChannelType::Hls;
    ch->alarmid = OTT_ERR_CLIENT;
    ch->last_downloaded = 77;
    ch->analyse[3] = 1;
    setString(&ch->url, "http://h/a.m3u8");
    ch->profiles[0] = std::make_unique<profile>();
    setString(&ch->profiles[0]->confurl, "http://h/p.m3u8");
    ch->profiles[0]->chunklist = std::make_unique<ChunkList>(2);
    chunkListAdd(ch->profiles[0]->chunklist.get(), "x", 1);
    resetChannel(ch);
    EXPECT_EQ(ch->generation, 42);
    EXPECT_EQ(ch->type, ChannelType::Unknown);
    EXPECT_EQ(ch->alarmid, 0);
    EXPECT_EQ(ch->last_downloaded, 0);
    EXPECT_EQ(ch->analyse[3], 0);
    EXPECT_STREQ(ch->name, "");
    EXPECT_FALSE(ch->url.has_value());
    EXPECT_EQ(ch->profiles[0], nullptr);
}

TEST(ChannelRecord, TypeNamesAndErrorTexts)
{
    const char *names[] = {"Unknown", "HLS", "Smoothstream", "HDS", "RTMP", "DASH"};
    for (int t = 0; t < CHANNEL_TYPE_COUNT; t++)
        EXPECT_STREQ(channelTypeName(static_cast<ChannelType>(t)), names[t]);
    // Values just outside the enum on either side must not index past the names.
    EXPECT_STREQ(channelTypeName(static_cast<ChannelType>(6)), "Unknown");
    EXPECT_STREQ(channelTypeName(static_cast<ChannelType>(-1)), "Unknown");

    std::unique_ptr<channel> ch = makeChannel(0, "news");
    std::string longText(300, 'e');
    setChannelError(ch.get(), OTT_ERR_CONTENT, longText.c_str());
    EXPECT_EQ(ch->alarmid, 2670);
    // The text is cut to 149 characters, which with the terminating zero makes 150.
    EXPECT_EQ(std::strlen(ch->alarmtxt), 149u);
}

/* Thumbnails and the automatic thumbnail profile take video renditions only:
 * plain video and variant streams, never audio or text. */
TEST(MediaTypes, VideoRenditions)
{
    struct Case {
        MediaType type;
        // The number behind the enum value is fixed here as well, because tables elsewhere cast
        // plain integers to MediaType.
        int shown;
        bool video;
    } cases[] = {
        {MediaType::Unknown, 0, false}, {MediaType::Video, 1, true},      {MediaType::Audio, 2, false},
        {MediaType::Text, 3, false},    {MediaType::OtherText, 4, false}, {MediaType::Variant, 5, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.shown);
        EXPECT_EQ(static_cast<int>(c.type), c.shown);
        EXPECT_EQ(isVideoMediatype(c.type), c.video);
    }
}
