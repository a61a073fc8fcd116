/* meter.cpp - the indicators of one chunk.
 *
 * One pass over the packets. Sync follows the usual hysteresis: one bad
 * sync byte is a Sync_byte_error and the packet is read as usual (the byte
 * alone was hit); a second one in a row loses sync (TS_sync_loss), neither
 * of the two is read, and the packets are searched again until
 * SYNC_ACQUIRE_PACKETS sync bytes line up.
 * A chunk that ends inside a packet has lost sync too: the next packet of
 * the stream cannot start where the chunk ends. PAT, PMT and PID presence
 * are judged per chunk, since an HLS chunk must be playable on its own. */
#include "trmeter/meter.h"

#include <algorithm>
#include <cstdio>
#include <set>

namespace trmeter {

namespace {

constexpr IndicatorInfo INDICATORS[] = {
    {Indicator::TsSyncLoss, "TS_sync_loss", 1},
    {Indicator::SyncByteError, "Sync_byte_error", 1},
    {Indicator::PatError, "PAT_error", 1},
    {Indicator::ContinuityCountError, "Continuity_count_error", 1},
    {Indicator::PmtError, "PMT_error", 1},
    {Indicator::PidError, "PID_error", 1},
    {Indicator::TransportError, "Transport_error", 2},
    {Indicator::CrcError, "CRC_error", 2},
    {Indicator::PcrRepetitionError, "PCR_repetition_error", 2},
    {Indicator::PcrDiscontinuityIndicatorError, "PCR_discontinuity_indicator_error", 2},
    {Indicator::PtsError, "PTS_error", 2},
};
static_assert(std::size(INDICATORS) == INDICATOR_COUNT);

std::string format(const char *fmt, auto... args)
{
    char buf[160];
    std::snprintf(buf, sizeof buf, fmt, args...);
    return buf;
}

double ms(int64_t ticks, int64_t hz) { return double(ticks) * 1000.0 / double(hz); }

struct PesTrack {
    int64_t first = 0;
    int64_t last = 0;
    int64_t low = 0;         /* lowest and highest PTS, unwrapped from the first */
    int64_t high = 0;
    int64_t step = 0;        /* smallest forward step: one frame */
    bool seen = false;
};

class Meter {
public:
    Meter(std::span<const uint8_t> data, const Carry *from) : data_(data)
    {
        if (from) {
            r_.carried = true;
            for (auto [pid, cc] : from->cc)
                if (pid <= PID_NULL)
                    cc_[pid] = CcState{true, cc, false};
            r_.end = *from; /* PCR and PTS continue from here */
        }
    }

    ChunkReport run();

private:
    struct CcState {
        bool seen = false;
        uint8_t last = 0;
        bool repeated = false; /* the last packet was a duplicate */
    };

    void count(Indicator i, std::string evidence)
    {
        auto k = static_cast<size_t>(i);
        r_.counts[k]++;
        r_.evidence[k] = std::move(evidence);
    }
    size_t findSync(size_t from) const;
    void packet(std::span<const uint8_t, TS_PACKET_SIZE> bytes, uint64_t index);
    void continuity(const Packet &p);
    void pcr(const Packet &p, uint64_t index);
    void pes(const Packet &p);
    void section(uint16_t pid, const Section &s);
    void finish();

