/* The indicators of one chunk: the packet and section parser on hand-made
 * bytes, then chunks made by ffmpeg and damaged at known places, each fault
 * raising exactly its indicator, and continuity over consecutive chunks. */
#include "trmeter/meter.h"
#include "trmeter/ts.h"

#include "ffmpeg_media.h"
#include "hls_chunks.h"
#include "testenv.h"
#include "ts_corrupt.h"

#include <functional>
#include <gtest/gtest.h>
#include <map>
#include <set>
#include <sstream>

namespace {

using namespace trmeter;
using namespace trmetertest;

std::span<const uint8_t> bytesOf(const std::string &s)
{
    return {reinterpret_cast<const uint8_t *>(s.data()), s.size()};
}

/* A long-form section with its CRC: table_id, extension, body. */
std::string section(uint8_t table_id, uint16_t extension, const std::string &body)
{
    std::string s;
    size_t length = 5 + body.size() + 4;
    s += char(table_id);
    s += char(0xB0 | (length >> 8));
    s += char(length & 0xFF);
    s += char(extension >> 8);
    s += char(extension & 0xFF);
    s += char(0xC1); /* version 0, current */
    s += '\0';
    s += '\0';
    s += body;
    uint32_t crc = crc32Mpeg(bytesOf(s));
    for (int shift = 24; shift >= 0; shift -= 8)
        s += char((crc >> shift) & 0xFF);
    return s;
}

std::string patBody(uint16_t program, uint16_t pmt_pid)
{
    return {char(program >> 8), char(program & 0xFF), char(0xE0 | (pmt_pid >> 8)), char(pmt_pid & 0xFF)};
}

TEST(TsSections, CrcIsMpeg2AndASectionWithItsCrcChecksToZero)
{
    EXPECT_EQ(crc32Mpeg(bytesOf("123456789")), 0x0376E6E7u);
    std::string pat = section(TABLE_PAT, 1, patBody(1, 4096));
    EXPECT_EQ(crc32Mpeg(bytesOf(pat)), 0u);
    Section s{TABLE_PAT, true, bytesOf(pat)};
    EXPECT_TRUE(sectionCrcOk(s));
    pat[9] ^= 1;
    EXPECT_FALSE(sectionCrcOk(s));
}

TEST(TsSections, AssemblerJoinsSplitSectionsAndStopsAtStuffing)
{
    std::string a = section(TABLE_PAT, 1, patBody(1, 4096));
    std::string b = section(TABLE_PMT, 1, std::string("\xE1\x00\xF0\x00\x1B\xE1\x00\xF0\x00", 9));
    struct Case {
        const char *name;
        std::vector<std::pair<bool, std::string>> payloads; /* pusi, bytes */
        std::vector<std::string> expected;
    } cases[] = {
        {"one section, stuffing after", {{true, std::string(1, '\0') + a + std::string(20, '\xFF')}}, {a}},
        {"two sections in one packet", {{true, std::string(1, '\0') + a + b + "\xFF"}}, {a, b}},
        {"split over three packets",
         {{true, std::string(1, '\0') + a.substr(0, 2)}, {false, a.substr(2, 5)}, {false, a.substr(7)}},
         {a}},
        {"pointer field ends the previous section",
         {{true, std::string(1, '\0') + b.substr(0, 6)}, {true, std::string(1, char(b.size() - 6)) + b.substr(6) + a}},
         {b, a}},
        {"continuation without a start is ignored", {{false, a}}, {}},
        {"pointer beyond the payload", {{true, std::string(1, char(200)) + a}}, {}},
        {"section cut short is not handed out", {{true, std::string(1, '\0') + a.substr(0, 10)}}, {}},
    };
    for (const Case &c : cases) {
        SectionAssembler asm_;
        std::vector<std::string> got;
        for (const auto &[pusi, bytes] : c.payloads)
            asm_.feed(pusi, bytesOf(bytes), [&](const Section &s) {
                got.emplace_back(reinterpret_cast<const char *>(s.bytes.data()), s.bytes.size());
            });
        EXPECT_EQ(got, c.expected) << c.name;
    }
}

TEST(TsSections, PatAndPmtParseAndRefuseBrokenLengths)
{
    std::string pat = section(TABLE_PAT, 1, patBody(0, 16) + patBody(3, 0x1ABC));
    std::vector<PatProgram> programs;
    ASSERT_TRUE(parsePat({TABLE_PAT, true, bytesOf(pat)}, &programs));
    ASSERT_EQ(programs.size(), 2u);
    EXPECT_EQ(programs[0].program, 0);
    EXPECT_EQ(programs[1].program, 3);
    EXPECT_EQ(programs[1].pid, 0x1ABC);

    /* PCR PID 256, no program info, H.264 on 256 with a 3-byte descriptor, AAC on 257 */
    std::string body("\xE1\x00\xF0\x00\x1B\xE1\x00\xF0\x03\x0A\x01\x00\x0F\xE1\x01\xF0\x00", 17);
    std::string pmt = section(TABLE_PMT, 7, body);
    Pmt p;
    ASSERT_TRUE(parsePmt({TABLE_PMT, true, bytesOf(pmt)}, &p));
    EXPECT_EQ(p.program, 7);
    EXPECT_EQ(p.pcr_pid, 256);
    ASSERT_EQ(p.streams.size(), 2u);
    EXPECT_EQ(p.streams[0].stream_type, 0x1B);
    EXPECT_EQ(p.streams[1].pid, 257);

    std::string long_info = body;
    long_info[8] = char(0x40); /* ES_info_length beyond the section */
    pmt = section(TABLE_PMT, 7, long_info);
    EXPECT_FALSE(parsePmt({TABLE_PMT, true, bytesOf(pmt)}, &p));
    EXPECT_FALSE(parsePmt({TABLE_PAT, true, bytesOf(pat)}, &p)) << "a PAT is no PMT";
}

TEST(TsPackets, HeaderAdaptationFieldAndPts)
{
    std::string raw(188, '\xFF');
    /* PID 0x101, PUSI, CC 9, adaptation field with discontinuity, random access and a PCR */
    std::string head("\x47\x41\x01\x39\x07\xD0\x00\x00\x00\x01\x7F\x05", 12);
    raw.replace(0, head.size(), head);
    Packet p;
    ASSERT_TRUE(parsePacket(std::span<const uint8_t, 188>(bytesOf(raw).first<188>()), &p));
    EXPECT_EQ(p.pid, 0x101);
    EXPECT_TRUE(p.pusi);
    EXPECT_EQ(p.cc, 9);
    EXPECT_TRUE(p.discontinuity);
    EXPECT_TRUE(p.random_access);
    ASSERT_TRUE(p.pcr.has_value());
    EXPECT_EQ(*p.pcr, 2 * 300 + 0x105);
    EXPECT_EQ(p.payload.size(), 188u - 12u);

    raw[4] = char(183); /* too long beside a payload */
    EXPECT_FALSE(parsePacket(std::span<const uint8_t, 188>(bytesOf(raw).first<188>()), &p));
    EXPECT_TRUE(p.payload.empty());

    /* PES with PTS 0x1_2345_6789 (33 bits) */
    std::string pes("\x00\x00\x01\xE0\x00\x00\x80\x80\x05\x23\x1A\x2B\x3C\xF1\x00", 15);
    int64_t pts = 0x123456789LL;
    pes[9] = char(0x20 | ((pts >> 29) & 0x0E) | 1);
    pes[10] = char(pts >> 22);
    pes[11] = char(((pts >> 14) & 0xFE) | 1);
    pes[12] = char(pts >> 7);
    pes[13] = char(((pts << 1) & 0xFE) | 1);
    EXPECT_EQ(pesPts(bytesOf(pes)), pts);
    EXPECT_FALSE(pesPts(bytesOf(pes.substr(0, 12))).has_value()) << "cut header";
    pes[7] = 0; /* no PTS flag */
    EXPECT_FALSE(pesPts(bytesOf(pes)).has_value());
}

TEST(TsPackets, ClockDeltasTakeTheShortWayRoundTheWrap)
{
    struct Case {
        int64_t a, b, wrap, expected;
    } cases[] = {
        {100, 250, PTS_WRAP, 150},
        {250, 100, PTS_WRAP, -150},
        {PTS_WRAP - 10, 20, PTS_WRAP, 30},
        {20, PTS_WRAP - 10, PTS_WRAP, -30},
        {PCR_WRAP - 27000, 27000, PCR_WRAP, 54000},
    };
    for (const Case &c : cases)
        EXPECT_EQ(wrappedDelta(c.a, c.b, c.wrap), c.expected) << c.a << " -> " << c.b;
}

class HlsChunks : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::string error;
        chunks_ = &hlsChunks(&error);
        if (chunks_->size() < 100)
            GTEST_SKIP() << "no ffmpeg chunks: " << error;
    }
    std::string chunk(size_t i) const { return vrltest::read_file((*chunks_)[i]); }
    const std::vector<std::string> *chunks_ = nullptr;
};

