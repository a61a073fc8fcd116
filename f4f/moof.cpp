/* moof.cpp - movie fragment parsers (moof, mfhd, traf, tfhd, trun). */
#include "moof.h"

#include "box.h"
#include "bytes.h"
#include "debug/print.h"

#include <bit>
#include <cstring>

namespace f4f {

namespace {

/* The header of a box of the wanted type, followed by at least
 * minContent bytes: its length, or -1. */
int openBox(const uint8_t *data, size_t length, const char *type, size_t minContent)
{
    BoxHeader h;
    int hl = ReadBoxHeader(data, length, &h);
    if (hl < 0 || std::memcmp(h.type, type, 4) != 0 || length - hl < minContent)
        return -1;
    return hl;
}

bool readOptional(ByteReader &r, uint32_t flags, uint32_t bit, uint32_t &v) { return !(flags & bit) || r.u32(v); }

} // namespace

long ParseMovieFragmentHeader(const uint8_t *data, size_t length, MovieFragmentHeader *header)
{
    ASSERT(header);
    int hl = openBox(data, length, "mfhd", 8);
    if (hl < 0)
        return -1;
    ByteReader r(data, length, hl);
    uint32_t flags;
    r.u8(header->Version);
    r.u24(flags);
    r.u32(header->SequenceNumber);
    return static_cast<long>(r.pos());
}

long ParseTrackFragmentHeader(const uint8_t *data, size_t length, TrackFragmentHeader *header)
{
    ASSERT(header);
    int hl = openBox(data, length, "tfhd", 8);
    if (hl < 0)
        return -1;
    ByteReader r(data, length, hl);
    TrackFragmentHeader &t = *header;
    r.u8(t.Version);
    r.u24(t.Flags);
    r.u32(t.TrackId);
    if ((t.Flags & TFHD_BASE_DATA_OFFSET) && !r.u64(t.BaseDataOffset))
        return -1;
    if (!readOptional(r, t.Flags, TFHD_SAMPLE_DESCRIPTION_INDEX, t.SampleDescriptionIndex) ||
        !readOptional(r, t.Flags, TFHD_DEFAULT_SAMPLE_DURATION, t.DefaultSampleDuration) ||
        !readOptional(r, t.Flags, TFHD_DEFAULT_SAMPLE_SIZE, t.DefaultSampleSize) ||
        !readOptional(r, t.Flags, TFHD_DEFAULT_SAMPLE_FLAGS, t.DefaultSampleFlags))
        return -1;
    return static_cast<long>(r.pos());
}

long ParseTrackRun(const uint8_t *data, size_t length, TrackRun *run)
{
    ASSERT(run);
    int hl = openBox(data, length, "trun", 8);
    if (hl < 0)
        return -1;
    ByteReader r(data, length, hl);
    r.u8(run->Version);
    r.u24(run->Flags);
    r.u32(run->SampleCount);
    const uint32_t f = run->Flags;
    if (!readOptional(r, f, TRUN_DATA_OFFSET, run->DataOffset) ||
        !readOptional(r, f, TRUN_FIRST_SAMPLE_FLAGS, run->FirstSampleFlags))
        return -1;

    size_t perSample = 4 * std::popcount(f & 0xF00u);
    if (perSample == 0)
        return static_cast<long>(r.pos());
    if (run->SampleCount > r.remaining() / perSample)
        return -1;
    run->Samples.reserve(run->SampleCount);
    for (uint32_t i = 0; i < run->SampleCount; i++) {
        TrackRunSample s{};
        readOptional(r, f, TRUN_SAMPLE_DURATION, s.Duration);
        readOptional(r, f, TRUN_SAMPLE_SIZE, s.Size);
        readOptional(r, f, TRUN_SAMPLE_FLAGS, s.Flags);
        readOptional(r, f, TRUN_SAMPLE_COMPOSITION_TIME_OFFSET, s.CompositionTimeOffset);
        run->Samples.push_back(s);
    }
    return static_cast<long>(r.pos());
}

long ParseTrackFragment(const uint8_t *data, size_t length, TrackFragment *fragment)
{
    ASSERT(fragment);
    int hl = openBox(data, length, "traf", 0);
    if (hl < 0)
        return -1;
    size_t pos = static_cast<size_t>(hl);
    long used = ParseTrackFragmentHeader(data + pos, length - pos, &fragment->Header);
    if (used < 0)
        return -1;
    pos += static_cast<size_t>(used);

    /* One byte holds the count, as in the stored layouts of these records. */
    fragment->TrackRunCount = static_cast<uint8_t>(FindNumberOfHeaders(data + pos, length - pos, "trun"));
    for (unsigned i = 0; i < fragment->TrackRunCount; i++) {
        TrackRun run{};
        used = ParseTrackRun(data + pos, length - pos, &run);
        if (used < 0)
            return -1;
        fragment->TrackRuns.push_back(std::move(run));
        pos += static_cast<size_t>(used);
    }
    return static_cast<long>(pos);
}

long ParseMovieFragment(const uint8_t *data, size_t length, MovieFragment *fragment)
{
    ASSERT(fragment);
    int hl = openBox(data, length, "moof", 0);
    if (hl < 0)
        return -1;
    size_t pos = static_cast<size_t>(hl);
    long used = ParseMovieFragmentHeader(data + pos, length - pos, &fragment->Header);
    if (used < 0)
        return -1;
    pos += static_cast<size_t>(used);

    fragment->TrackFragmentCount = static_cast<uint8_t>(FindNumberOfHeaders(data + pos, length - pos, "traf"));
    for (unsigned i = 0; i < fragment->TrackFragmentCount; i++) {
        TrackFragment traf{};
        used = ParseTrackFragment(data + pos, length - pos, &traf);
        if (used < 0)
            return -1;
        fragment->TrackFragments.push_back(std::move(traf));
        pos += static_cast<size_t>(used);
    }
    return static_cast<long>(pos);
}

} // namespace f4f
