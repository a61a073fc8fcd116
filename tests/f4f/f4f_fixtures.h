/* f4f_fixtures.h - hand-made boxes and FLV tags for the f4f tests. */
#pragma once

#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <string>
#include <vector>

namespace f4ftest {

using Bytes = std::vector<uint8_t>;

/* Big-endian fields appended in order. */
struct Builder {
    Bytes b;
    Builder &u8(uint32_t v)
    {
        b.push_back(uint8_t(v));
        return *this;
    }
    Builder &u24(uint32_t v) { return u8(v >> 16).u8(v >> 8).u8(v); }
    Builder &u32(uint32_t v) { return u8(v >> 24).u24(v); }
    Builder &u64(uint64_t v) { return u32(uint32_t(v >> 32)).u32(uint32_t(v)); }
    Builder &str(const std::string &s)
    {
        b.insert(b.end(), s.begin(), s.end());
        b.push_back(0);
        return *this;
    }
    Builder &raw(const Bytes &more)
    {
        b.insert(b.end(), more.begin(), more.end());
        return *this;
    }
    operator Bytes() const { return b; }
};

inline Bytes cat(std::initializer_list<Bytes> parts)
{
    Bytes all;
    for (const Bytes &p : parts)
        all.insert(all.end(), p.begin(), p.end());
    return all;
}

/* A box with a 32-bit size. */
inline Bytes box(const char *type, const Bytes &content)
{
    Builder h;
    h.u32(uint32_t(8 + content.size()));
    h.b.insert(h.b.end(), type, type + 4);
    return h.raw(content);
}

/* The same box in the 64-bit size form. */
inline Bytes box64(const char *type, const Bytes &content)
{
    Builder h;
    h.u32(1);
    h.b.insert(h.b.end(), type, type + 4);
    h.u64(16 + content.size());
    return h.raw(content);
}

/* One FLV tag with its trailing size field. */
inline Bytes flvTag(uint8_t type, uint32_t ts, const Bytes &payload)
{
    Builder t;
    t.u8(type).u24(uint32_t(payload.size())).u24(ts & 0xFFFFFF).u8(ts >> 24).u24(0);
    t.raw(payload);
    t.u32(uint32_t(11 + payload.size()));
    return t;
}

enum : uint8_t { AUDIO = 8, VIDEO = 9, SCRIPT = 18 };

/* Payloads: AVC key frame packets (type 0 sequence header, 1 NAL units,
 * 2 end of sequence), AAC packets (0 sequence header, 1 raw), MP3 audio
 * and a non-AVC (VP6) video frame. */
inline Bytes avc(uint8_t packetType) { return {0x17, packetType, 0, 0, 0, 0xAB}; }
inline Bytes aac(uint8_t packetType) { return {0xAF, packetType, 0x12, 0x10}; }
inline Bytes mp3() { return {0x2F, 0xFF, 0xFB}; }
inline Bytes vp6() { return {0x24, 0x00, 0x11}; }

} // namespace f4ftest