std::map<std::string, long long> nonZero(const ChunkReport &r)
{
    std::map<std::string, long long> out;
    for (const IndicatorInfo &i : indicators())
        if (r.count(i.id))
            out[i.name] = r.count(i.id);
    return out;
}

TEST_F(HlsChunks, EachFaultRaisesExactlyItsIndicator)
{
    using namespace tscorrupt;
    const std::string clean = chunk(5);
    struct Case {
        const char *name;
        std::function<std::string(std::string)> damage;
        std::map<std::string, long long> expected;
    } cases[] = {
        {"clean", [](std::string ts) { return ts; }, {}},
        {"packets dropped at two places",
         [](std::string ts) {
             Packets p = split(ts);
             dropPackets(p, VIDEO_PID, 40, 2);
             dropPackets(p, VIDEO_PID, 90, 3);
             return join(p);
         },
         {{"Continuity_count_error", 2}}},
        {"a bad sync byte", [](std::string ts) { ts.replace(188 * 30, 1, 1, '\x46'); return ts; }, {{"Sync_byte_error", 1}}},
        {"three bad sync bytes in a row",
         [](std::string ts) {
             for (size_t i = 30; i < 33; i++)
                 ts.replace(188 * i, 1, 1, '\0');
             return ts;
         },
         /* the third is not looked at: sync is searched anew after the
          * second, and what was lost with it is no further fault */
         {{"Sync_byte_error", 2}, {"TS_sync_loss", 1}}},
        {"PAT removed",
         [](std::string ts) {
             Packets p = split(ts);
             removePid(p, 0);
             return join(p);
         },
         {{"PAT_error", 1}}},
        {"PAT on pid 0 with another table_id",
         [](std::string ts) {
             Packets p = split(ts);
             for (std::string &pk : p)
                 if (pidOf(pk) == 0)
                     pk[5] = 0x42;
             return join(p);
         },
         {{"PAT_error", 1}, {"CRC_error", 1}}},
        {"PMT with a broken CRC",
         [](std::string ts) {
             Packets p = split(ts);
             breakSectionCrc(p, PMT_PID);
             return join(p);
         },
         {{"CRC_error", 1}}},
        {"PMT removed",
         [](std::string ts) {
             Packets p = split(ts);
             removePid(p, PMT_PID);
             return join(p);
         },
         {{"PMT_error", 1}}},
        {"transport error indicator set",
         [](std::string ts) {
             Packets p = split(ts);
             setTei(p, size_t(plainPacket(p, VIDEO_PID, 60)));
             return join(p);
         },
         {{"Transport_error", 1}}},
        {"PCR 60 ms after the one before, twice",
         [](std::string ts) {
             Packets p = split(ts);
             lateArrivingPcr(p, 5, 60);
             lateArrivingPcr(p, 15, 60);
             return join(p);
         },
         {{"PCR_repetition_error", 2}}},
        {"PCR jumps half a second",
         [](std::string ts) {
             Packets p = split(ts);
             lateArrivingPcr(p, 5, 540);
             return join(p);
         },
         /* forward 500 ms, then back by as much */
         {{"PCR_discontinuity_indicator_error", 2}}},
        {"audio PTS jumps a second",
         [](std::string ts) {
             Packets p = split(ts);
             shiftPts(p, AUDIO_PID, 2, 90000);
             return join(p);
         },
         {{"PTS_error", 1}}},
        {"audio PID removed",
         [](std::string ts) {
             Packets p = split(ts);
             removePid(p, AUDIO_PID);
             return join(p);
         },
         {{"PID_error", 1}}},
        {"empty: nothing to judge", [](std::string) { return std::string(); }, {}},
        {"no transport stream at all", [](std::string) { return std::string(4000, '\0'); },
         {{"Sync_byte_error", 2}, {"TS_sync_loss", 1}}},
        {"cut in the middle of the last packet", [](std::string ts) { return ts.substr(0, ts.size() - 100); },
         {{"TS_sync_loss", 1}}},
    };
    for (const Case &c : cases) {
        std::string damaged = c.damage(clean);
        ChunkReport r = analyseChunk(bytesOf(damaged), nullptr);
        std::map<std::string, long long> expected;
        for (auto [name, n] : c.expected)
            if (n)
                expected[name] = n;
        EXPECT_EQ(nonZero(r), expected) << c.name;
        for (const IndicatorInfo &i : indicators())
            EXPECT_EQ(r.count(i.id) > 0, !r.evidence[size_t(i.id)].empty()) << c.name << " " << i.name;
    }
}

