/* FLV writer: header, metadata tag and the rules of the mdat tag loop. */
#include "capture.h"
#include "f4f/flvwriter.h"
#include "f4f_fixtures.h"
#include "testenv.h"

#include <gtest/gtest.h>
#include <algorithm>
#include <climits>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <regex>
#include <unistd.h>
#include <vector>

using namespace f4f;
using namespace f4ftest;

namespace {

// What a test expects of one written tag: its type and its timestamp after rebasing and repair.
// Payloads are not kept here; WritesTagsWhole compares those.
struct OutTag {
    uint8_t type;
    uint32_t ts;
    bool operator==(const OutTag &o) const { return type == o.type && ts == o.ts; }
};

// Lets gtest print mismatches readably. The cast is needed because a uint8_t would be streamed as
// a character.
std::ostream &operator<<(std::ostream &os, const OutTag &t) { return os << "{" << int(t.type) << "," << t.ts << "}"; }

/* The tag loop's messages with the per-tag trace lines taken out. */
std::string messagesOf(const std::string &stdoutText)
{
    // Static, so the pattern is compiled once for all calls. The header length 11 and previous tag
    // size 4 are literal: a trace line with another value is not removed and fails the comparison
    // of messages.
    static const std::regex trace("\\*\\* packet type: (audio|video|other)\n|r24:    [0-9a-f ]+\n|"
                                  "little\\.\\.\\.o32: [0-9a-f ]+\n|\\*\\* packet size: \\d+\n|"
                                  "pre  - packetTS: \\d+\n|post - packetTS: \\d+\n|"
                                  "\\*\\* tagHeaderLen: 11\n|\\*\\* prevTagSize: 4\n");
    return std::regex_replace(stdoutText, trace, "");
}

/* Splits written FLV tags, checking each one's trailing size field. */
std::vector<OutTag> tagsOf(const Bytes &out)
{
    std::vector<OutTag> tags;
    size_t pos = 0;
    // 15 bytes is the smallest complete tag: an 11-byte header, no payload and the 4-byte size
    // field.
    while (pos + 15 <= out.size()) {
        uint32_t size = uint32_t(out[pos + 1]) << 16 | uint32_t(out[pos + 2]) << 8 | out[pos + 3];
        // FLV stores the low 24 bits first and the top 8 bits after them, so 0x01020304 is laid
        // out as 02 03 04 01.
        uint32_t ts = uint32_t(out[pos + 4]) << 16 | uint32_t(out[pos + 5]) << 8 | out[pos + 6] | uint32_t(out[pos + 7]) << 24;
        size_t end = pos + 11 + size;
        EXPECT_LE(end + 4, out.size());
        // EXPECT_LE does not stop the function, so this check keeps the trailer read inside the
        // buffer.
        if (end + 4 > out.size())
            break;
        uint32_t trailer = uint32_t(out[end]) << 24 | uint32_t(out[end + 1]) << 16 | uint32_t(out[end + 2]) << 8 | out[end + 3];
        // The trailing field counts header and payload but not itself: 14 for a 3-byte payload.
        EXPECT_EQ(trailer, 11 + size);
        tags.push_back({out[pos], ts});
        pos = end + 4;
    }
    // Fails if any bytes are left over, such as a tag cut short or fewer than 15 stray bytes at
    // the end.
    EXPECT_EQ(pos, out.size());
    return tags;
}

// What one run of ConvertMdat leaves behind: messages is standard output without the trace lines,
// errors is standard error unfiltered, and written stays empty when there was no output stream.
struct Conversion {
    int result;
    Bytes written;
    std::string messages;
    std::string errors;
    ConversionState state;
};

/* Runs ConvertMdat over data into a memory stream (or no output at all). */
Conversion convert(Bytes data, bool withOutput = true)
{
    // data came in by value, so the conversion works on a private copy and the caller can use the
    // same bytes for a second run.
    Conversion c{};
    InitConversionState(&c.state);
    char *buffer = nullptr;
    size_t length = 0;
    FILE *out = withOutput ? open_memstream(&buffer, &length) : nullptr;
    vrltest::captureStdout();
    vrltest::captureStderr();
    c.result = ConvertMdat(data.data(), data.size(), &c.state, out);
    c.messages = messagesOf(vrltest::capturedStdout());
    c.errors = vrltest::capturedStderr();
    if (out) {
        // The memory stream guarantees buffer and length only after a flush or close, so the
        // stream is closed before they are read. The buffer then belongs to the caller and is
        // freed below.
        std::fclose(out);
        c.written.assign(buffer, buffer + length);
        std::free(buffer);
    }
    return c;
}

Bytes mdatOf(std::initializer_list<Bytes> tags) { return box("mdat", cat(tags)); }

// For tag lists built at run time, which cannot be turned into an initializer_list. Braced calls
// pick the overload above.
Bytes mdatOf(const std::vector<Bytes> &tags)
{
    Bytes all;
    for (const Bytes &t : tags)
        all.insert(all.end(), t.begin(), t.end());
    return box("mdat", all);
}

/* The box with its 32-bit size field replaced. */
Bytes sized(Bytes b, uint32_t size)
{
    // Most significant byte first: a size of 31 gives 00 00 00 1F.
    for (int i = 0; i < 4; i++)
        b[i] = static_cast<uint8_t>(size >> (24 - 8 * i));
    return b;
}

} // namespace

