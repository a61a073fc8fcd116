/* hds_boxes.h - hand-made bootstrap (abst) boxes for the HDS tests. */
#pragma once

#include "../f4f/f4f_fixtures.h"

#include <cstdint>
#include <vector>

namespace hdstest {

using f4ftest::Builder;
using f4ftest::Bytes;

struct Seg {
    uint32_t first;
    uint32_t perSegment;
};

/* duration 0 makes a discontinuity entry carrying indicator. */
struct Frag {
    uint32_t first;
    uint64_t timestamp;
    uint32_t duration;
    uint8_t indicator = 0;
};

inline Bytes asrt(const std::vector<Seg> &entries)
{
    Builder b;
    b.u8(0).u24(0).u8(0).u32(uint32_t(entries.size()));
    for (const Seg &s : entries)
        b.u32(s.first).u32(s.perSegment);
    return f4ftest::box("asrt", b);
}

inline Bytes afrt(uint32_t timescale, const std::vector<Frag> &entries)
{
    Builder b;
    b.u8(0).u24(0).u32(timescale).u8(0).u32(uint32_t(entries.size()));
    for (const Frag &f : entries) {
        b.u32(f.first).u64(f.timestamp).u32(f.duration);
        if (f.duration == 0)
            b.u8(f.indicator);
    }
    return f4ftest::box("afrt", b);
}

/* An abst box with the given tables. */
inline Bytes abst(bool live, uint64_t mediaTime, const std::vector<Bytes> &segmentTables,
                  const std::vector<Bytes> &fragmentTables, uint32_t timescale = 1000)
{
    Builder b;
    b.u8(0).u24(0).u32(1).u8(live ? 0x20 : 0).u32(timescale).u64(mediaTime).u64(0);
    b.str("").u8(0).u8(0).str("").str("");
    b.u8(uint32_t(segmentTables.size()));
    for (const Bytes &t : segmentTables)
        b.raw(t);
    b.u8(uint32_t(fragmentTables.size()));
    for (const Bytes &t : fragmentTables)
        b.raw(t);
    return f4ftest::box("abst", b);
}

} // namespace hdstest
