/* box.cpp - box headers, sibling searches and the bootstrap info parser. */
#include "box.h"

#include "bytes.h"
#include "debug/print.h"

#include <cstdio>
#include <cstring>

namespace {

/* The box module's interface stays outside namespace f4f: livemon names its
 * records unqualified. The byte readers are f4f's own. */
using f4f::be_read32;
using f4f::be_read64;
using f4f::ByteReader;

/* The wanted type as four bytes, NUL-padded when shorter. */
struct FourCC {
    char code[4] = {0, 0, 0, 0};
    explicit FourCC(const char *type) { std::memcpy(code, type, strnlen(type, 4)); }
    bool matches(const uint8_t *box) const { return std::memcmp(box + 4, code, 4) == 0; }
};

/* The type of the box at data (8 bytes must be there), printable with %s. */
struct TypeText {
    char text[5];
    explicit TypeText(const uint8_t *box)
    {
        std::memcpy(text, box + 4, 4);
        text[4] = 0;
    }
};

bool isType(const BoxHeader &h, const char *type) { return std::memcmp(h.type, type, 4) == 0; }

bool readStrings(ByteReader &r, uint8_t count, std::vector<std::string> &list)
{
    for (unsigned i = 0; i < count; i++) {
        std::string s;
        if (!r.cstr(s))
            return false;
        list.push_back(std::move(s));
    }
    return true;
}

/* Counts follow the lists, so a half-parsed record is still consistent. */
void syncCounts(SegmentRunTable *t)
{
    t->QualityEntryCount = static_cast<uint8_t>(t->QualityEntry.size());
    t->SegmentRunEntryCount = static_cast<uint32_t>(t->SegmentRunEntries.size());
}

void syncCounts(FragmentRunTable *t)
{
    t->QualityEntryCount = static_cast<uint8_t>(t->QualityEntry.size());
    t->FragmentRunEntryCount = static_cast<uint32_t>(t->FragmentRunEntries.size());
}

void syncCounts(BootstrapInfo *info)
{
    info->ServerEntryCount = static_cast<uint8_t>(info->ServerEntry.size());
    info->QualityEntryCount = static_cast<uint8_t>(info->QualityEntry.size());
    info->SegmentRunTableCount = static_cast<uint8_t>(info->SegmentRunTables.size());
    info->FragmentRunTableCount = static_cast<uint8_t>(info->FragmentRunTables.size());
}

long readSegmentRunBox(const uint8_t *data, size_t length, SegmentRunTable *t)
{
    BoxHeader h;
    int hl = ReadBoxHeader(data, length, &h);
    if (hl < 0 || !isType(h, "asrt") || length - hl < 5)
        return -1;
    ByteReader r(data, length, hl);
    uint32_t flags, count;
    uint8_t qualities;
    if (!r.u8(t->Version) || !r.u24(flags) || !r.u8(qualities))
        return -1;
    t->Update = static_cast<uint8_t>(flags);
    if (!readStrings(r, qualities, t->QualityEntry) || !r.u32(count) || count == 0)
        return -1;
    if (count > r.remaining() / 8)
        return -1;
    t->SegmentRunEntries.reserve(count);
    for (uint32_t i = 0; i < count; i++) {
        SegmentRunEntry e;
        r.u32(e.FirstSegment);
        r.u32(e.FragmentsPerSegment);
        t->SegmentRunEntries.push_back(e);
    }
    return static_cast<long>(r.pos());
}

long readFragmentRunBox(const uint8_t *data, size_t length, FragmentRunTable *t)
{
    BoxHeader h;
    int hl = ReadBoxHeader(data, length, &h);
    if (hl < 0 || !isType(h, "afrt") || length - hl < 9)
        return -1;
    ByteReader r(data, length, hl);
    uint32_t flags, count;
    uint8_t qualities;
    if (!r.u8(t->Version) || !r.u24(flags) || !r.u32(t->TimeScale) || !r.u8(qualities))
        return -1;
    t->Update = static_cast<uint8_t>(flags);
    if (!readStrings(r, qualities, t->QualityEntry) || !r.u32(count) || count == 0)
        return -1;
    if (count > r.remaining() / 16) /* every entry takes at least 16 bytes */
        return -1;
    t->FragmentRunEntries.reserve(count);
    for (uint32_t i = 0; i < count; i++) {
        FragmentRunEntry e{};
        if (!r.u32(e.FirstFragment) || !r.u64(e.FirstFragmentTimestamp) || !r.u32(e.FragmentDuration))
            return -1;
        if (e.FragmentDuration == 0 && !r.u8(e.DiscontinuityIndicator))
            return -1;
        t->FragmentRunEntries.push_back(e);
    }
    return static_cast<long>(r.pos());
}

long readBootstrapBox(const uint8_t *data, size_t length, BootstrapInfo *info)
{
    if (length < 29)
        return -1;
    BoxHeader h;
    int hl = ReadBoxHeader(data, length, &h);
    if (hl < 0 || !isType(h, "abst"))
        return -1;
    ByteReader r(data, length, hl);
    uint32_t flags;
    uint8_t access, servers, qualities;
    if (!r.u8(info->Version) || !r.u24(flags) || !r.u32(info->BootstrapinfoVersion) || !r.u8(access) ||
        !r.u32(info->TimeScale) || !r.u64(info->CurrentMediaTime) || !r.u64(info->SmpteTimeCodeOffset))
        return -1;
    info->Profile = access >> 6;
    info->Live = (access >> 5) & 1;
    info->Update = (access >> 4) & 1;
    if (!r.cstr(info->MovieIdentifier) || !r.u8(servers) || !readStrings(r, servers, info->ServerEntry))
        return -1;
    if (!r.u8(qualities) || !readStrings(r, qualities, info->QualityEntry))
        return -1;
    if (!r.cstr(info->DrmData) || !r.cstr(info->MetaData))
        return -1;

    uint8_t tables;
    if (!r.u8(tables) || tables == 0)
        return -1;
    for (unsigned i = 0; i < tables; i++) {
        SegmentRunTable t{};
        long used = ParseSegmentRunTable(data + r.pos(), r.remaining(), &t);
        if (used < 0)
            return -1;
        info->SegmentRunTables.push_back(std::move(t));
        r.skip(static_cast<size_t>(used));
    }
    if (!r.u8(tables) || tables == 0)
        return -1;
    for (unsigned i = 0; i < tables; i++) {
        FragmentRunTable t{};
        long used = ParseFragmentRunTable(data + r.pos(), r.remaining(), &t);
        if (used < 0)
            return -1;
        info->FragmentRunTables.push_back(std::move(t));
        r.skip(static_cast<size_t>(used));
    }
    return static_cast<long>(r.pos());
}

} // namespace