// Each row is one mdat converted with a fresh state. A first timestamp above 1000 is subtracted
// from the tags; one of 1000 or less is recorded as the base but leaves them unchanged, which is
// why 800, 810 and 840 come out as they went in.
TEST(ConvertMdat, RebasesFiltersAndRepairsTags)
{
    struct Case {
        const char *name;
        Bytes mdat;
        // Gap example: with base 3000, a tag at 4500 would come out at 1500, more than 1000 after
        // the newest tag at 0. The base is raised to 4460, the tag lands at 40, and the next one,
        // at 4520, lands at 60.
        std::vector<OutTag> out;
        // Compared exactly, including the missing newline after "Skipping small sized video
        // packet". Script tags are dropped without a message, which is why rows with them may
        // expect an empty string.
        std::string messages;
        // The base in the state after the run. For a backward step it grows by an unsigned 32-bit
        // difference: with base 2000 and the newest tag at 100, a tag at 2050 adds 50 - 100 - 40 =
        // -90, that is 4294967206. Subtracting the new base modulo 2^32 gives 140.
        int64_t base;
    } cases[] = {
        {"first tag fixes the base",
         mdatOf({flvTag(VIDEO, 5000, avc(0)), flvTag(AUDIO, 5020, aac(0))}),
         {{VIDEO, 0}, {AUDIO, 20}},
         "Writing AVC sequence header\nWriting AAC sequence header\n",
         5000},
        {"a base of 1000 or less is not subtracted",
         mdatOf({flvTag(VIDEO, 800, avc(0)), flvTag(AUDIO, 810, mp3()), flvTag(VIDEO, 840, avc(1))}),
         {{VIDEO, 800}, {AUDIO, 810}, {VIDEO, 840}},
         "Writing AVC sequence header\n",
         800},
        {"a forward gap over 1000 ms is folded into the base",
         mdatOf({flvTag(AUDIO, 3000, mp3()), flvTag(AUDIO, 4500, mp3()), flvTag(AUDIO, 4520, mp3())}),
         {{AUDIO, 0}, {AUDIO, 40}, {AUDIO, 60}},
         "",
         4460},
        {"a step behind the newest tag lands 40 ms after it",
         mdatOf({flvTag(AUDIO, 2000, mp3()), flvTag(AUDIO, 2100, mp3()), flvTag(VIDEO, 2050, vp6())}),
         {{AUDIO, 0}, {AUDIO, 100}, {VIDEO, 140}},
         "",
         2000 + int64_t(uint32_t(50 - 100 - 40))},
        {"below the base before anything was written",
         mdatOf({flvTag(VIDEO, 5000, avc(1)), flvTag(AUDIO, 4000, mp3())}),
         {{AUDIO, 39}},
         "Discarding video packet received before AVC sequence\n",
         5000},
        {"repeated video timestamps are repaired, end of sequence is not",
         mdatOf({flvTag(VIDEO, 0, avc(0)), flvTag(VIDEO, 40, avc(1)), flvTag(VIDEO, 40, avc(1)),
                 flvTag(VIDEO, 48, avc(2))}),
         {{VIDEO, 0}, {VIDEO, 40}, {VIDEO, 48}, {VIDEO, 48}},
         "Writing AVC sequence header\nFixing video timestamp\n",
         0},
        {"non-AVC video needs no sequence header and is always repaired",
         mdatOf({flvTag(VIDEO, 100, vp6()), flvTag(VIDEO, 100, vp6())}),
         {{VIDEO, 100}, {VIDEO, 108}},
         "Fixing video timestamp\n",
         100},
        {"AAC right after its sequence header keeps its timestamp, the next does not, whatever its type",
         mdatOf({flvTag(AUDIO, 0, aac(0)), flvTag(AUDIO, 0, aac(1)), flvTag(AUDIO, 0, aac(2))}),
         {{AUDIO, 0}, {AUDIO, 0}, {AUDIO, 8}},
         "Writing AAC sequence header\nFixing audio timestamp\n",
         0},
        {"only the first sequence header of each kind",
         mdatOf({flvTag(VIDEO, 0, avc(0)), flvTag(AUDIO, 0, aac(0)), flvTag(VIDEO, 40, avc(0)), flvTag(AUDIO, 40, aac(0)),
                 flvTag(VIDEO, 40, avc(1))}),
         {{VIDEO, 0}, {AUDIO, 0}, {VIDEO, 40}},
         "Writing AVC sequence header\nWriting AAC sequence header\nSkipping AVC sequence header\n"
         "Skipping AAC sequence header\n",
         0},
        {"AAC before its sequence header is discarded, MP3 is not",
         mdatOf({flvTag(AUDIO, 0, aac(1)), flvTag(AUDIO, 10, mp3())}),
         {{AUDIO, 10}},
         "Discarding audio packet received before AAC sequence\n",
         0},
        {"info frames, empty packets, unknown and script tags are dropped",
         mdatOf({flvTag(VIDEO, 0, {0x57, 0}), flvTag(VIDEO, 0, {}), flvTag(AUDIO, 0, {}), flvTag(7, 0, {1}),
                 flvTag(SCRIPT, 0, {2, 0})}),
         {},
         "Skipping video info frame\nSkipping small sized video packetSkipping small sized audio packet\n"
         "Unknown packet type\n",
         0},
        {"script data passes through the rebasing",
         mdatOf({flvTag(AUDIO, 0, mp3()), flvTag(SCRIPT, 5000, {2, 0}), flvTag(AUDIO, 100, mp3())}),
         {{AUDIO, 0}, {AUDIO, 40}},
         "",
         4960},
        {"a tag cut off by the end of the data ends the conversion",
         mdatOf({flvTag(AUDIO, 0, mp3()), Builder().u8(AUDIO).u24(100).u32(0).u24(0).u32(0)}),
         {{AUDIO, 0}},
         "Packet runs past the end of the mdat box, stopping\n",
         0},
        {"what follows the mdat box is no tag",
         cat({mdatOf({flvTag(AUDIO, 0, mp3())}), flvTag(AUDIO, 40, mp3()), Bytes(8)}),
         {{AUDIO, 0}},
         "",
         0},
        {"a tag running past the end of the box ends the conversion",
         sized(mdatOf({flvTag(AUDIO, 0, mp3()), flvTag(AUDIO, 40, mp3())}), 8 + 18 + 5),
         {{AUDIO, 0}},
         "Packet runs past the end of the mdat box, stopping\n",
         0},
        {"a size below the header's length marks no end",
         sized(mdatOf({flvTag(AUDIO, 0, mp3()), flvTag(AUDIO, 40, mp3())}), 0),
         {{AUDIO, 0}, {AUDIO, 40}},
         "",
         0},
        {"tags after a 64-bit mdat header",
         box64("mdat", cat({flvTag(AUDIO, 1500, mp3()), flvTag(AUDIO, 1540, mp3())})),
         {{AUDIO, 0}, {AUDIO, 40}},
         "",
         1500},
    };
    // Dropped tags can still move the base: the script tag at 5000 raises it to 4960. The audio
    // tag at 100 is then below the base, so it is put 40 ms after the newest written tag, at 40,
    // and the base stays as it is.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Conversion r = convert(c.mdat);
        // Success is expected even when a tag runs past the end of the box: what came before it is
        // kept and the stop is only a message.
        EXPECT_EQ(r.result, 0);
        EXPECT_EQ(tagsOf(r.written), c.out);
        EXPECT_EQ(r.messages, c.messages);
        // Checked separately because a wrong base need not show in the tags of this run, but would
        // shift those of a later one using the same state.
        EXPECT_EQ(r.state.baseTimestamp, c.base);
        EXPECT_EQ(r.errors, "");
    }
}

