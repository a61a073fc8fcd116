/* chunklist.cpp - the bounded list of a profile's recent chunks. */
#include "channel.h"

#include "debug/print.h"

#include <cstdlib>

ChunkList *chunkListNew(int capacity)
{
    ASSERT(capacity > 0);
    auto *list = static_cast<ChunkList *>(std::calloc(1, sizeof(ChunkList)));
    ASSERT(list != nullptr);
    list->capacity = capacity;
    return list;
}

static void dropOldest(ChunkList *list)
{
    ChunkEntry *e = list->oldest;
    list->oldest = e->newer;
    if (list->oldest)
        list->oldest->older = nullptr;
    else
        list->newest = nullptr;
    list->count--;
    std::free(e->url);
    std::free(e);
}

void chunkListAdd(ChunkList *list, const char *url, int64_t sequence)
{
    ASSERT(list != nullptr);
    auto *e = static_cast<ChunkEntry *>(std::calloc(1, sizeof(ChunkEntry)));
    ASSERT(e != nullptr);
    setString(&e->url, url ? url : "");
    e->sequence = sequence;
    e->older = list->newest;
    if (list->newest)
        list->newest->newer = e;
    else
        list->oldest = e;
    list->newest = e;
    list->count++;
    while (list->count > list->capacity)
        dropOldest(list);
}

ChunkEntry *chunkListFind(ChunkList *list, int64_t sequence)
{
    if (!list)
        return nullptr;
    for (ChunkEntry *e = list->oldest; e; e = e->newer)
        if (e->sequence == sequence)
            return e;
    return nullptr;
}

void chunkListFree(ChunkList *list)
{
    if (!list)
        return;
    while (list->oldest)
        dropOldest(list);
    std::free(list);
}
