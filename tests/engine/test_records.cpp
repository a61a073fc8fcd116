/* Channel and profile records: owned texts, chunk lists, reset. */
#include "channel.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

TEST(SetString, CopiesCutsAndReplaces)
{
    struct Case {
        const char *text;
        int limit;
        const char *expect;
    } cases[] = {
        {"http://h/a.m3u8", 1024, "http://h/a.m3u8"},
        {"abcdef", 4, "abc"},
        {"abc", 4, "abc"},
        {"", 10, ""},
        {"x", 1, ""},
    };
    char *field = nullptr;
    for (const auto &c : cases) {
        setString(&field, c.text, c.limit);
        ASSERT_NE(field, nullptr);
        EXPECT_STREQ(field, c.expect) << c.text << " limit " << c.limit;
        EXPECT_NE(field, c.text);
    }
    setString(&field, nullptr);
    EXPECT_EQ(field, nullptr);
}

TEST(SetString, ReplacingWithOwnContentIsSafe)
{
    char *field = nullptr;
    setString(&field, "http://h/x");
    setString(&field, field + 7, 1024);
    EXPECT_STREQ(field, "h/x");
    setString(&field, nullptr);
}

TEST(ChunkList, KeepsNewestCapacityEntriesInOrder)
{
    ChunkList *list = chunkListNew(3);
    for (int64_t s = 100; s <= 104; s++)
        chunkListAdd(list, ("c" + std::to_string(s) + ".ts").c_str(), s);
    EXPECT_EQ(list->count, 3);
    ASSERT_NE(list->oldest, nullptr);
    EXPECT_EQ(list->oldest->sequence, 102);
    EXPECT_EQ(list->oldest->older, nullptr);
    EXPECT_EQ(list->newest->sequence, 104);
    EXPECT_EQ(list->newest->newer, nullptr);
    EXPECT_STREQ(list->newest->older->url, "c103.ts");
    EXPECT_EQ(chunkListFind(list, 101), nullptr);
    ChunkEntry *e = chunkListFind(list, 103);
    ASSERT_NE(e, nullptr);
    EXPECT_STREQ(e->url, "c103.ts");
    EXPECT_EQ(chunkListFind(nullptr, 103), nullptr);
    chunkListFree(list);
}

TEST(ChunkList, FindTakesTheOldestOfEqualNumbers)
{
    ChunkList *list = chunkListNew(10);
    chunkListAdd(list, "first", 7);
    chunkListAdd(list, "second", 7);
    EXPECT_STREQ(chunkListFind(list, 7)->url, "first");
    chunkListFree(list);
}

TEST(ChannelRecord, ResetClearsEverythingAndAdvancesGeneration)
{
    channel *ch = newChannel();
    ch->generation = 41;
    ch->type = CHANNEL_HLS;
    ch->alarmid = OTT_ERR_CLIENT;
    ch->last_downloaded = 77;
    ch->analyse[3] = 1;
    setText(ch->name, STR_NAME, "news");
    setString(&ch->url, "http://h/a.m3u8");
    ch->profiles[0] = newProfile();
    setString(&ch->profiles[0]->confurl, "http://h/p.m3u8");
    ch->profiles[0]->chunklist = chunkListNew(2);
    chunkListAdd(ch->profiles[0]->chunklist, "x", 1);
    resetChannel(ch);
    EXPECT_EQ(ch->generation, 42);
    EXPECT_EQ(ch->type, 0);
    EXPECT_EQ(ch->alarmid, 0);
    EXPECT_EQ(ch->last_downloaded, 0);
    EXPECT_EQ(ch->analyse[3], 0);
    EXPECT_STREQ(ch->name, "");
    EXPECT_EQ(ch->url, nullptr);
    EXPECT_EQ(ch->profiles[0], nullptr);
    freeChannel(ch);
}

TEST(ChannelRecord, TypeNamesAndErrorTexts)
{
    const char *names[] = {"Unknown", "HLS", "Smoothstream", "HDS", "RTMP", "DASH"};
    for (int t = 0; t < CHANNEL_TYPE_COUNT; t++)
        EXPECT_STREQ(channelTypeName(t), names[t]);
    EXPECT_STREQ(channelTypeName(6), "Unknown");
    EXPECT_STREQ(channelTypeName(-1), "Unknown");

    channel *ch = newChannel();
    std::string longText(300, 'e');
    setChannelError(ch, OTT_ERR_CONTENT, longText.c_str());
    EXPECT_EQ(ch->alarmid, 2670);
    EXPECT_EQ(std::strlen(ch->alarmtxt), 149u);
    freeChannel(ch);
}