TEST_F(HlsChunks, CleanChunkFigures)
{
    std::string ts = chunk(7);
    ChunkReport r = analyseChunk(bytesOf(ts), nullptr);
    EXPECT_TRUE(r.readable());
    EXPECT_EQ(r.packets * 188, ts.size());
    EXPECT_TRUE(r.has_video);
    EXPECT_TRUE(r.random_access);
    EXPECT_NEAR(r.video_duration, 1.0, 0.05);
    EXPECT_NEAR(r.audio_duration, 1.0, 0.1);
    EXPECT_GT(r.pcr_interval_max_ms, 0);
    EXPECT_LE(r.pcr_interval_max_ms, 40.0);
    /* the PCR span gives the rate: about the encoder's 200k + 48k plus overhead */
    EXPECT_GT(r.bitrate, 150e3);
    EXPECT_LT(r.bitrate, 600e3);
    std::map<int, int> types;
    double sum = 0;
    for (const PidFigures &f : r.pids) {
        types[f.pid] = f.stream_type;
        sum += f.bitrate;
    }
    EXPECT_EQ(types, (std::map<int, int>{{0, -1}, {17, -1}, {VIDEO_PID, 0x1B}, {AUDIO_PID, 0x0F}, {PMT_PID, -1}}));
    EXPECT_NEAR(sum, r.bitrate, 1.0);
}