    std::span<const uint8_t> data_;
    ChunkReport r_;
    /* Per PID, indexed by it: every packet passes through these. */
    std::vector<CcState> cc_ = std::vector<CcState>(PID_NULL + 1);
    std::vector<uint64_t> packets_ = std::vector<uint64_t>(PID_NULL + 1);
    std::vector<bool> is_pmt_ = std::vector<bool>(PID_NULL + 1);
    std::map<uint16_t, SectionAssembler> psi_;
    std::map<uint16_t, PesTrack> pts_;
    std::set<uint16_t> pmt_pids_;      /* from the PAT */
    std::set<uint16_t> pmt_seen_;      /* PMT PIDs that carried a table_id 2 section */
    std::map<uint16_t, uint8_t> streams_; /* elementary PID -> stream_type, from trusted PMTs */
    bool pat_packet_ = false;
    bool pat_seen_ = false;            /* a table_id 0 section arrived */
    bool pat_trusted_ = false;         /* ... and one passed its CRC */
    bool pmt_trusted_ = false;
    /* PCR span for the bit rate: first and last PCR of one PID with packet positions. */
    uint16_t rate_pid_ = PID_NULL;
    int64_t rate_first_pcr_ = 0, rate_last_pcr_ = 0;
    uint64_t rate_first_index_ = 0, rate_last_index_ = 0;
    /* The first video PES, gathered for the key frame test. */
    enum class Rap { Waiting, Gathering, Done } rap_ = Rap::Waiting;
    uint16_t rap_pid_ = PID_NULL;
    std::vector<uint8_t> rap_bytes_;
};

size_t Meter::findSync(size_t from) const
{
    for (size_t o = from; o + TS_PACKET_SIZE <= data_.size(); o++) {
        if (data_[o] != TS_SYNC_BYTE)
            continue;
        bool lined_up = true;
        for (int k = 1; k < SYNC_ACQUIRE_PACKETS; k++) {
            size_t at = o + size_t(k) * TS_PACKET_SIZE;
            if (at >= data_.size())
                break;
            if (data_[at] != TS_SYNC_BYTE) {
                lined_up = false;
                break;
            }
        }
        if (lined_up)
            return o;
    }
    return data_.size();
}

ChunkReport Meter::run()
{
    r_.bytes = data_.size();
    size_t pos = 0;
    int bad_in_row = 0;
    while (pos + TS_PACKET_SIZE <= data_.size()) {
        if (data_[pos] != TS_SYNC_BYTE) {
            count(Indicator::SyncByteError, format("0x%02x at offset %zu", data_[pos], pos));
            if (!r_.first_bad_sync)
                r_.first_bad_sync = pos;
            if (++bad_in_row >= 2) {
                count(Indicator::TsSyncLoss, format("sync lost at offset %zu", pos));
                /* The packets lost with sync would break every count and
                 * interval that spans them: those start afresh. */
                std::fill(cc_.begin(), cc_.end(), CcState{});
                r_.end.pcr.clear();
                r_.end.pts.clear();
                for (auto &[pid, a] : psi_)
                    a.reset();
                pos = findSync(pos + 1);
                bad_in_row = 0;
                continue;
            }
            /* A packet whose sync is about to be lost is no packet either. */
            size_t next = pos + TS_PACKET_SIZE;
            if (next + TS_PACKET_SIZE <= data_.size() && data_[next] != TS_SYNC_BYTE) {
                pos = next;
                continue;
            }
        } else {
            bad_in_row = 0;
        }
        packet(data_.subspan(pos).first<TS_PACKET_SIZE>(), r_.packets);
        r_.packets++;
        pos += TS_PACKET_SIZE;
    }
    if (pos < data_.size()) {
        r_.trailing_bytes = data_.size() - pos;
        count(Indicator::TsSyncLoss, format("chunk ends %zu bytes into a packet", r_.trailing_bytes));
    }
    finish();
    return std::move(r_);
}

void Meter::packet(std::span<const uint8_t, TS_PACKET_SIZE> bytes, uint64_t index)
{
    Packet p;
    bool whole = parsePacket(bytes, &p);
    packets_[p.pid]++;
    if (p.pid == PID_NULL)
        return;
    if (p.tei) {
        /* The header is all that is believed of a damaged packet. */
        count(Indicator::TransportError, format("pid %u: transport_error_indicator set", p.pid));
        continuity(p);
        return;
    }
    continuity(p);
    if (!whole)
        return;
    if (p.pcr)
        pcr(p, index);
    if (p.pid == PID_PAT) {
        pat_packet_ = true;
        if (p.scrambling != 0) {
            count(Indicator::PatError, format("pid 0: scrambling control %u", p.scrambling));
            return;
        }
    } else if (is_pmt_[p.pid] && p.scrambling != 0) {
        count(Indicator::PmtError, format("pid %u: PMT scrambled (control %u)", p.pid, p.scrambling));
        return;
    }
    bool psi = p.pid == PID_PAT || p.pid == PID_CAT || (p.pid >= 0x10 && p.pid <= 0x1F) || is_pmt_[p.pid];
    if (psi) {
        psi_[p.pid].feed(p.pusi, p.payload, [&](const Section &s) { section(p.pid, s); });
        return;
    }
    pes(p);
}

void Meter::continuity(const Packet &p)
{
    CcState &st = cc_[p.pid];
    if (!st.seen) {
        st = CcState{true, p.cc, false};
        return;
    }
    uint8_t expected = p.has_payload ? (st.last + 1) & 0x0F : st.last;
    if (p.discontinuity || p.cc == expected) {
        st = CcState{true, p.cc, false};
        return;
    }
    if (p.has_payload && p.cc == st.last && !st.repeated) {
        st.repeated = true; /* one duplicate packet is allowed */
        return;
    }
    count(Indicator::ContinuityCountError, format("pid %u: expected %u, got %u", p.pid, expected, p.cc));
    st = CcState{true, p.cc, false};
    auto a = psi_.find(p.pid);
    if (a != psi_.end())
        a->second.reset();
}

void Meter::pcr(const Packet &p, uint64_t index)
{
    int64_t now = *p.pcr;
    auto last = r_.end.pcr.find(p.pid);
    if (last != r_.end.pcr.end() && !p.discontinuity) {
        int64_t gap = wrappedDelta(last->second, now, PCR_WRAP);
        r_.pcr_interval_max_ms = std::max(r_.pcr_interval_max_ms, ms(gap, PCR_HZ));
        /* Without arrival times a jump of the value cannot be told from a
         * long wait: beyond 100 ms (or backwards) it is a discontinuity,
         * beyond 40 ms a late PCR. */
        if (gap < 0 || gap > PCR_DISCONTINUITY_MAX)
            count(Indicator::PcrDiscontinuityIndicatorError,
                  format("pid %u: PCR jumps %.1f ms without discontinuity_indicator", p.pid, ms(gap, PCR_HZ)));
        else if (gap > PCR_REPETITION_MAX)
            count(Indicator::PcrRepetitionError, format("pid %u: %.1f ms between PCRs", p.pid, ms(gap, PCR_HZ)));
    }
    r_.end.pcr[p.pid] = now;
    if (rate_pid_ == PID_NULL) {
        rate_pid_ = p.pid;
        rate_first_pcr_ = now;
        rate_first_index_ = index;
    }
    if (p.pid == rate_pid_) {
        rate_last_pcr_ = now;
        rate_last_index_ = index;
    }
}

void Meter::pes(const Packet &p)
{
    if (rap_ == Rap::Gathering && p.pid == rap_pid_) {
        if (p.pusi || rap_bytes_.size() >= RANDOM_ACCESS_SCAN)
            rap_ = Rap::Done;
        else
            rap_bytes_.insert(rap_bytes_.end(), p.payload.begin(), p.payload.end());
    }
    if (!p.pusi || !isPesStart(p.payload))
        return;
    auto st = streams_.find(p.pid);
    if (rap_ == Rap::Waiting && st != streams_.end() && streamKind(st->second) == StreamKind::Video) {
        rap_pid_ = p.pid;
        r_.random_access = p.random_access;
        rap_ = r_.random_access ? Rap::Done : Rap::Gathering;
        if (rap_ == Rap::Gathering)
            rap_bytes_.assign(p.payload.begin(), p.payload.end());
    }
    auto pts = pesPts(p.payload);
    if (!pts)
        return;
    PesTrack &t = pts_[p.pid];
    auto last = r_.end.pts.find(p.pid);
    if (last != r_.end.pts.end()) {
        int64_t gap = wrappedDelta(last->second, *pts, PTS_WRAP);
        if (gap > PTS_REPETITION_MAX)
            count(Indicator::PtsError, format("pid %u: %.0f ms between PTS", p.pid, ms(gap, PTS_HZ)));
    }
    r_.end.pts[p.pid] = *pts;
    if (!t.seen) {
        t = PesTrack{*pts, *pts, 0, 0, 0, true};
        return;
    }
    int64_t rel = wrappedDelta(t.first, *pts, PTS_WRAP);
    int64_t step = wrappedDelta(t.last, *pts, PTS_WRAP);
    if (step > 0 && (t.step == 0 || step < t.step))
        t.step = step;
    t.low = std::min(t.low, rel);
    t.high = std::max(t.high, rel);
    t.last = *pts;
}

void Meter::section(uint16_t pid, const Section &s)
{
    bool crc_ok = !sectionHasCrc(s) || sectionCrcOk(s);
    if (!crc_ok)
        count(Indicator::CrcError, format("pid %u: table_id 0x%02x fails its CRC", pid, s.table_id));
    if (pid == PID_PAT) {
        if (s.table_id != TABLE_PAT) {
            count(Indicator::PatError, format("pid 0: table_id 0x%02x", s.table_id));
            return;
        }
        pat_seen_ = true;
        std::vector<PatProgram> programs;
        if (!crc_ok || !parsePat(s, &programs))
            return;
        pat_trusted_ = true;
        for (const PatProgram &prog : programs)
            if (prog.program != 0)
                if (prog.pid < PID_NULL) {
                    pmt_pids_.insert(prog.pid);
                    is_pmt_[prog.pid] = true;
                }
        return;
    }
    if (is_pmt_[pid]) {
        if (s.table_id != TABLE_PMT) {
            count(Indicator::PmtError, format("pid %u: table_id 0x%02x where a PMT belongs", pid, s.table_id));
            return;
        }
        pmt_seen_.insert(pid);
        Pmt pmt;
        if (!crc_ok || !parsePmt(s, &pmt))
            return;
        pmt_trusted_ = true;
        for (const PmtStream &st : pmt.streams)
            streams_[st.pid] = st.stream_type;
    }
}

/* Key frame NAL units: H.264 IDR (5), HEVC IRAP (16 to 21). */
bool startsWithKeyFrame(std::span<const uint8_t> pes, uint8_t stream_type)
{
    if (pes.size() < 9)
        return false;
    size_t i = 9 + pes[8]; /* past the PES header */
    for (; i + 3 < pes.size(); i++) {
        if (pes[i] != 0 || pes[i + 1] != 0 || pes[i + 2] != 1)
            continue;
        uint8_t h = pes[i + 3];
        if (stream_type == 0x1B && (h & 0x1F) == 5)
            return true;
        if (stream_type == 0x24) {
            int type = (h >> 1) & 0x3F;
            if (type >= 16 && type <= 21)
                return true;
        }
    }
    return false;
}

void Meter::finish()
{
    bool any = r_.packets > 0; /* no packets, no tables to miss */
    if (any && !pat_packet_)
        count(Indicator::PatError, "no PAT in the chunk");
    else if (any && !pat_seen_ && r_.count(Indicator::PatError) == 0)
        count(Indicator::PatError, "no complete PAT section in the chunk");
    for (uint16_t pid : pmt_pids_)
        if (!pmt_seen_.count(pid))
            count(Indicator::PmtError, format("pid %u: no PMT in the chunk", pid));
    for (auto [pid, type] : streams_)
        if (packets_[pid] == 0)
            count(Indicator::PidError, format("pid %u (stream type 0x%02x) never appears", pid, type));

    if (rap_ == Rap::Gathering) {
        auto st = streams_.find(rap_pid_);
        r_.random_access = startsWithKeyFrame(rap_bytes_, st->second);
    }
    if (rate_last_pcr_ != rate_first_pcr_) {
        int64_t span = wrappedDelta(rate_first_pcr_, rate_last_pcr_, PCR_WRAP);
        if (span > 0)
            r_.bitrate = double(rate_last_index_ - rate_first_index_) * TS_PACKET_SIZE * 8 * PCR_HZ / double(span);
    }
    for (uint16_t pid = 0; pid <= PID_NULL; pid++) {
        uint64_t n = packets_[pid];
        if (n == 0)
            continue;
        PidFigures f;
        f.pid = pid;
        f.packets = n;
        auto st = streams_.find(pid);
        if (st != streams_.end())
            f.stream_type = st->second;
        if (r_.packets > 0)
            f.bitrate = r_.bitrate * double(n) / double(r_.packets);
        r_.pids.push_back(f);
    }
    for (auto [pid, type] : streams_) {
        auto t = pts_.find(pid);
        if (t == pts_.end())
            continue;
        double seconds = double(t->second.high - t->second.low + t->second.step) / PTS_HZ;
        StreamKind kind = streamKind(type);
        if (kind == StreamKind::Video && r_.video_duration == 0)
            r_.video_duration = seconds;
        if (kind == StreamKind::Audio && r_.audio_duration == 0)
            r_.audio_duration = seconds;
    }
    r_.has_video = std::any_of(streams_.begin(), streams_.end(),
                               [](auto &s) { return streamKind(s.second) == StreamKind::Video; });
    r_.end.cc.clear();
    for (uint16_t pid = 0; pid < PID_NULL; pid++)
        if (cc_[pid].seen)
            r_.end.cc[pid] = cc_[pid].last;
}

} // namespace

std::span<const IndicatorInfo> indicators() { return INDICATORS; }

long long ChunkReport::total(int priority) const
{
    long long n = 0;
    for (const IndicatorInfo &i : INDICATORS)
        if (i.priority == priority)
            n += counts[static_cast<size_t>(i.id)];
    return n;
}

bool ChunkReport::readable() const
{
    return packets > 0 && trailing_bytes == 0 && count(Indicator::TsSyncLoss) == 0 &&
           count(Indicator::SyncByteError) == 0;
}

ChunkReport analyseChunk(std::span<const uint8_t> data, const Carry *from)
{
    return Meter(data, from).run();
}

} // namespace trmeter
