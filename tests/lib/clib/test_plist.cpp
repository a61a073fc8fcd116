#include "clib/plist.h"
#include "debug/print.h"
#include "path/paths.h"
#include "testenv.h"

#include <cstdlib>
#include <functional>
#include <gtest/gtest.h>
#include <sstream>
#include <vector>

namespace {

/* Distinct fake entries; the list never dereferences them. */
void *entry(int i) { return reinterpret_cast<void *>(static_cast<uintptr_t>(0x1000 + 16 * i)); }

std::vector<void *> entries_of(const PLIST *list)
{
    std::vector<void *> out;
    for (int i = 0; i < PLIST_Num(list); i++)
        out.push_back(list->items[i]);
    return out;
}

/* The expression lines of the assertion records written so far. */
std::vector<std::string> recorded_checks()
{
    std::istringstream in(vrltest::read_file(vrl_path(PATH_ASSERTS)));
    std::vector<std::string> exprs;
    std::string location, expr;
    while (std::getline(in, location) && std::getline(in, expr)) {
        EXPECT_NE(location.find("ASSERTION FAILED"), std::string::npos) << location;
        EXPECT_NE(location.find("plist.cpp:"), std::string::npos) << location;
        exprs.push_back(expr);
    }
    return exprs;
}

class PlistTest : public testing::Test {
protected:
    vrltest::TempRoot root;
};

TEST_F(PlistTest, GrowsByTenAndShrinksOnceFewerThanTenRemained)
{
    PLIST *list = PLIST_New(0);
    ASSERT_EQ(list->capacity, 10);
    for (int i = 0; i < 10; i++)
        PLIST_Add(list, entry(i));
    EXPECT_EQ(list->capacity, 10);
    EXPECT_EQ(PLIST_Add(list, entry(10)), entry(10));
    EXPECT_EQ(list->capacity, 20);
    for (int i = 11; i < 20; i++)
        EXPECT_EQ(list->items[i], nullptr) << "new slot " << i << " not zeroed";
    for (int i = 0; i <= 10; i++)
        EXPECT_EQ(PLIST_Get(list, i), entry(i));

    /* Remove from the front: entries move down, the freed slot is zeroed,
     * and the array halves only when the count before removal was < 10. */
    struct Step {
        int num_before;
        int capacity_after;
    } steps[] = {{11, 20}, {10, 20}, {9, 10}, {8, 10}};
    int first = 0;
    for (const Step &s : steps) {
        ASSERT_EQ(PLIST_Num(list), s.num_before);
        PLIST_Remove(list, 0, 0);
        first++;
        EXPECT_EQ(list->capacity, s.capacity_after) << "removing at num " << s.num_before;
        EXPECT_EQ(list->items[list->num], nullptr);
        EXPECT_EQ(PLIST_Get(list, 0), entry(first));
        EXPECT_EQ(PLIST_Get(list, list->num - 1), entry(10));
    }
    PLIST_Free(list, 0);
    EXPECT_TRUE(recorded_checks().empty());
}

TEST_F(PlistTest, ClearOfFullListDropsArrayAndNextAddReallocates)
{
    struct Case {
        int fill;
        int capacity_after_clear;
    } cases[] = {{10, 0}, {9, 10}, {0, 10}};
    for (const Case &c : cases) {
        PLIST *list = PLIST_New(10);
        for (int i = 0; i < c.fill; i++)
            PLIST_Add(list, entry(i));
        PLIST_Clear(list, 0);
        EXPECT_EQ(PLIST_Num(list), 0);
        EXPECT_EQ(list->capacity, c.capacity_after_clear) << "fill " << c.fill;
        if (c.capacity_after_clear == 0) {
            EXPECT_EQ(list->items, nullptr);
        }
        EXPECT_EQ(PLIST_Add(list, entry(7)), entry(7));
        EXPECT_EQ(list->capacity, 10);
        EXPECT_EQ(PLIST_Get(list, 0), entry(7));
        PLIST_Free(list, 0);
    }
}

TEST_F(PlistTest, InsertRemoveSwapFindKeepOrder)
{
    PLIST *list = PLIST_New(3);
    PLIST_Add(list, entry(1));
    PLIST_Add(list, entry(3));
    PLIST_Insert(list, entry(0), 0);
    PLIST_Insert(list, entry(2), 2); /* full: grows 3 -> 13 */
    PLIST_Insert(list, entry(4), 4); /* at num: appends */
    EXPECT_EQ(entries_of(list), (std::vector<void *>{entry(0), entry(1), entry(2), entry(3), entry(4)}));
    EXPECT_EQ(list->capacity, 13);

    EXPECT_EQ(PLIST_Find(list, entry(3)), 3);
    EXPECT_EQ(PLIST_Find(list, entry(9)), -1);
    PLIST_Add(list, entry(3));
    EXPECT_EQ(PLIST_Find(list, entry(3)), 3) << "first equal entry";

    PLIST_Swap(list, 0, 4);
    PLIST_Remove(list, 2, 0);
    EXPECT_EQ(entries_of(list), (std::vector<void *>{entry(4), entry(1), entry(3), entry(0), entry(3)}));

    PLIST *copy = PLIST_Copy(list);
    EXPECT_EQ(copy->capacity, list->capacity);
    EXPECT_EQ(entries_of(copy), entries_of(list));
    PLIST_Remove(copy, 0, 0);
    EXPECT_EQ(PLIST_Get(list, 0), entry(4)) << "copy shares no array with the original";
    PLIST_Free(copy, 0);
    PLIST_Free(list, 0);
}

TEST_F(PlistTest, CopyOfClearedFullListStillUsable)
{
    PLIST *list = PLIST_New(1);
    PLIST_Add(list, entry(0));
    PLIST_Clear(list, 0);
    PLIST *copy = PLIST_Copy(list);
    EXPECT_EQ(copy->capacity, 0);
    EXPECT_EQ(PLIST_Add(copy, entry(1)), entry(1));
    EXPECT_EQ(PLIST_Get(copy, 0), entry(1));
    PLIST_Free(copy, 0);
    PLIST_Free(list, 0);
}

TEST_F(PlistTest, ReleaseFlagFreesEntries)
{
    /* Under the leak checker a missed free() fails this test. */
    PLIST *list = PLIST_New(0);
    for (int i = 0; i < 12; i++)
        PLIST_Add(list, std::malloc(8));
    PLIST_Remove(list, 5, 1);
    PLIST_Clear(list, 1);
    for (int i = 0; i < 3; i++)
        PLIST_Add(list, std::malloc(8));
    PLIST_Free(list, 1);
}

TEST_F(PlistTest, MisuseIsRecordedAndChangesNothing)
{
    PLIST *list = PLIST_New(0);
    PLIST_Add(list, entry(0));
    PLIST_Add(list, entry(1));
    struct Case {
        const char *what;
        std::function<bool()> op; /* true when the result says "nothing done" */
        const char *check;
    } cases[] = {
        {"get at num", [&] { return PLIST_Get(list, 2) == nullptr; }, "pos >= 0 && pos < list->num"},
        {"get negative", [&] { return PLIST_Get(list, -1) == nullptr; }, "pos >= 0 && pos < list->num"},
        {"insert past num", [&] { return PLIST_Insert(list, entry(5), 3) == nullptr; }, "pos >= 0 && pos <= list->num"},
        {"remove at num", [&] { PLIST_Remove(list, 2, 0); return true; }, "pos >= 0 && pos < list->num"},
        {"swap bad first", [&] { PLIST_Swap(list, -1, 0); return true; }, "pos1 >= 0 && pos1 < list->num"},
        {"swap bad second", [&] { PLIST_Swap(list, 0, 2); return true; }, "pos2 >= 0 && pos2 < list->num"},
        {"add to no list", [] { return PLIST_Add(nullptr, entry(1)) == nullptr; }, "List != NULL"},
        {"get from no list", [] { return PLIST_Get(nullptr, 0) == nullptr; }, "List != NULL"},
        {"find in no list", [] { return PLIST_Find(nullptr, entry(1)) == -1; }, "List != NULL"},
        {"copy no list", [] { return PLIST_Copy(nullptr) == nullptr; }, "List != NULL"},
        {"clear no list", [] { PLIST_Clear(nullptr, 1); return true; }, "List != NULL"},
    };
    std::vector<std::string> expected;
    for (const Case &c : cases) {
        EXPECT_TRUE(c.op()) << c.what;
        EXPECT_EQ(entries_of(list), (std::vector<void *>{entry(0), entry(1)})) << c.what;
        expected.push_back(c.check);
        EXPECT_EQ(recorded_checks(), expected) << c.what;
    }
    EXPECT_EQ(PLIST_Num(nullptr), 0);
    EXPECT_EQ(recorded_checks(), expected) << "an absent list counts as empty without a record";
    PLIST_Free(list, 0);
}

} // namespace
