/* ts_corrupt.h - damages a transport stream at known places, one kind of
 * fault at a time, so a test knows exactly which indicator must fire and
 * how often. A stream is handled as its list of 188-byte packets. */
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace tscorrupt {

using Packets = std::vector<std::string>;

Packets split(const std::string &ts); /* a trailing partial packet is dropped */
std::string join(const Packets &packets);

uint16_t pidOf(const std::string &p);
bool startsUnit(const std::string &p);   /* payload_unit_start_indicator */
bool payloadOnly(const std::string &p);  /* no adaptation field */
bool hasPcr(const std::string &p);

/* Index of the first packet of pid at or after from that carries payload
 * only and starts nothing (no PCR, no PES or section start); -1 if none. */
long plainPacket(const Packets &packets, uint16_t pid, size_t from);

/* Removes n plain packets of pid that follow each other on that PID,
 * starting at the first plain packet at or after from. */
void dropPackets(Packets &packets, uint16_t pid, size_t from, int n);
/* Removes every packet of pid. */
void removePid(Packets &packets, uint16_t pid);
/* Sets transport_error_indicator on packet i. */
void setTei(Packets &packets, size_t i);
/* Flips a byte of the CRC_32 of the first section on pid (the section
 * must start and end in one packet). */
void breakSectionCrc(Packets &packets, uint16_t pid);
/* The nth PCR of the stream (0 = first) becomes the one before plus ms. */
void lateArrivingPcr(Packets &packets, int nth, int ms);
/* Adds ticks (90 kHz) to the PTS of the PES packets of pid from the
 * from_unit-th on (0 = first). */
void shiftPts(Packets &packets, uint16_t pid, int from_unit, int64_t ticks);

} // namespace tscorrupt
