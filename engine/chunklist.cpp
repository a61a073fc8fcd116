/* chunklist.cpp - the bounded list of a profile's recent chunks. */
#include "channel.h"

#include "debug/print.h"

#include <cstring>
#include <utility>

namespace livemon {

ChunkList::ChunkList(int capacity) : capacity_(capacity)
{
    ASSERT(capacity > 0);
}

// The oldest entries leave from the front: with capacity 3, adding 10 to 7, 8, 9 leaves 8, 9, 10.
void ChunkList::add(std::string url, int64_t sequence)
{
    entries_.push_back({std::move(url), sequence});
    while (count() > capacity_)
        entries_.pop_front();
}

// Searches from the oldest entry, so of two with the same sequence the older is found.
int ChunkList::find(int64_t sequence) const
{
    for (int i = 0; i < count(); i++)
        if ((*this)[i].sequence == sequence)
            return i;
    return -1;
}

void chunkListAdd(ChunkList *list, const char *url, int64_t sequence)
{
    ASSERT(list != nullptr);
    std::string copy;
    setString(&copy, url ? url : "");
    list->add(std::move(copy), sequence);
}

// The result points into the list; a later add may drop that entry.
const ChunkEntry *chunkListFind(const ChunkList *list, int64_t sequence)
{
    if (!list)
        return nullptr;
    int i = list->find(sequence);
    return i < 0 ? nullptr : &(*list)[i];
}

} // namespace livemon