TEST_F(HlsChunks, ChunkStartingAfterTheKeyFrameHasNoRandomAccess)
{
    using namespace tscorrupt;
    Packets p = split(chunk(3));
    /* Drop the first video PES (the key frame) whole: from its start to the next start. */
    size_t first = 0;
    while (!(pidOf(p[first]) == VIDEO_PID && startsUnit(p[first])))
        first++;
    size_t next = first + 1;
    while (!(pidOf(p[next]) == VIDEO_PID && startsUnit(p[next])))
        next++;
    Packets cut(p.begin(), p.begin() + long(first));
    cut.insert(cut.end(), p.begin() + long(next), p.end());
    std::string ts = join(cut);
    ChunkReport r = analyseChunk(bytesOf(ts), nullptr);
    EXPECT_TRUE(r.has_video);
    EXPECT_FALSE(r.random_access);
}

TEST_F(HlsChunks, ConsecutiveChunksCarryOnWithoutErrors)
{
    Carry carry;
    for (size_t i = 0; i < 100; i++) {
        std::string ts = chunk(i);
        ChunkReport r = analyseChunk(bytesOf(ts), i ? &carry : nullptr);
        ASSERT_EQ(nonZero(r), (std::map<std::string, long long>{})) << "chunk " << i;
        EXPECT_EQ(r.carried, i > 0);
        carry = r.end;
    }
    EXPECT_FALSE(carry.cc.empty());
    EXPECT_FALSE(carry.pcr.empty());
    EXPECT_EQ(carry.pts.size(), 2u);
}

TEST_F(HlsChunks, AMissingChunkBreaksTheCarriedCounters)
{
    /* Why a skipped sequence must not be judged as a continuation: taken as
     * one, chunk 12 after chunk 10 breaks the counters of video and audio. */
    std::string a = chunk(10), b = chunk(12);
    ChunkReport first = analyseChunk(bytesOf(a), nullptr);
    ChunkReport r = analyseChunk(bytesOf(b), &first.end);
    EXPECT_GE(r.count(Indicator::ContinuityCountError), 2);
    EXPECT_NE(r.evidence[size_t(Indicator::ContinuityCountError)], "");
}

/* The PIDs ffmpeg's demuxer finds broken, from its debug messages (the
 * probe may read the start twice, so repeated lines count once). */
std::map<int, int> ffmpegContinuityFailures(const std::string &path)
{
    vrltest::RunResult r = vrltest::run_capture({"ffmpeg", "-nostdin", "-v", "debug", "-i", path, "-f", "null", "-"});
    std::set<std::string> lines;
    std::istringstream in(r.err);
    std::string line;
    while (std::getline(in, line))
        if (line.find("Continuity check failed for pid") != std::string::npos)
            lines.insert(line.substr(line.find("Continuity")));
    std::map<int, int> per_pid;
    for (const std::string &l : lines)
        per_pid[std::stoi(l.substr(std::string("Continuity check failed for pid ").size()))]++;
    return per_pid;
}

TEST_F(HlsChunks, ContinuityAgreesWithFfmpegsDemuxer)
{
    using namespace tscorrupt;
    vrltest::TempDir dir;
    Packets p = split(chunk(20));
    std::string clean = dir.path() + "/clean.ts";
    vrltest::write_file(clean, join(p));
    dropPackets(p, VIDEO_PID, 30, 2);
    dropPackets(p, AUDIO_PID, 60, 1);
    dropPackets(p, VIDEO_PID, 90, 4);
    std::string damaged = dir.path() + "/damaged.ts";
    vrltest::write_file(damaged, join(p));

    EXPECT_EQ(ffmpegContinuityFailures(clean), (std::map<int, int>{}));
    std::map<int, int> theirs = ffmpegContinuityFailures(damaged);
    EXPECT_EQ(theirs, (std::map<int, int>{{VIDEO_PID, 2}, {AUDIO_PID, 1}}));

    std::string ts = vrltest::read_file(damaged);
    ChunkReport r = analyseChunk(bytesOf(ts), nullptr);
    long long total = 0;
    for (auto [pid, n] : theirs)
        total += n;
    EXPECT_EQ(r.count(Indicator::ContinuityCountError), total);
}

} // namespace