TEST(ConvertMdat, WritesTagsWhole)
{
    Bytes payload = avc(1);
    // 300 does not fit in one byte, so the size field needs its second byte too. resize only
    // appends, so the bytes that mark an AVC NAL unit packet stay in front.
    payload.resize(300, 0x5A);
    Conversion r = convert(mdatOf({flvTag(VIDEO, 7000, avc(0)), flvTag(VIDEO, 7040, payload)}));
    // Only the timestamps may differ from the input: 7000 and 7040 become 0 and 40.
    Bytes expected = cat({flvTag(VIDEO, 0, avc(0)), flvTag(VIDEO, 40, payload)});
    EXPECT_EQ(r.written, expected);
}

TEST(ConvertMdat, TracesEveryTag)
{
    vrltest::captureStdout();
    // Four different timestamp bytes make every mix-up of their order visible, and the high one
    // shows that the extension byte is used.
    Bytes data = mdatOf({flvTag(AUDIO, 0x01020304, mp3())});
    ConversionState s;
    InitConversionState(&s);
    ConvertMdat(data.data(), data.size(), &s, nullptr);
    // Compared raw, without messagesOf. The "pre" value is 0x01040302, the low three bytes still
    // in reversed order; the "post" value is 0x01020304, the real timestamp. The size 3 appears
    // first as stored, then as a little-endian integer.
    EXPECT_EQ(vrltest::capturedStdout(), "** packet type: audio\n"
                                                      "r24:    00 00 03\n"
                                                      "little...o32: 03 00 00 00\n"
                                                      "** packet size: 3\n"
                                                      "pre  - packetTS: 17040130\n"
                                                      "post - packetTS: 16909060\n"
                                                      "** tagHeaderLen: 11\n"
                                                      "** prevTagSize: 4\n");
}

