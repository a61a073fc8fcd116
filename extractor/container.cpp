#include "container.h"

#include <cstdio>

namespace extractor {

namespace {

constexpr size_t TS_PACKET = 188;

uint32_t be32(const uint8_t *p) { return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3]; }
uint32_t be24(const uint8_t *p) { return (uint32_t{p[0]} << 16) | (uint32_t{p[1]} << 8) | p[2]; }

std::string at(const char *what, size_t offset)
{
    char text[128];
    std::snprintf(text, sizeof text, "%s at byte %zu", what, offset);
    return text;
}

std::string checkTs(const uint8_t *d, size_t n)
{
    for (size_t off = 0; off < n; off += TS_PACKET)
        if (d[off] != 0x47)
            return off == 0 ? "garbage: not a transport stream" : "garbage: " + at("transport packet sync lost", off);
    if (n % TS_PACKET != 0)
        return "truncated chunk: " + at("last transport packet cut short", n - n % TS_PACKET);
    return "";
}

std::string checkFlv(const uint8_t *d, size_t n)
{
    if (n < 9 || d[0] != 'F' || d[1] != 'L' || d[2] != 'V')
        return n < 3 ? "truncated chunk: FLV header cut short" : "garbage: not an FLV file";
    size_t off = be32(d + 5);
    if (off < 9 || off > n)
        return "garbage: bad FLV header size";
    /* PreviousTagSize, then tags of 11 header bytes and their data. */
    for (;;) {
        if (n - off < 4)
            return off == n ? "" : "truncated chunk: " + at("FLV tag size cut short", off);
        off += 4;
        if (off == n)
            return "";
        if (n - off < 11)
            return "truncated chunk: " + at("FLV tag header cut short", off);
        uint8_t type = d[off] & 0x1f;
        if (type != 8 && type != 9 && type != 18)
            return "garbage: " + at("unknown FLV tag type", off);
        size_t size = be24(d + off + 1);
        if (n - off - 11 < size)
            return "truncated chunk: " + at("FLV tag runs past the end", off);
        off += 11 + size;
    }
}

std::string checkMp4(const uint8_t *d, size_t n)
{
    size_t off = 0;
    while (off < n) {
        if (n - off < 8)
            return "truncated chunk: " + at("box header cut short", off);
        uint64_t size = be32(d + off);
        size_t header = 8;
        for (int i = 4; i < 8; i++)
            if (d[off + i] < 0x20 || d[off + i] > 0x7e)
                return off == 0 ? "garbage: not an MP4 fragment" : "garbage: " + at("box type not text", off);
        if (size == 1) {
            if (n - off < 16)
                return "truncated chunk: " + at("box header cut short", off);
            size = (uint64_t{be32(d + off + 8)} << 32) | be32(d + off + 12);
            header = 16;
        } else if (size == 0) {
            size = n - off; /* to the end of the file */
        }
        if (size < header)
            return "garbage: " + at("bad box size", off);
        if (size > n - off)
            return "truncated chunk: " + at("box runs past the end", off);
        off += static_cast<size_t>(size);
    }
    return "";
}

} // namespace

Container containerOf(const std::string &path)
{
    auto endsWith = [&](const char *tail) {
        std::string t(tail);
        return path.size() >= t.size() && path.compare(path.size() - t.size(), t.size(), t) == 0;
    };
    if (endsWith(".ts"))
        return Container::Ts;
    if (endsWith(".flv"))
        return Container::Flv;
    return Container::Mp4;
}

std::string checkContainer(Container kind, const uint8_t *data, size_t size)
{
    if (size == 0 || !data)
        return "empty chunk";
    switch (kind) {
    case Container::Ts:
        return checkTs(data, size);
    case Container::Flv:
        return checkFlv(data, size);
    case Container::Mp4:
        return checkMp4(data, size);
    }
    return "";
}

} // namespace extractor
