/* flvwriter.cpp - FLV header, metadata tag and the tag loop over an mdat box. */
#include "flvwriter.h"

#include "box.h"
#include "bytes.h"
#include "debug/print.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <sys/uio.h>
#include <unistd.h>
#include <vector>

namespace f4f {

namespace {

constexpr uint32_t NO_TIMESTAMP = 0xFFFFFFFF;
constexpr uint32_t REBASE_STEP = 40; /* where a rebased tag lands after the newest one */
constexpr uint32_t REPAIR_STEP = 8;  /* where a repaired tag lands after its predecessor */
constexpr uint32_t BASE_KEPT_UP_TO = 1000;
constexpr uint8_t VIDEO_INFO_FRAME = 5;
constexpr uint8_t CODEC_AVC = 7;
constexpr uint8_t SOUND_AAC = 10;
constexpr uint8_t AVC_SEQUENCE_HEADER = 0, AVC_END_OF_SEQUENCE = 2;
constexpr uint8_t AAC_SEQUENCE_HEADER = 0;

void put24(uint8_t *p, uint32_t v)
{
    p[0] = uint8_t(v >> 16);
    p[1] = uint8_t(v >> 8);
    p[2] = uint8_t(v);
}

void put32(uint8_t *p, uint32_t v)
{
    p[0] = uint8_t(v >> 24);
    put24(p + 1, v);
}

uint32_t tagTimestamp(const uint8_t *tag) { return be_read24(tag + 4) | uint32_t(tag[7]) << 24; }

void storeTimestamp(uint8_t *tag, uint32_t ts)
{
    put24(tag + 4, ts);
    tag[7] = uint8_t(ts >> 24);
}

void traceTag(const uint8_t *tag, const ConversionState *s)
{
    const char *kind = tag[0] == FLV_TAG_AUDIO ? "audio" : tag[0] == FLV_TAG_VIDEO ? "video" : "other";
    uint32_t raw = uint32_t(tag[4]) | uint32_t(tag[5]) << 8 | uint32_t(tag[6]) << 16 | uint32_t(tag[7]) << 24;
    std::printf("** packet type: %s\n", kind);
    std::printf("r24:    %02x %02x %02x\n", tag[1], tag[2], tag[3]);
    std::printf("little...");
    std::printf("o32: %02x %02x %02x %02x\n", tag[3], tag[2], tag[1], 0);
    std::printf("** packet size: %d\n", int(be_read24(tag + 1)));
    std::printf("pre  - packetTS: %u\n", raw);
    std::printf("post - packetTS: %u\n", tagTimestamp(tag));
    std::printf("** tagHeaderLen: %d\n", int(s->tagHeaderLen));
    std::printf("** prevTagSize: %d\n", int(s->prevTagSize));
}

/* Moves an input timestamp onto the output time line: the first audio or
 * video tag fixes the base, and a step of more than maxTimestampGap from the
 * newest written tag (backwards steps included) is folded into the base. */
uint32_t rebaseTimestamp(uint32_t ts, uint8_t type, ConversionState *s)
{
    uint32_t newest = uint32_t(std::max(s->lastAudioTimestamp, s->lastVideoTimestamp));
    if (s->baseTimestamp == -1 && (type == FLV_TAG_AUDIO || type == FLV_TAG_VIDEO))
        s->baseTimestamp = ts;
    if (s->baseTimestamp > BASE_KEPT_UP_TO) {
        if (int64_t(ts) < s->baseTimestamp)
            ts = newest + REBASE_STEP;
        else
            ts -= uint32_t(s->baseTimestamp);
    }
    if (newest != NO_TIMESTAMP) {
        uint32_t step = ts - newest;
        if (step > s->maxTimestampGap) {
            s->baseTimestamp += uint32_t(step - REBASE_STEP);
            ts = newest + REBASE_STEP;
        }
    }
    return ts;
}

/* Where the tags go: a stream, or a file descriptor. On a descriptor the
 * tags are queued and written straight from the fragment's memory (where
 * the tag loop's changes to headers already are), many in one writev: two
 * system calls per tag cost more than the conversion itself. */
struct TagSink {
    FILE *stream = nullptr;
    int fd = -1;
    int firstError = 0; /* errno of the first write on fd that took nothing */