TEST(ConvertMdat, RefusesAMalformedBoxHeader)
{
    Bytes tags = flvTag(AUDIO, 0, mp3());
    Bytes tooLong = box("mdat", tags);
    // One more in the lowest size byte: the box claims a byte beyond the end of the data.
    tooLong[3] += 1;
    struct Case {
        const char *name;
        // The last row sets the 32-bit size to 1, which announces a 64-bit size after the type.
        // Such a header takes 16 bytes and only 12 are there.
        Bytes data;
    } cases[] = {
        {"another type", box("mdax", tags)},
        {"declares more than there is", tooLong},
        {"fewer than 8 bytes", Bytes(7)},
        {"64-bit size cut short", Builder().u32(1).u32(0x6d646174).u32(0)},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Conversion r = convert(c.data);
        // Unlike a tag that runs past the end of the box, a bad box header is returned as an
        // error, and nothing has been written by then.
        EXPECT_EQ(r.result, 1);
        EXPECT_EQ(r.errors, "Boxheader malformed\n");
        EXPECT_TRUE(r.written.empty());
        EXPECT_EQ(r.messages, "");
    }
}

TEST(ConvertMdat, WithoutOutputUpdatesTheSameState)
{
    // Meant to touch every compared field: both sequence headers, a first AAC packet that keeps
    // timestamp 0, a second one repaired to 8, and a video tag far enough ahead to move the base,
    // to 9000 - 48 = 8952.
    Bytes data = mdatOf({flvTag(VIDEO, 3000, avc(0)), flvTag(AUDIO, 3000, aac(0)), flvTag(AUDIO, 3000, aac(1)),
                         flvTag(AUDIO, 3000, aac(1)), flvTag(VIDEO, 9000, avc(1))});
    // Each call starts from its own fresh state, so equal results mean that a null stream leaves
    // out the writing and nothing else.
    Conversion with = convert(data), without = convert(data, false);
    EXPECT_EQ(without.messages, with.messages);
    EXPECT_EQ(without.state.baseTimestamp, with.state.baseTimestamp);
    EXPECT_EQ(without.state.lastAudioTimestamp, with.state.lastAudioTimestamp);
    EXPECT_EQ(without.state.lastVideoTimestamp, with.state.lastVideoTimestamp);
    EXPECT_EQ(without.state.lastVideoWasSequenceHeader, with.state.lastVideoWasSequenceHeader);
    EXPECT_EQ(without.state.lastAudioWasSequenceHeader, with.state.lastAudioWasSequenceHeader);
    EXPECT_TRUE(without.state.avcSequenceHeaderWritten && without.state.aacSequenceHeaderWritten);
    EXPECT_EQ(with.state.lastVideoTimestamp, 48); /* 9000 is 6000 ms after the newest tag: 8 + 40 */
}

