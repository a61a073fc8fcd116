/* bytes.h - bounds-checked big-endian reading for the box parsers.
 *
 * A ByteReader walks a buffer and refuses any read that would pass its end,
 * so a parser built on it cannot read outside the bytes it was given; a
 * failed read leaves the position where it was. */
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

namespace f4f {

inline uint32_t be_read24(const uint8_t *p) { return uint32_t(p[0]) << 16 | uint32_t(p[1]) << 8 | p[2]; }
inline uint32_t be_read32(const uint8_t *p) { return uint32_t(p[0]) << 24 | be_read24(p + 1); }
inline uint64_t be_read64(const uint8_t *p) { return uint64_t(be_read32(p)) << 32 | be_read32(p + 4); }

class ByteReader {
public:
    ByteReader(const uint8_t *data, size_t length, size_t pos = 0) : data_(data), length_(length), pos_(pos) {}

    size_t pos() const { return pos_; }
    size_t remaining() const { return pos_ < length_ ? length_ - pos_ : 0; }

    bool skip(size_t n)
    {
        if (n > remaining())
            return false;
        pos_ += n;
        return true;
    }
    bool u8(uint8_t &v) { return take(1, [&](const uint8_t *p) { v = p[0]; }); }
    bool u24(uint32_t &v) { return take(3, [&](const uint8_t *p) { v = be_read24(p); }); }
    bool u32(uint32_t &v) { return take(4, [&](const uint8_t *p) { v = be_read32(p); }); }
    bool u64(uint64_t &v) { return take(8, [&](const uint8_t *p) { v = be_read64(p); }); }

    /* A NUL-terminated string; the NUL must lie within the data. */
    bool cstr(std::string &v)
    {
        const uint8_t *start = data_ + pos_;
        const void *nul = remaining() ? std::memchr(start, 0, remaining()) : nullptr;
        if (!nul)
            return false;
        size_t n = static_cast<const uint8_t *>(nul) - start;
        v.assign(reinterpret_cast<const char *>(start), n);
        pos_ += n + 1;
        return true;
    }

private:
    template <class F> bool take(size_t n, F store)
    {
        if (n > remaining())
            return false;
        store(data_ + pos_);
        pos_ += n;
        return true;
    }

    const uint8_t *data_;
    size_t length_;
    size_t pos_;
};

} // namespace f4f
