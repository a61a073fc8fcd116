/* ts_corrupt.cpp - the damage, byte by byte. */
#include "ts_corrupt.h"

#include <stdexcept>

namespace tscorrupt {

namespace {

constexpr size_t PACKET = 188;

unsigned char at(const std::string &p, size_t i) { return static_cast<unsigned char>(p[i]); }

size_t payloadStart(const std::string &p) { return (at(p, 3) & 0x20) ? 5 + at(p, 4) : 4; }

int64_t readPcr(const std::string &p)
{
    int64_t base = (int64_t(at(p, 6)) << 25) | (int64_t(at(p, 7)) << 17) | (int64_t(at(p, 8)) << 9) |
                   (int64_t(at(p, 9)) << 1) | (at(p, 10) >> 7);
    return base * 300 + (((at(p, 10) & 1) << 8) | at(p, 11));
}

void writePcr(std::string &p, int64_t pcr)
{
    int64_t base = pcr / 300, ext = pcr % 300;
    p[6] = char(base >> 25);
    p[7] = char(base >> 17);
    p[8] = char(base >> 9);
    p[9] = char(base >> 1);
    p[10] = char(((base & 1) << 7) | 0x7E | (ext >> 8));
    p[11] = char(ext & 0xFF);
}

int64_t readTimestamp(const std::string &p, size_t i)
{
    return (int64_t(at(p, i) & 0x0E) << 29) | (int64_t(at(p, i + 1)) << 22) | (int64_t(at(p, i + 2) & 0xFE) << 14) |
           (int64_t(at(p, i + 3)) << 7) | (at(p, i + 4) >> 1);
}

void writeTimestamp(std::string &p, size_t i, int64_t ts)
{
    ts &= (int64_t(1) << 33) - 1;
    p[i] = char((at(p, i) & 0xF0) | ((ts >> 29) & 0x0E) | 1);
    p[i + 1] = char(ts >> 22);
    p[i + 2] = char(((ts >> 14) & 0xFE) | 1);
    p[i + 3] = char(ts >> 7);
    p[i + 4] = char(((ts << 1) & 0xFE) | 1);
}

} // namespace

Packets split(const std::string &ts)
{
    Packets out;
    for (size_t i = 0; i + PACKET <= ts.size(); i += PACKET)
        out.push_back(ts.substr(i, PACKET));
    return out;
}

std::string join(const Packets &packets)
{
    std::string out;
    for (const std::string &p : packets)
        out += p;
    return out;
}

uint16_t pidOf(const std::string &p) { return uint16_t(((at(p, 1) & 0x1F) << 8) | at(p, 2)); }
bool startsUnit(const std::string &p) { return (at(p, 1) & 0x40) != 0; }
bool payloadOnly(const std::string &p) { return (at(p, 3) & 0x30) == 0x10; }
bool hasPcr(const std::string &p) { return (at(p, 3) & 0x20) && at(p, 4) >= 7 && (at(p, 5) & 0x10); }

long plainPacket(const Packets &packets, uint16_t pid, size_t from)
{
    for (size_t i = from; i < packets.size(); i++)
        if (pidOf(packets[i]) == pid && payloadOnly(packets[i]) && !startsUnit(packets[i]))
            return long(i);
    return -1;
}

void dropPackets(Packets &packets, uint16_t pid, size_t from, int n)
{
    /* The first run of n plain packets of pid at or after from. */
    std::vector<size_t> run;
    for (size_t i = from; i < packets.size() && int(run.size()) < n; i++) {
        if (pidOf(packets[i]) != pid)
            continue;
        if (payloadOnly(packets[i]) && !startsUnit(packets[i]))
            run.push_back(i);
        else
            run.clear();
    }
    if (int(run.size()) < n)
        throw std::runtime_error("no run of plain packets to drop");
    for (auto it = run.rbegin(); it != run.rend(); ++it)
        packets.erase(packets.begin() + long(*it));
}

void removePid(Packets &packets, uint16_t pid)
{
    std::erase_if(packets, [&](const std::string &p) { return pidOf(p) == pid; });
}

void setTei(Packets &packets, size_t i) { packets.at(i)[1] = char(at(packets[i], 1) | 0x80); }

void breakSectionCrc(Packets &packets, uint16_t pid)
{
    for (std::string &p : packets) {
        if (pidOf(p) != pid || !startsUnit(p))
            continue;
        size_t s = payloadStart(p) + 1 + at(p, payloadStart(p));
        size_t length = ((at(p, s + 1) & 0x0F) << 8) | at(p, s + 2);
        size_t last = s + 3 + length - 1;
        if (last >= PACKET)
            throw std::runtime_error("section spans packets");
        p[last] = char(at(p, last) ^ 0x5A);
        return;
    }
    throw std::runtime_error("no section on that pid");
}

void lateArrivingPcr(Packets &packets, int nth, int ms)
{
    int seen = 0;
    int64_t previous = -1;
    for (std::string &p : packets) {
        if (!hasPcr(p))
            continue;
        if (seen++ == nth) {
            if (previous < 0)
                throw std::runtime_error("no PCR before that one");
            writePcr(p, previous + int64_t(ms) * 27000);
            return;
        }
        previous = readPcr(p);
    }
    throw std::runtime_error("not that many PCRs");
}

void shiftPts(Packets &packets, uint16_t pid, int from_unit, int64_t ticks)
{
    int unit = 0;
    for (std::string &p : packets) {
        if (pidOf(p) != pid || !startsUnit(p))
            continue;
        if (unit++ < from_unit)
            continue;
        size_t s = payloadStart(p);
        unsigned flags = at(p, s + 7) >> 6;
        if (flags & 2)
            writeTimestamp(p, s + 9, readTimestamp(p, s + 9) + ticks);
        if (flags == 3)
            writeTimestamp(p, s + 14, readTimestamp(p, s + 14) + ticks);
    }
}

} // namespace tscorrupt