namespace {

/* A stream whose writes take at most the next scripted count of bytes. */
struct ScriptedSink {
    // One entry for each write call, in order; once they are used up, writes are accepted whole.
    // An entry of 0 makes the write fail.
    std::vector<size_t> accept;
    size_t calls = 0;
    Bytes data;

    // The stdio write callback: cookie is the sink given to fopencookie, and the returned count is
    // what stdio takes as written.
    static ssize_t write(void *cookie, const char *buf, size_t n)
    {
        auto *s = static_cast<ScriptedSink *>(cookie);
        size_t k = s->calls < s->accept.size() ? std::min(s->accept[s->calls], n) : n;
        s->calls++;
        s->data.insert(s->data.end(), buf, buf + k);
        return ssize_t(k);
    }
    FILE *open()
    {
        // The stream keeps a pointer to this sink, so the sink must outlive it. There is no close
        // callback, so data and calls can still be read after fclose.
        FILE *f = fopencookie(this, "w", cookie_io_functions_t{nullptr, &ScriptedSink::write, nullptr, nullptr});
        // Without buffering each fwrite reaches the sink directly. Otherwise stdio could merge or
        // delay writes, and the scripted counts would no longer match the converter's attempts.
        setvbuf(f, nullptr, _IONBF, 0);
        return f;
    }
};

} // namespace

