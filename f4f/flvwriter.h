/* flvwriter.h - turns the mdat box of an HDS fragment into an FLV file.
 *
 * An HDS fragment's mdat box holds FLV tags, each followed by its 4-byte
 * previous-tag-size field, as they stand in an FLV file. The writer emits
 * the FLV header, one script-data tag with the presentation's metadata and
 * then the audio and video tags of the mdat box. On the way it rebases the
 * timestamps so that the output starts near zero without jumps, keeps only
 * the first AVC and AAC sequence header, drops AVC/AAC packets that come
 * before their sequence header and moves timestamps that do not increase.
 *
 * One ConversionState serves one output file: InitConversionState, then
 * WriteFlvHeader, WriteMetadataTag and ConvertMdat on the same file. */
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

namespace f4f {

struct ConversionState {
    int64_t baseTimestamp;           /* subtracted from input timestamps; -1: not set */
    uint32_t maxTimestampGap;        /* largest accepted step, ms; also the stale window */
    uint32_t prevTagSize;            /* length of the previous-tag-size field */
    uint32_t tagHeaderLen;           /* length of a tag header */
    int64_t lastAudioTimestamp;      /* last written audio timestamp; -1: none */
    int64_t lastVideoTimestamp;      /* last written video timestamp; -1: none */
    bool lastVideoWasSequenceHeader;
    bool lastAudioWasSequenceHeader;
    bool avcSequenceHeaderWritten;
    bool aacSequenceHeaderWritten;
};

enum : uint8_t { FLV_TAG_AUDIO = 8, FLV_TAG_VIDEO = 9, FLV_TAG_SCRIPT = 18 };

/* The largest payload a tag's 24-bit data size can carry. */
inline constexpr size_t FLV_MAX_DATA_SIZE = 0xFFFFFF;

void InitConversionState(ConversionState *state);

/* 0 when all 13 header bytes were written, else nonzero. */
int WriteFlvHeader(FILE *out);

/* One script-data tag carrying the metadata, whose last byte becomes the
 * object-end marker. 0 when the whole tag was written, else nonzero (also
 * when the metadata is too long for a tag). */
int WriteMetadataTag(const uint8_t *metadata, size_t length, ConversionState *state, FILE *out);

/* Converts the tags of the mdat box at mdat; available counts the bytes
 * from the box header to the end of the fragment data. Timestamps that are
 * changed are also stored back into the tags. out may be null: every rule
 * then runs and updates the state, and nothing is written.
 * 0, or 1 when the mdat box header is malformed. */
int ConvertMdat(uint8_t *mdat, size_t available, ConversionState *state, FILE *out);

/* ConvertMdat writing the tags on fd without a stream buffer, many tags
 * per writev straight from mdat's memory. writeError (may be null)
 * receives the errno of the first write that took nothing (a tag then is
 * incomplete or missing), 0 when there was none. Messages are those of
 * ConvertMdat; a write that stops short is followed tag by tag, with the
 * same messages and retries as on a stream. */
int ConvertMdatToFd(uint8_t *mdat, size_t available, ConversionState *state, int fd, int *writeError);

} // namespace f4f
