/* ts.cpp - packet, section and PES header parsing. */
#include "trmeter/ts.h"

#include "algo/crc.h"

#include <array>

namespace trmeter {

bool parsePacket(std::span<const uint8_t, TS_PACKET_SIZE> b, Packet *out)
{
    Packet p;
    p.tei = (b[1] & 0x80) != 0;
    p.pusi = (b[1] & 0x40) != 0;
    p.pid = static_cast<uint16_t>(((b[1] & 0x1F) << 8) | b[2]);
    p.scrambling = static_cast<uint8_t>(b[3] >> 6);
    p.has_adaptation = (b[3] & 0x20) != 0;
    p.has_payload = (b[3] & 0x10) != 0;
    p.cc = b[3] & 0x0F;
    size_t offset = 4;
    if (p.has_adaptation) {
        size_t length = b[4];
        /* With a payload at most 182 bytes are left for the field, without 183. */
        if (length > (p.has_payload ? 182u : 183u)) {
            *out = p;
            return false;
        }
        if (length > 0) {
            uint8_t flags = b[5];
            p.discontinuity = (flags & 0x80) != 0;
            p.random_access = (flags & 0x40) != 0;
            if ((flags & 0x10) && length >= 7) {
                int64_t base = (int64_t(b[6]) << 25) | (int64_t(b[7]) << 17) | (int64_t(b[8]) << 9) |
                               (int64_t(b[9]) << 1) | (b[10] >> 7);
                int64_t ext = ((b[10] & 0x01) << 8) | b[11];
                p.pcr = base * 300 + ext;
            }
        }
        offset = 5 + length;
    }
    if (p.has_payload)
        p.payload = std::span<const uint8_t>(b).subspan(offset);
    *out = p;
    return true;
}

namespace {

constexpr uint8_t TABLE_TOT = 0x73;

} // namespace

uint32_t crc32Mpeg(std::span<const uint8_t> bytes) { return crc32_mpeg(bytes.data(), bytes.size()); }

bool sectionHasCrc(const Section &s) { return s.syntax || s.table_id == TABLE_TOT; }

bool sectionCrcOk(const Section &s) { return s.bytes.size() >= 7 && crc32Mpeg(s.bytes) == 0; }

void SectionAssembler::reset()
{
    buf_.clear();
    active_ = false;
}

/* Appends bytes to the section in progress and hands out every section
 * that is complete; what follows a complete section in the same packet is
 * the start of the next one or stuffing. */
void SectionAssembler::take(std::span<const uint8_t> bytes, const Sink &sink)
{
    while (active_ && !bytes.empty()) {
        size_t need = SECTION_MAX;
        if (buf_.size() >= 3)
            need = 3 + (((buf_[1] & 0x0F) << 8) | buf_[2]);
        if (buf_.size() < 3) {
            /* The header tells the length; a 0xFF where a table_id would be is stuffing. */
            if (buf_.empty() && bytes[0] == 0xFF) {
                reset();
                return;
            }
            size_t n = std::min<size_t>(3 - buf_.size(), bytes.size());
            buf_.insert(buf_.end(), bytes.begin(), bytes.begin() + n);
            bytes = bytes.subspan(n);
            continue;
        }
        size_t n = std::min(need - buf_.size(), bytes.size());
        buf_.insert(buf_.end(), bytes.begin(), bytes.begin() + n);
        bytes = bytes.subspan(n);
        if (buf_.size() == need) {
            Section s;
            s.table_id = buf_[0];
            s.syntax = (buf_[1] & 0x80) != 0;
            s.bytes = buf_;
            sink(s);
            buf_.clear(); /* still active: another section may follow */
        }
    }
}

void SectionAssembler::feed(bool pusi, std::span<const uint8_t> payload, const Sink &sink)
{
    if (payload.empty())
        return;
    if (!pusi) {
        take(payload, sink);
        return;
    }
    size_t pointer = payload[0];
    payload = payload.subspan(1);
    if (pointer > payload.size()) {
        reset();
        return;
    }
    /* The bytes before the pointer end the previous section. */
    if (active_ && !buf_.empty())
        take(payload.first(pointer), sink);
    buf_.clear();
    active_ = true;
    take(payload.subspan(pointer), sink);
}

namespace {

/* The table body after the 8-byte long header, without the CRC; empty when
 * the section is too short for its own header. */
std::span<const uint8_t> longBody(const Section &s)
{
    if (s.bytes.size() < 12)
        return {};
    return s.bytes.subspan(8, s.bytes.size() - 12);
}

} // namespace

bool parsePat(const Section &s, std::vector<PatProgram> *programs)
{
    programs->clear();
    if (s.table_id != TABLE_PAT || !s.syntax || s.bytes.size() < 12)
        return false;
    auto body = longBody(s);
    if (body.size() % 4 != 0)
        return false;
    for (size_t i = 0; i + 4 <= body.size(); i += 4) {
        PatProgram p;
        p.program = static_cast<uint16_t>((body[i] << 8) | body[i + 1]);
        p.pid = static_cast<uint16_t>(((body[i + 2] & 0x1F) << 8) | body[i + 3]);
        programs->push_back(p);
    }
    return true;
}

bool parsePmt(const Section &s, Pmt *pmt)
{
    *pmt = Pmt{};
    if (s.table_id != TABLE_PMT || !s.syntax || s.bytes.size() < 16)
        return false;
    pmt->program = static_cast<uint16_t>((s.bytes[3] << 8) | s.bytes[4]);
    auto body = longBody(s);
    pmt->pcr_pid = static_cast<uint16_t>(((body[0] & 0x1F) << 8) | body[1]);
    size_t info = ((body[2] & 0x0F) << 8) | body[3];
    size_t i = 4 + info;
    if (i > body.size())
        return false;
    while (i < body.size()) {
        if (i + 5 > body.size())
            return false;
        PmtStream st;
        st.stream_type = body[i];
        st.pid = static_cast<uint16_t>(((body[i + 1] & 0x1F) << 8) | body[i + 2]);
        size_t es_info = ((body[i + 3] & 0x0F) << 8) | body[i + 4];
        i += 5 + es_info;
        if (i > body.size())
            return false;
        pmt->streams.push_back(st);
    }
    return true;
}

bool isPesStart(std::span<const uint8_t> payload)
{
    return payload.size() >= 4 && payload[0] == 0 && payload[1] == 0 && payload[2] == 1;
}

std::optional<int64_t> pesPts(std::span<const uint8_t> payload)
{
    if (!isPesStart(payload) || payload.size() < 14)
        return std::nullopt;
    uint8_t stream_id = payload[3];
    /* These streams have no optional PES header. */
    switch (stream_id) {
    case 0xBC: case 0xBE: case 0xBF: case 0xF0: case 0xF1: case 0xF2: case 0xF8: case 0xFF:
        return std::nullopt;
    default:
        break;
    }
    if ((payload[6] & 0xC0) != 0x80 || !(payload[7] & 0x80) || payload[8] < 5)
        return std::nullopt;
    auto b = payload.subspan(9, 5);
    return (int64_t(b[0] & 0x0E) << 29) | (int64_t(b[1]) << 22) | (int64_t(b[2] & 0xFE) << 14) |
           (int64_t(b[3]) << 7) | (b[4] >> 1);
}

StreamKind streamKind(uint8_t stream_type)
{
    switch (stream_type) {
    case 0x01: case 0x02: case 0x10: case 0x1B: case 0x1F: case 0x20: case 0x24: case 0x42: case 0xEA:
        return StreamKind::Video;
    case 0x03: case 0x04: case 0x0F: case 0x11: case 0x1C: case 0x81: case 0x87:
        return StreamKind::Audio;
    default:
        return StreamKind::Other;
    }
}

int64_t wrappedDelta(int64_t a, int64_t b, int64_t wrap)
{
    int64_t d = (b - a) % wrap;
    if (d < 0)
        d += wrap;
    if (d >= wrap / 2)
        d -= wrap;
    return d;
}

} // namespace trmeter