TEST(ConvertMdat, RetriesShortWritesAndAbandonsTagsThatWriteNothing)
{
    constexpr size_t ALL = SIZE_MAX;
    struct Case {
        const char *name;
        // Timestamp 500 is not rebased, so a written tag equals its input and can be compared with
        // it directly.
        Bytes tag; /* 18 bytes */
        std::vector<size_t> accept;
        // The video counts are totals: after 3 and then 4 accepted bytes the second message says
        // 7. A failed first write is worded differently for the two types, and a retry that writes
        // nothing ends the tag without a further message.
        std::string messages;
        // How many leading bytes of the tag reach the sink. For {5, 0} it is 5: the part already
        // written stays in the output.
        size_t written;
    } cases[] = {
        {"audio, nothing written", flvTag(AUDIO, 500, mp3()), {0}, "Error writing audio packet!\n", 0},
        {"audio, written in two parts", flvTag(AUDIO, 500, mp3()), {5, ALL}, "Only written 5 of 18 bytes of audio packet\n", 18},
        {"audio, retry writes nothing", flvTag(AUDIO, 500, mp3()), {5, 0}, "Only written 5 of 18 bytes of audio packet\n", 5},
        {"video, nothing written", flvTag(VIDEO, 500, vp6()), {0}, "Only writting 0 of 18 bytes of video packet\n", 0},
        {"video, written in three parts", flvTag(VIDEO, 500, vp6()), {3, 4, ALL},
         "Only writting 3 of 18 bytes of video packet\nOnly writting 7 of 18 bytes of video packet\n", 18},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedSink sink;
        sink.accept = c.accept;
        FILE *out = sink.open();
        Bytes data = box("mdat", c.tag);
        ConversionState s;
        InitConversionState(&s);
        vrltest::captureStdout();
        // A tag that could not be written does not make the conversion fail; the message is all
        // this return value's caller gets.
        EXPECT_EQ(ConvertMdat(data.data(), data.size(), &s, out), 0);
        EXPECT_EQ(messagesOf(vrltest::capturedStdout()), c.messages);
        std::fclose(out);
        EXPECT_EQ(sink.data, Bytes(c.tag.begin(), c.tag.begin() + c.written));
        /* Written or not, the tag counts as the newest of its kind. */
        EXPECT_EQ(c.tag[0] == AUDIO ? s.lastAudioTimestamp : s.lastVideoTimestamp, 500);
    }
}

TEST(WriteFlvHeader, WritesTheThirteenHeaderBytes)
{
    char *buffer = nullptr;
    size_t length = 0;
    FILE *out = open_memstream(&buffer, &length);
    EXPECT_EQ(WriteFlvHeader(out), 0);
    std::fclose(out);
    EXPECT_EQ(Bytes(buffer, buffer + length), (Bytes{'F', 'L', 'V', 1, 5, 0, 0, 0, 9, 0, 0, 0, 0}));
    std::free(buffer);

    ScriptedSink full;
    // The sink takes 12 of the 13 bytes and then fails, so a header that is short by a single byte
    // must be reported.
    full.accept = {12, 0};
    out = full.open();
    EXPECT_NE(WriteFlvHeader(out), 0);
    std::fclose(out);
}

TEST(WriteMetadataTag, CarriesTheMetadataWithAnObjectEndMarker)
{
    // The edge sizes: 0 has no last byte to replace, 1 has nothing but that byte, and 300 needs
    // the second byte of the size field.
    for (size_t n : {size_t(0), size_t(1), size_t(5), size_t(300)}) {
        SCOPED_TRACE(n);
        Bytes metadata(n, 0x41);
        ConversionState s;
        InitConversionState(&s);
        ScriptedSink sink;
        FILE *out = sink.open();
        EXPECT_EQ(WriteMetadataTag(metadata.data(), n, &s, out), 0);
        std::fclose(out);
        EXPECT_EQ(sink.calls, 1u); /* one write for the whole tag */

        Bytes payload = metadata;
        // back() on an empty vector is undefined. Empty metadata is expected as a tag with an
        // empty payload, without a marker.
        if (n > 0)
            payload.back() = 9;
        EXPECT_EQ(sink.data, flvTag(SCRIPT, 0, payload));
    }

    ConversionState s;
    InitConversionState(&s);
    // One byte over the limit. It must be refused before any output, which the empty sink below
    // confirms.
    Bytes tooLong(FLV_MAX_DATA_SIZE + 1);
    ScriptedSink sink;
    FILE *out = sink.open();
    EXPECT_NE(WriteMetadataTag(tooLong.data(), tooLong.size(), &s, out), 0);
    std::fclose(out);
    EXPECT_TRUE(sink.data.empty());

    ScriptedSink shortSink;
    // Metadata of 20 bytes makes a tag of 11 + 20 + 4 = 35 bytes. Ten are accepted and the next
    // write fails, so the call must return an error.
    shortSink.accept = {10, 0};
    out = shortSink.open();
    EXPECT_NE(WriteMetadataTag(tooLong.data(), 20, &s, out), 0);
    std::fclose(out);
}