int ReadBoxHeader(const uint8_t *data, size_t available, BoxHeader *header)
{
    ASSERT(header);
    if (available < 8)
        return -1;
    uint32_t size = be_read32(data);
    std::memcpy(header->type, data + 4, 4);
    header->type[4] = 0;
    if (size != 1) {
        header->totalSize = size;
        header->extended = false;
        return 8;
    }
    if (available < 16)
        return -1;
    header->totalSize = be_read64(data + 8);
    header->extended = true;
    return 16;
}

long FindTopHeader(const uint8_t *data, size_t length, const char *type)
{
    ASSERT(type);
    std::printf("\nFindTopHeader(%s)\n\n", type);
    FourCC want(type);
    size_t offset = 0;
    for (;;) {
        size_t remaining = length - offset;
        if (remaining < 8)
            return -1;
        if (want.matches(data + offset))
            return static_cast<long>(offset);
        BoxHeader h;
        int hl = ReadBoxHeader(data + offset, remaining, &h);
        if (hl < 0 || h.totalSize < static_cast<uint64_t>(hl))
            return -1;
        /* The next box is looked at only when at least 9 bytes of it are there. */
        if (h.totalSize >= remaining || remaining - h.totalSize < 9)
            return -1;
        offset += h.totalSize;
    }
}

int FindNumberOfHeaders(const uint8_t *data, size_t length, const char *type)
{
    ASSERT(type);
    std::printf("\nFindNumberOfHeaders(%s)\n", type);
    FourCC want(type);
    int count = 0;
    size_t offset = 0;
    while (length - offset >= 8) {
        size_t remaining = length - offset;
        if (!want.matches(data + offset)) {
            std::printf("Found nonmatching box %s, returning %d\n\n", TypeText(data + offset).text, count);
            return count;
        }
        count++;
        BoxHeader h;
        int hl = ReadBoxHeader(data + offset, remaining, &h);
        if (hl < 0 || h.totalSize < static_cast<uint64_t>(hl))
            break;
        if (h.totalSize >= remaining || remaining - h.totalSize < 9)
            break;
        offset += h.totalSize;
    }
    std::printf("Ran outside, returning %d\n\n", count);
    return count;
}

long ParseBootstrapInfo(const uint8_t *data, size_t length, BootstrapInfo *info)
{
    ASSERT(info);
    long used = readBootstrapBox(data, length, info);
    syncCounts(info);
    return used;
}

long ParseSegmentRunTable(const uint8_t *data, size_t length, SegmentRunTable *table)
{
    ASSERT(table);
    long used = readSegmentRunBox(data, length, table);
    syncCounts(table);
    return used;
}

long ParseFragmentRunTable(const uint8_t *data, size_t length, FragmentRunTable *table)
{
    ASSERT(table);
    long used = readFragmentRunBox(data, length, table);
    syncCounts(table);
    return used;
}

void FreeBootstrapInfo(BootstrapInfo *info)
{
    ASSERT(info);
    *info = BootstrapInfo{};
}
