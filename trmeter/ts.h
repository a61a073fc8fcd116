/* ts.h - MPEG transport stream packets, PSI sections and PES headers.
 *
 * The layout is ISO/IEC 13818-1: 188-byte packets behind a 0x47 sync byte,
 * a 4-byte header, an optional adaptation field (PCR, discontinuity and
 * random access flags) and a payload that carries either PSI sections (PAT,
 * PMT, SDT, ...; a pointer field where a section starts) or PES packets
 * (start code 00 00 01, PTS in the header). Everything here works on bytes
 * the caller owns and never reads past the spans it is given. */
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <vector>

namespace trmeter {

inline constexpr size_t TS_PACKET_SIZE = 188;
inline constexpr uint8_t TS_SYNC_BYTE = 0x47;
inline constexpr uint16_t PID_PAT = 0x0000;
inline constexpr uint16_t PID_CAT = 0x0001;
inline constexpr uint16_t PID_NULL = 0x1FFF;
inline constexpr uint8_t TABLE_PAT = 0x00;
inline constexpr uint8_t TABLE_PMT = 0x02;
inline constexpr int64_t PCR_HZ = 27000000;            /* PCR ticks per second */
inline constexpr int64_t PTS_HZ = 90000;               /* PTS ticks per second */
inline constexpr int64_t PTS_WRAP = int64_t(1) << 33;  /* PTS and PCR base are 33 bits */
inline constexpr int64_t PCR_WRAP = PTS_WRAP * 300;
inline constexpr size_t SECTION_MAX = 4096;            /* 12-bit section_length + header */

struct Packet {
    bool tei = false;          /* transport_error_indicator */
    bool pusi = false;         /* payload_unit_start_indicator */
    uint16_t pid = 0;
    uint8_t scrambling = 0;    /* transport_scrambling_control */
    bool has_adaptation = false;
    bool has_payload = false;
    uint8_t cc = 0;            /* continuity_counter */
    bool discontinuity = false;
    bool random_access = false;
    std::optional<int64_t> pcr; /* 27 MHz: base * 300 + extension */
    std::span<const uint8_t> payload;
};

/* Reads one packet's header and adaptation field (the sync byte is not
 * checked here). false when the adaptation field claims more bytes than
 * the packet has: the header fields are filled, the payload is empty. */
bool parsePacket(std::span<const uint8_t, TS_PACKET_SIZE> bytes, Packet *out);

/* CRC-32/MPEG-2 (polynomial 0x04C11DB7, no reflection, initial all ones, no
 * final inversion). A section with its CRC_32 field included gives 0. */
uint32_t crc32Mpeg(std::span<const uint8_t> bytes);

/* One PSI section: table_id, section_syntax_indicator and the whole section
 * (header to CRC) as it came off the wire. */
struct Section {
    uint8_t table_id = 0;
    bool syntax = false;
    std::span<const uint8_t> bytes;
};

/* Whether a section carries a CRC_32 (long form; the TOT has one too). */
bool sectionHasCrc(const Section &s);
bool sectionCrcOk(const Section &s);

/* Joins the payloads of one PID into sections. Sections may span packets
 * and several may share one packet; stuffing (0xFF) ends a packet's
 * sections. reset() drops a section in progress (after a lost packet). */
class SectionAssembler {
public:
    using Sink = std::function<void(const Section &)>;
    void feed(bool pusi, std::span<const uint8_t> payload, const Sink &sink);
    void reset();

private:
    void take(std::span<const uint8_t> bytes, const Sink &sink);
    std::vector<uint8_t> buf_;
    bool active_ = false;
};

struct PatProgram {
    uint16_t program = 0; /* 0: the network PID */
    uint16_t pid = 0;
};
/* The programs of a PAT section (CRC not checked here). false when malformed. */
bool parsePat(const Section &s, std::vector<PatProgram> *programs);

struct PmtStream {
    uint8_t stream_type = 0;
    uint16_t pid = 0;
};
struct Pmt {
    uint16_t program = 0;
    uint16_t pcr_pid = PID_NULL;
    std::vector<PmtStream> streams;
};
/* A PMT section's streams (CRC not checked here). false when malformed. */
bool parsePmt(const Section &s, Pmt *pmt);

/* The PTS of a PES packet header at the start of payload, when it has one. */
std::optional<int64_t> pesPts(std::span<const uint8_t> payload);
/* Whether payload starts with a PES start code (00 00 01). */
bool isPesStart(std::span<const uint8_t> payload);

enum class StreamKind { Video, Audio, Other };
StreamKind streamKind(uint8_t stream_type);

/* Ticks from a to b on a clock that wraps at wrap: the shortest signed way
 * round (b a little past the wrap counts as a little after a). */
int64_t wrappedDelta(int64_t a, int64_t b, int64_t wrap);

} // namespace trmeter