namespace {

/* ConvertMdatToFd into a fresh file (or a device). */
struct FdConversion {
    int result = -1;
    // Starts at -1 so that the 0 expected after a good run can only come from ConvertMdatToFd
    // itself.
    int writeError = -1;
    Bytes written;
    std::string messages;
};

FdConversion convertToFd(Bytes data, const std::string &outPath)
{
    FdConversion c;
    // O_TRUNC matters because the rows of a test write to the same path one after another.
    int out = open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    EXPECT_GE(out, 0);
    ConversionState s;
    InitConversionState(&s);
    vrltest::captureStdout();
    c.result = ConvertMdatToFd(data.data(), data.size(), &s, out, &c.writeError);
    c.messages = messagesOf(vrltest::capturedStdout());
    close(out);
    // rfind with position 0 works as a "starts with" test. Devices are not read back: /dev/full
    // would deliver zero bytes without end.
    if (outPath.rfind("/dev/", 0) != 0) {
        std::string text = vrltest::read_file(outPath);
        c.written.assign(text.begin(), text.end());
    }
    return c;
}

} // namespace

TEST(ConvertMdatToFd, WritesWhatTheStreamGets)
{
    /* Rebased and repaired headers differ from the fragment's; kept ones
     * do not; dropped tags leave gaps between the written ones. */
    struct Case {
        const char *name;
        Bytes mdat;
    } cases[] = {
        {"rebased", mdatOf({flvTag(VIDEO, 5000, avc(0)), flvTag(AUDIO, 5020, aac(0)), flvTag(AUDIO, 5020, aac(1)),
                            flvTag(VIDEO, 5040, avc(1)), flvTag(VIDEO, 5040, avc(1)), flvTag(SCRIPT, 5050, Bytes(9)),
                            flvTag(AUDIO, 5060, aac(1)), flvTag(VIDEO, 5080, Bytes(3000, 0x17))})},
        {"kept", mdatOf({flvTag(VIDEO, 800, avc(0)), flvTag(VIDEO, 820, avc(0)), flvTag(AUDIO, 820, mp3()),
                         flvTag(AUDIO, 840, Bytes(70000, 0x2F)), flvTag(VIDEO, 860, avc(1))})},
        {"only dropped", mdatOf({flvTag(VIDEO, 0, avc(1)), flvTag(SCRIPT, 0, Bytes(4))})},
        {"malformed", sized(mdatOf({flvTag(AUDIO, 0, mp3())}), 4000)},
    };
    vrltest::TempDir dir;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // The stream version serves as the reference, so a change to the tag rules has to reach
        // both functions alike. Its result for the malformed row is compared too.
        Conversion expected = convert(c.mdat);
        FdConversion got = convertToFd(c.mdat, dir.path() + "/out");
        EXPECT_EQ(got.result, expected.result);
        EXPECT_EQ(got.writeError, 0);
        EXPECT_EQ(got.messages, expected.messages);
        EXPECT_EQ(got.written, expected.written);
    }
}

