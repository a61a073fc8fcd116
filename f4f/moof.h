/* moof.h - the movie fragment box of an F4F fragment and its children.
 *
 * A moof box holds one mfhd box and a run of traf boxes; each traf holds a
 * tfhd box and a run of trun boxes. Fields are read in box order; the
 * optional ones only when their flag bit is set. Like the bootstrap parsers,
 * every parser here reads only the bytes it is given and answers the bytes
 * consumed (header to last field read) or -1. */
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace f4f {

struct MovieFragmentHeader {
    uint8_t Version;
    uint32_t SequenceNumber;
};

/* tfhd flag bits selecting the optional fields. */
enum : uint32_t {
    TFHD_BASE_DATA_OFFSET = 0x01,
    TFHD_SAMPLE_DESCRIPTION_INDEX = 0x02,
    TFHD_DEFAULT_SAMPLE_DURATION = 0x08,
    TFHD_DEFAULT_SAMPLE_SIZE = 0x10,
    TFHD_DEFAULT_SAMPLE_FLAGS = 0x20,
};

struct TrackFragmentHeader {
    uint8_t Version;
    uint32_t Flags; /* 24 bits */
    uint32_t TrackId;
    uint64_t BaseDataOffset;
    uint32_t SampleDescriptionIndex;
    uint32_t DefaultSampleDuration;
    uint32_t DefaultSampleSize;
    uint32_t DefaultSampleFlags;
};

/* trun flag bits. */
enum : uint32_t {
    TRUN_DATA_OFFSET = 0x001,
    TRUN_FIRST_SAMPLE_FLAGS = 0x004,
    TRUN_SAMPLE_DURATION = 0x100,
    TRUN_SAMPLE_SIZE = 0x200,
    TRUN_SAMPLE_FLAGS = 0x400,
    TRUN_SAMPLE_COMPOSITION_TIME_OFFSET = 0x800,
};

struct TrackRunSample {
    uint32_t Duration;
    uint32_t Size;
    uint32_t Flags;
    uint32_t CompositionTimeOffset;
};

struct TrackRun {
    uint8_t Version;
    uint32_t Flags; /* 24 bits */
    uint32_t SampleCount;
    uint32_t DataOffset;
    uint32_t FirstSampleFlags;
    /* One record per sample when the flags select any per-sample field;
     * empty when they select none (the records would carry nothing). */
    std::vector<TrackRunSample> Samples;
};

struct TrackFragment {
    TrackFragmentHeader Header;
    uint8_t TrackRunCount;
    std::vector<TrackRun> TrackRuns;
};

struct MovieFragment {
    MovieFragmentHeader Header;
    uint8_t TrackFragmentCount;
    std::vector<TrackFragment> TrackFragments;
};

long ParseMovieFragment(const uint8_t *data, size_t length, MovieFragment *fragment);
long ParseMovieFragmentHeader(const uint8_t *data, size_t length, MovieFragmentHeader *header);
long ParseTrackFragment(const uint8_t *data, size_t length, TrackFragment *fragment);
long ParseTrackFragmentHeader(const uint8_t *data, size_t length, TrackFragmentHeader *header);
long ParseTrackRun(const uint8_t *data, size_t length, TrackRun *run);

} // namespace f4f