    struct Queued {
        const uint8_t *tag;
        size_t len;
        uint8_t type;
    };
    std::vector<Queued> queued;
    std::vector<iovec> iov;

    bool open() const { return stream || fd >= 0; }

    /* Bytes taken by one write attempt; 0 when none. */
    size_t writeOnce(const uint8_t *p, size_t len)
    {
        if (fd < 0)
            return std::fwrite(p, 1, len, stream);
        for (;;) {
            ssize_t n = ::write(fd, p, len);
            if (n > 0 || len == 0)
                return size_t(n);
            if (n < 0 && errno == EINTR)
                continue;
            fail(n < 0 ? errno : EIO);
            return 0;
        }
    }

    /* Nothing taken: the tag is abandoned, the file incomplete. */
    void fail(int error)
    {
        if (firstError == 0)
            firstError = error;
    }
};

/* The rest of a tag whose first write took written bytes: the messages
 * and retries of a short write. */
void finishAudioTag(const uint8_t *tag, size_t len, size_t written, TagSink &out)
{
    if (written == 0) {
        std::puts("Error writing audio packet!");
        return;
    }
    while (written < len) {
        std::printf("Only written %d of %d bytes of audio packet\n", int(written), int(len));
        size_t n = out.writeOnce(tag + written, len - written);
        if (n == 0)
            return;
        written += n;
    }
}

void finishVideoTag(const uint8_t *tag, size_t len, size_t written, TagSink &out)
{
    while (written < len) {
        std::printf("Only writting %d of %d bytes of video packet\n", int(written), int(len));
        if (written == 0)
            return;
        size_t n = out.writeOnce(tag + written, len - written);
        if (n == 0)
            return;
        written += n;
    }
}

void finishTag(uint8_t type, const uint8_t *tag, size_t len, size_t written, TagSink &out)
{
    if (type == FLV_TAG_AUDIO)
        finishAudioTag(tag, len, written, out);
    else
        finishVideoTag(tag, len, written, out);
}

/* Writes the queued tags with as few writev calls as the kernel allows.
 * When one stops short, the tags from there on go one by one as unqueued
 * tags do, with the same messages and the error recorded. */
void flushTags(TagSink &out)
{
    size_t next = 0;
    while (next < out.queued.size()) {
        out.iov.clear();
        size_t total = 0;
        for (size_t i = next; i < out.queued.size() && out.iov.size() < IOV_MAX; i++) {
            out.iov.push_back({const_cast<uint8_t *>(out.queued[i].tag), out.queued[i].len});
            total += out.queued[i].len;
        }
        ssize_t n;
        do
            n = ::writev(out.fd, out.iov.data(), int(out.iov.size()));
        while (n < 0 && errno == EINTR);
        size_t done = n > 0 ? size_t(n) : 0;
        while (next < out.queued.size() && done >= out.queued[next].len) {
            done -= out.queued[next].len;
            next++;
        }
        if (size_t(std::max<ssize_t>(n, 0)) == total)
            continue;
        /* Short: the tag it stopped in is finished alone, the rest too. */
        const TagSink::Queued &q = out.queued[next++];
        if (done == 0)
            finishTag(q.type, q.tag, q.len, out.writeOnce(q.tag, q.len), out);
        else
            finishTag(q.type, q.tag, q.len, done, out);
        for (; next < out.queued.size(); next++) {
            const TagSink::Queued &r = out.queued[next];
            finishTag(r.type, r.tag, r.len, out.writeOnce(r.tag, r.len), out);
        }
    }
    out.queued.clear();
}

void writeTag(uint8_t type, const uint8_t *tag, size_t len, TagSink &out)
{
    if (!out.open())
        return;
    if (out.fd >= 0) {
        out.queued.push_back({tag, len, type});
        if (out.queued.size() == IOV_MAX)
            flushTags(out);
        return;
    }
    finishTag(type, tag, len, out.writeOnce(tag, len), out);
}

/* The tag is complete here, so payload bytes 0 and 1 lie within it even
 * when the data size is smaller. */
void convertVideoTag(uint8_t *tag, size_t tagLen, uint32_t ts, ConversionState *s, TagSink &out)
{
    const uint8_t *payload = tag + s->tagHeaderLen;
    uint32_t size = be_read24(tag + 1);
    if (int64_t(ts) <= s->lastVideoTimestamp - s->maxTimestampGap) {
        std::fputs("Skipping video packet in fragment", stdout);
        return;
    }
    if (payload[0] >> 4 == VIDEO_INFO_FRAME) {
        std::puts("Skipping video info frame");
        return;
    }
    bool avc = (payload[0] & 0x0F) == CODEC_AVC;
    uint8_t packetType = avc ? payload[1] : 0;
    bool sequenceHeader = avc && packetType == AVC_SEQUENCE_HEADER;
    if (sequenceHeader) {
        if (s->avcSequenceHeaderWritten) {
            std::puts("Skipping AVC sequence header");
            return;
        }
        std::puts("Writing AVC sequence header");
        s->avcSequenceHeaderWritten = true;
    } else if (avc && !s->avcSequenceHeaderWritten) {
        std::puts("Discarding video packet received before AVC sequence");
        return;
    }
    if (size == 0) {
        std::fputs("Skipping small sized video packet", stdout);
        return;
    }
    bool exempt = avc && (packetType == AVC_SEQUENCE_HEADER || packetType == AVC_END_OF_SEQUENCE ||
                          s->lastVideoWasSequenceHeader);
    if (!exempt && s->lastVideoTimestamp != -1 && int64_t(ts) <= s->lastVideoTimestamp) {
        std::puts("Fixing video timestamp");
        ts = uint32_t(s->lastVideoTimestamp + REPAIR_STEP);
        storeTimestamp(tag, ts);
    }
    writeTag(FLV_TAG_VIDEO, tag, tagLen, out);
    s->lastVideoWasSequenceHeader = sequenceHeader;
    s->lastVideoTimestamp = ts;
}

void convertAudioTag(uint8_t *tag, size_t tagLen, uint32_t ts, ConversionState *s, TagSink &out)
{
    const uint8_t *payload = tag + s->tagHeaderLen;
    uint32_t size = be_read24(tag + 1);
    if (int64_t(ts) <= s->lastAudioTimestamp - s->maxTimestampGap) {
        std::puts("Skipping audio packet in fragment");
        return;
    }
    bool aac = payload[0] >> 4 == SOUND_AAC;
    uint8_t packetType = aac ? payload[1] : 0;
    bool sequenceHeader = aac && packetType == AAC_SEQUENCE_HEADER;
    if (sequenceHeader) {
        if (s->aacSequenceHeaderWritten) {
            std::puts("Skipping AAC sequence header");
            return;
        }
        std::puts("Writing AAC sequence header");
        s->aacSequenceHeaderWritten = true;
    } else if (aac && !s->aacSequenceHeaderWritten) {
        std::puts("Discarding audio packet received before AAC sequence");
        return;
    }
    if (size == 0) {
        std::puts("Skipping small sized audio packet");
        return;
    }
    bool exempt = aac && (packetType == AAC_SEQUENCE_HEADER || s->lastAudioWasSequenceHeader);
    if (!exempt && s->lastAudioTimestamp != -1 && int64_t(ts) <= s->lastAudioTimestamp) {
        std::puts("Fixing audio timestamp");
        ts = uint32_t(s->lastAudioTimestamp + REPAIR_STEP);
        storeTimestamp(tag, ts);
    }
    writeTag(FLV_TAG_AUDIO, tag, tagLen, out);
    s->lastAudioWasSequenceHeader = sequenceHeader;
    s->lastAudioTimestamp = ts;
}

void convertTag(uint8_t *tag, size_t tagLen, ConversionState *s, TagSink &out)
{
    traceTag(tag, s);
    uint32_t input = tagTimestamp(tag);
    uint32_t ts = rebaseTimestamp(input, tag[0], s);
    if (ts != input)
        storeTimestamp(tag, ts);
    switch (tag[0]) {
    case FLV_TAG_VIDEO:
        convertVideoTag(tag, tagLen, ts, s, out);
        break;
    case FLV_TAG_AUDIO:
        convertAudioTag(tag, tagLen, ts, s, out);
        break;
    case FLV_TAG_SCRIPT:
        break;
    default:
        std::puts("Unknown packet type");
        break;
    }
}

} // namespace

void InitConversionState(ConversionState *state)
{
    ASSERT(state);
    *state = ConversionState{};
    state->baseTimestamp = -1;
    state->maxTimestampGap = 1000;
    state->prevTagSize = 4;
    state->tagHeaderLen = 11;
    state->lastAudioTimestamp = -1;
    state->lastVideoTimestamp = -1;
}

int WriteFlvHeader(FILE *out)
{
    ASSERT(out);
    static const uint8_t header[13] = {'F', 'L', 'V', 1, 5, 0, 0, 0, 9, 0, 0, 0, 0};
    return std::fwrite(header, 1, sizeof header, out) == sizeof header ? 0 : 1;
}

int WriteMetadataTag(const uint8_t *metadata, size_t length, ConversionState *state, FILE *out)
{
    ASSERT(state && out);
    if (length > FLV_MAX_DATA_SIZE)
        return 1;
    std::vector<uint8_t> tag(state->tagHeaderLen + length + state->prevTagSize, 0);
    tag[0] = FLV_TAG_SCRIPT;
    put24(&tag[1], uint32_t(length));
    if (length > 0) {
        std::memcpy(&tag[state->tagHeaderLen], metadata, length);
        tag[state->tagHeaderLen + length - 1] = 9; /* script-data object-end marker */
    }
    put32(&tag[state->tagHeaderLen + length], uint32_t(length + state->tagHeaderLen));
    return std::fwrite(tag.data(), 1, tag.size(), out) == tag.size() ? 0 : 1;
}

namespace {

int convertTags(uint8_t *mdat, size_t available, ConversionState *state, TagSink &sink)
{
    BoxHeader h;
    int hl = ReadBoxHeader(mdat, available, &h);
    if (hl < 0 || std::memcmp(h.type, "mdat", 4) != 0 || h.totalSize > available) {
        std::fputs("Boxheader malformed\n", stderr);
        return 1;
    }
    const size_t framing = state->tagHeaderLen + state->prevTagSize;
    size_t pos = static_cast<size_t>(hl);
    /* The tags end with the box; what follows it in the file is no tag.
     * A size below the header's own length marks no end. */
    const size_t end = h.totalSize >= pos ? static_cast<size_t>(h.totalSize) : available;
    while (pos < end) {
        size_t left = end - pos;
        /* The tag loop trusts the data sizes; a tag cut off by the end of
         * the box ends the conversion rather than being read past it. */
        if (left < framing || be_read24(mdat + pos + 1) > left - framing) {
            std::puts("Packet runs past the end of the mdat box, stopping");
            break;
        }
        size_t tagLen = be_read24(mdat + pos + 1) + framing;
        convertTag(mdat + pos, tagLen, state, sink);
        pos += tagLen;
    }
    flushTags(sink);
    return 0;
}

} // namespace

int ConvertMdat(uint8_t *mdat, size_t available, ConversionState *state, FILE *out)
{
    ASSERT(state);
    TagSink sink;
    sink.stream = out;
    return convertTags(mdat, available, state, sink);
}

int ConvertMdatToFd(uint8_t *mdat, size_t available, ConversionState *state, int fd, int *writeError)
{
    ASSERT(state && fd >= 0);
    TagSink sink;
    sink.fd = fd;
    int status = convertTags(mdat, available, state, sink);
    if (writeError)
        *writeError = sink.firstError;
    return status;
}

} // namespace f4f