TEST(ConvertMdatToFd, ReportsTagsThatCouldNotBeWritten)
{
    // Two tags, to show that the video tag is still tried and reported after the audio tag has
    // failed.
    Bytes mdat = mdatOf({flvTag(AUDIO, 500, mp3()), flvTag(VIDEO, 520, vp6())});
    FdConversion got = convertToFd(mdat, "/dev/full");
    // The result covers only the box header. Write failures come back through the separate error
    // argument, so a caller has to check both.
    EXPECT_EQ(got.result, 0);
    EXPECT_EQ(got.writeError, ENOSPC);
    EXPECT_EQ(got.messages, "Error writing audio packet!\nOnly writting 0 of 18 bytes of video packet\n");
}

TEST(ConvertMdatToFd, AnOutputThatFillsUpMidBatchEndsAsAStreamWould)
{
    /* More tags than one writev takes, into a pipe that nobody reads and
     * that fills up inside a tag of a later batch: the bytes it took are the
     * stream's, the tag cut there is reported as a short write, every later
     * one as failed, in order. */
    std::vector<Bytes> tags;
    // Timestamps run from 500 to 2999 in steps of 1. The base of 500 is not subtracted, no gap is
    // over 1000 and none repeats, so each of the 2500 tags passes unchanged at 18 bytes.
    for (uint32_t i = 0; i < 2500; i++)
        tags.push_back(i % 2 ? flvTag(AUDIO, 500 + i, mp3()) : flvTag(VIDEO, 500 + i, vp6()));
    Bytes mdat = mdatOf(tags);
    Conversion expected = convert(mdat);
    // Confirms that no tag was dropped or altered in size; the divisions by 18 below depend on it.
    ASSERT_EQ(expected.written.size(), 2500u * 18);

    int pipeFds[2];
    // The pipe is read only after the conversion, in this same process, so a blocking write would
    // hang once it is full. Non-blocking, it fails with EAGAIN.
    ASSERT_EQ(pipe2(pipeFds, O_NONBLOCK | O_CLOEXEC), 0);
    // The capacity must lie between the first batch, 1024 * 18 = 18432 bytes, and the whole output
    // of 45000 bytes, so that the pipe fills up in a later batch.
    ASSERT_GE(fcntl(pipeFds[1], F_SETPIPE_SZ, 32768), 32768);
    ConversionState s;
    InitConversionState(&s);
    int writeError = -1;
    vrltest::captureStdout();
    int result = ConvertMdatToFd(mdat.data(), mdat.size(), &s, pipeFds[1], &writeError);
    std::string messages = messagesOf(vrltest::capturedStdout());
    close(pipeFds[1]);
    Bytes written(40000);
    ssize_t got = read(pipeFds[0], written.data(), written.size());
    close(pipeFds[0]);
    ASSERT_GT(got, 1024 * 18) << "the first batch must fit";
    // Proves that the pipe did fill up, and keeps the comparison below within the expected bytes.
    ASSERT_LT(got, 2500 * 18);
    written.resize(size_t(got));

    EXPECT_EQ(result, 0);
    EXPECT_EQ(writeError, EAGAIN);
    EXPECT_TRUE(std::equal(written.begin(), written.end(), expected.written.begin()));
    // If the pipe took exactly 32768 bytes, cut is 1820 and part is 8: tags 0 to 1819 are whole,
    // and video tag 1820 is reported with 8 of 18 bytes.
    size_t cut = written.size() / 18, part = written.size() % 18;
    std::string want;
    for (size_t i = cut; i < 2500; i++) {
        // Only the tag at the cut can have a partial count. If the cut falls exactly between two
        // tags, part is 0 and that tag is reported like the failed ones after it.
        size_t took = i == cut ? part : 0;
        if (i % 2 == 0)
            want += "Only writting " + std::to_string(took) + " of 18 bytes of video packet\n";
        else if (took == 0)
            want += "Error writing audio packet!\n";
        else
            want += "Only written " + std::to_string(took) + " of 18 bytes of audio packet\n";
    }
    // EXPECT_TRUE instead of EXPECT_EQ keeps a failure short, as the strings run to hundreds of
    // lines.
    EXPECT_TRUE(messages == want) << "messages differ; first lines:\n" << messages.substr(0, 300);
}
