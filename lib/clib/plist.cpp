/* plist.cpp - pointer list.
 *
 * Growth and shrink are deliberately linear (10 slots at a time): lists
 * here are short, and the slack stays small. */
#include "clib/plist.h"

#include "debug/print.h"

#include <cstdlib>
#include <cstring>

namespace {

constexpr int PLIST_STEP = 10;

/* Misuse checks are recorded, never fatal. */
bool list_present(const PLIST *list, const char *file, int line)
{
    return assertion_check(list != nullptr, "List != NULL", file, line) != 0;
}
#define LIST_PRESENT(l) list_present((l), __FILE__, __LINE__)

void **alloc_items(int slots)
{
    return static_cast<void **>(std::calloc(static_cast<size_t>(slots), sizeof(void *)));
}

/* Moves the live entries into a fresh, zeroed array of the given size. */
void resize_items(PLIST *list, int slots)
{
    void **old = list->items;
    list->items = alloc_items(slots);
    ASSERT(list->items != NULL);
    if (list->num > 0)
        std::memcpy(list->items, old, static_cast<size_t>(list->num) * sizeof(void *));
    std::free(old);
    list->capacity = slots;
}

} // namespace

PLIST *PLIST_New(int capacity)
{
    if (capacity < 1)
        capacity = PLIST_STEP;
    PLIST *list = static_cast<PLIST *>(std::malloc(sizeof(PLIST)));
    ASSERT(list != NULL);
    list->capacity = capacity;
    list->num = 0;
    list->items = alloc_items(capacity);
    ASSERT(list->items != NULL);
    return list;
}

void *PLIST_Insert(PLIST *list, void *item, int pos)
{
    if (!LIST_PRESENT(list))
        return nullptr;
    if (!ASSERT_CHECK(pos >= 0 && pos <= list->num))
        return nullptr;
    if (list->num == list->capacity)
        resize_items(list, list->num + PLIST_STEP);
    std::memmove(&list->items[pos + 1], &list->items[pos],
                 static_cast<size_t>(list->num - pos) * sizeof(void *));
    list->items[pos] = item;
    list->num++;
    return item;
}

void *PLIST_Add(PLIST *list, void *item)
{
    if (!LIST_PRESENT(list))
        return nullptr;
    return PLIST_Insert(list, item, list->num);
}

void PLIST_Remove(PLIST *list, int pos, int release)
{
    if (!LIST_PRESENT(list))
        return;
    if (!ASSERT_CHECK(pos >= 0 && pos < list->num))
        return;
    if (release)
        std::free(list->items[pos]);
    std::memmove(&list->items[pos], &list->items[pos + 1],
                 static_cast<size_t>(list->num - pos - 1) * sizeof(void *));
    list->items[list->num - 1] = nullptr;
    int smaller = list->capacity - PLIST_STEP;
    if (smaller > 0 && list->num < smaller) {
        list->num--; /* only live entries are carried over */
        resize_items(list, smaller);
        return;
    }
    list->num--;
}

void PLIST_Clear(PLIST *list, int release)
{
    if (!LIST_PRESENT(list))
        return;
    if (release) {
        for (int i = 0; i < list->num; i++)
            std::free(list->items[i]);
    }
    if (list->num == list->capacity) {
        std::free(list->items);
        list->items = nullptr;
        list->capacity = 0;
    } else if (list->items) {
        std::memset(list->items, 0, static_cast<size_t>(list->num) * sizeof(void *));
    }
    list->num = 0;
}

void PLIST_Free(PLIST *list, int release)
{
    if (!LIST_PRESENT(list))
        return;
    PLIST_Clear(list, release);
    std::free(list->items);
    std::free(list);
}

void *PLIST_Get(const PLIST *list, int pos)
{
    if (!LIST_PRESENT(list))
        return nullptr;
    if (!ASSERT_CHECK(pos >= 0 && pos < list->num))
        return nullptr;
    return list->items[pos];
}

int PLIST_Num(const PLIST *list) { return list ? list->num : 0; }

int PLIST_Find(const PLIST *list, const void *item)
{
    if (!LIST_PRESENT(list))
        return -1;
    for (int i = 0; i < list->num; i++) {
        if (list->items[i] == item)
            return i;
    }
    return -1;
}

void PLIST_Swap(PLIST *list, int pos1, int pos2)
{
    if (!LIST_PRESENT(list))
        return;
    if (!ASSERT_CHECK(pos1 >= 0 && pos1 < list->num) || !ASSERT_CHECK(pos2 >= 0 && pos2 < list->num))
        return;
    void *tmp = list->items[pos1];
    list->items[pos1] = list->items[pos2];
    list->items[pos2] = tmp;
}

PLIST *PLIST_Copy(const PLIST *list)
{
    if (!LIST_PRESENT(list))
        return nullptr;
    PLIST *newList = static_cast<PLIST *>(std::malloc(sizeof(PLIST)));
    ASSERT(newList != NULL);
    newList->capacity = list->capacity;
    newList->num = list->num;
    newList->items = nullptr;
    if (list->capacity > 0) {
        newList->items = alloc_items(list->capacity);
        ASSERT(newList->items != NULL);
        if (list->num > 0)
            std::memcpy(newList->items, list->items, static_cast<size_t>(list->num) * sizeof(void *));
    }
    return newList;
}
