/* codec.cpp - LZ77 + adaptive Huffman coder of packed archive members.
 *
 * The packer's search rules decide the bytes of every archive on the
 * devices; keep them exactly as they are (see codec.h). */
#include "codec.h"
#include "file/unique_file.h"

#include <algorithm>
#include <array>
#include <bit>
#include <climits>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <optional>

namespace flarc {

namespace {

constexpr int MIN_COPY = 3;
constexpr int MAX_COPY = 64;
constexpr int COPY_RANGES = 6;
constexpr int COPY_BITS[COPY_RANGES] = {4, 6, 8, 10, 12, 14};
constexpr int COPY_MIN[COPY_RANGES] = {0, 16, 80, 336, 1360, 5456};
constexpr int COPY_MAX[COPY_RANGES] = {15, 79, 335, 1359, 5455, 21839};
constexpr int MAX_DISTANCE = 21839;
constexpr int WINDOW = MAX_DISTANCE + MAX_COPY; /* 21903 */
constexpr int CODES_PER_RANGE = MAX_COPY - MIN_COPY + 1;
constexpr int END_CODE = 256;
constexpr int FIRST_CODE = 257;
constexpr int MAX_CHAR = FIRST_CODE + COPY_RANGES * CODES_PER_RANGE - 1; /* 628 */
constexpr int LEAF_BASE = MAX_CHAR + 1;                                  /* 629 */
constexpr int NODES = 2 * MAX_CHAR + 1;                                  /* 1257 */
constexpr int ROOT = 1;
constexpr uint32_t MAX_FREQ = 2000;
constexpr int HASH_SIZE = 16384;
constexpr int HASH_MASK = HASH_SIZE - 1;
constexpr int16_t NIL = -1;

/* Search limits: candidates walked at the current and at the next byte. */
constexpr int TEXT_SEARCH = 1000, TEXT_NEXT = 50;
constexpr int BIN_SEARCH = 200, BIN_NEXT = 20;
/* A 3-byte copy only pays when its distance fits these ranges. */
constexpr int TEXT_SHORT_MAX = COPY_MAX[3], BIN_SHORT_MAX = COPY_MAX[4];
/* Sorted lists copy from the previous line: only the first range is searched. */
constexpr int LIST_MAX_DISTANCE = COPY_MAX[0];
constexpr int LIST_MIN_PREFIX = (MIN_COPY + MAX_COPY) / 4;

constexpr size_t IO_CHUNK = 65536;

/* The packer's window is followed by a copy of its first bytes, so string
 * comparisons and hash keys near the end read on without wrapping; the
 * slack after the copy lets comparisons load eight bytes at a time. */
constexpr int MIRROR = MAX_COPY + 8;
constexpr int WINDOW_SLACK = MIRROR + 8;
static_assert(std::endian::native == std::endian::little, "match lengths count bytes from the low end");

/* Byte source over a memory span or a stream. */
class ByteInput {
public:
    explicit ByteInput(std::span<const uint8_t> mem) : p_(mem.data()), end_(mem.data() + mem.size()) {}
    explicit ByteInput(FILE *f) : f_(f), buf_(IO_CHUNK) {}

    /* The next byte; none at the end of the input or after a read error. */
    std::optional<uint8_t> get()
    {
        if (p_ == end_ && !refill())
            return std::nullopt;
        return *p_++;
    }
    bool failed() const { return error_; }
    uint64_t count() const { return base_ + static_cast<uint64_t>(p_ - start_) - unread_; }
    /* Bytes fetched ahead and not used: they do not count as read. */
    void unread(uint64_t n) { unread_ = n; }

private:
    bool refill()
    {
        if (!f_)
            return false;
        base_ += static_cast<uint64_t>(p_ - start_);
        size_t n = fread(buf_.data(), 1, buf_.size(), f_);
        if (n == 0 && ferror(f_))
            error_ = true;
        start_ = p_ = buf_.data();
        end_ = p_ + n;
        return n > 0;
    }

    const uint8_t *p_ = nullptr, *end_ = nullptr;
    const uint8_t *start_ = p_;
    FILE *f_ = nullptr;
    std::vector<uint8_t> buf_;
    uint64_t base_ = 0;
    uint64_t unread_ = 0;
    bool error_ = false;
};

/* Byte sink into a vector or a stream. */
class ByteOutput {
public:
    explicit ByteOutput(std::vector<uint8_t> &mem) : mem_(&mem) {}
    explicit ByteOutput(FILE *f) : f_(f) { buf_.reserve(IO_CHUNK); }

    void put(uint8_t b)
    {
        ++count_;
        if (mem_) {
            mem_->push_back(b);
            return;
        }
        buf_.push_back(b);
        if (buf_.size() == IO_CHUNK)
            flush();
    }
    void write(const uint8_t *p, size_t n)
    {
        count_ += n;
        if (mem_) {
            mem_->insert(mem_->end(), p, p + n);
            return;
        }
        while (n > 0) {
            size_t k = std::min(n, IO_CHUNK - buf_.size());
            buf_.insert(buf_.end(), p, p + k);
            p += k;
            n -= k;
            if (buf_.size() == IO_CHUNK)
                flush();
        }
    }
    bool flush()
    {
        if (f_ && !buf_.empty()) {
            if (fwrite(buf_.data(), 1, buf_.size(), f_) != buf_.size())
                error_ = true;
            buf_.clear();
        }
        if (f_ && fflush(f_) != 0)
            error_ = true;
        return !error_;
    }
    bool failed() const { return error_; }
    uint64_t count() const { return count_; }

private:
    std::vector<uint8_t> *mem_ = nullptr;
    FILE *f_ = nullptr;
    std::vector<uint8_t> buf_;
    uint64_t count_ = 0;
    bool error_ = false;
};

/* Reverses the low bits of value (up to 16). */
inline uint32_t reverse_bits(uint32_t value, int bits)
{
    static constexpr auto table = [] {
        std::array<uint8_t, 256> t{};
        for (int i = 0; i < 256; i++)
            for (int b = 0; b < 8; b++)
                if (i & (1 << b))
                    t[i] |= static_cast<uint8_t>(0x80 >> b);
        return t;
    }();
    uint32_t r = uint32_t(table[value & 0xFF]) << 8 | table[(value >> 8) & 0xFF];
    return r >> (16 - bits);
}

/* Bits go most significant first; a byte leaves as soon as it is full, so
 * bytes() counts the complete bytes at every point. */
class BitWriter {
public:
    explicit BitWriter(ByteOutput &out) : out_(out) {}
    /* The low count bits of value, highest first; count at most 32. */
    void bits(uint32_t value, int count)
    {
        acc_ = (acc_ << count) | value;
        n_ += count;
        while (n_ >= 8) {
            n_ -= 8;
            out_.put(static_cast<uint8_t>(acc_ >> n_));
        }
    }
    void bit(int b) { bits(static_cast<uint32_t>(b & 1), 1); }
    /* Extra distance bits go least significant first. */
    void code(int value, int count) { bits(reverse_bits(static_cast<uint32_t>(value), count), count); }
    /* Completes the last byte with zero bits at its low end. */
    void finish()
    {
        if (n_ > 0) {
            out_.put(static_cast<uint8_t>(acc_ << (8 - n_)));
            acc_ = 0;
            n_ = 0;
        }
    }
    uint64_t bytes() const { return out_.count(); }

private:
    ByteOutput &out_;
    uint64_t acc_ = 0;
    int n_ = 0;
};

/* Reads ahead into a 64-bit register, next bit at the top. */
class BitReader {
public:
    explicit BitReader(ByteInput &in) : in_(in) {}

    /* Fills the register with whole bytes while they fit. */
    void refill()
    {
        while (n_ <= 56) {
            std::optional<uint8_t> c = in_.get();
            if (!c)
                return;
            acc_ |= uint64_t(*c) << (56 - n_);
            n_ += 8;
        }
    }
    int available() const { return n_; }
    int peek_bit() const { return static_cast<int>(acc_ >> 63); }
    void skip(int count)
    {
        acc_ <<= count;
        n_ -= count;
    }
    /* Least significant first; none at the end of the input. */
    std::optional<int> code(int count)
    {
        if (n_ < count) {
            refill();
            if (n_ < count)
                return std::nullopt;
        }
        uint32_t top = static_cast<uint32_t>(acc_ >> (64 - count));
        skip(count);
        return static_cast<int>(reverse_bits(top, count));
    }
    /* Whole bytes fetched but not used. */
    int unused_bytes() const { return n_ / 8; }

private:
    ByteInput &in_;
    uint64_t acc_ = 0;
    int n_ = 0;
};

/* The adaptive Huffman tree. Nodes 1..628 are internal, 629..1257 leaves;
 * starts as a complete tree in heap order. child[2a] is a's left child,
 * child[2a + 1] its right one. */
struct HuffModel {
    int32_t child[2 * (MAX_CHAR + 1)];
    int32_t up[NODES + 1];
    uint32_t freq[NODES + 1];

    void init()
    {
        up[0] = up[ROOT] = 0;
        freq[0] = freq[ROOT] = 0;
        for (int i = 2; i <= NODES; i++) {
            up[i] = i / 2;
            freq[i] = 1;
        }
        child[0] = child[1] = 0;
        for (int i = 1; i <= MAX_CHAR; i++) {
            child[2 * i] = 2 * i;
            child[2 * i + 1] = 2 * i + 1;
        }
    }

    int sibling(int a) const
    {
        int p = up[a];
        return child[2 * p] + child[2 * p + 1] - a;
    }

    /* Recomputes the frequencies from a's parent up to the root, each the
     * sum of its children's (b is a's sibling). */
    void update_freq(int a, int b)
    {
        int p = up[a];
        freq[p] = freq[a] + freq[b];
        while (p != ROOT) {
            p = up[p];
            freq[p] = freq[child[2 * p]] + freq[child[2 * p + 1]];
        }
        if (freq[ROOT] == MAX_FREQ)
            for (int i = 1; i <= NODES; i++)
                freq[i] >>= 1;
    }

    /* Counts the symbol and moves frequent nodes up, swapping a node with
     * its parent's sibling when it has become the more frequent one. */
    void update(int symbol)
    {
        int a = symbol + LEAF_BASE;
        ++freq[a];
        if (up[a] == ROOT)
            return;
        int ua = up[a];
        update_freq(a, sibling(a));
        do {
            int uua = up[ua];
            int bslot = 2 * uua + (child[2 * uua] == ua ? 1 : 0);
            int b = child[bslot];
            if (freq[a] > freq[b]) {
                child[bslot] = a;
                int aslot = 2 * ua + (child[2 * ua] == a ? 0 : 1);
                child[aslot] = b;
                int c = child[aslot ^ 1];
                up[b] = ua;
                up[a] = uua;
                update_freq(b, c);
                a = b;
            }
            a = up[a];
            ua = up[a];
        } while (ua != ROOT);
    }

    /* Path from the root to the symbol's leaf, root first. */
    void encode(int symbol, BitWriter &out)
    {
        /* Collected leaf first: bit d of code is the branch d levels up. */
        uint32_t code = 0;
        int depth = 0;
        int a = symbol + LEAF_BASE;
        while (a != ROOT && depth < 32) {
            int p = up[a];
            code |= static_cast<uint32_t>(child[2 * p + 1] == a) << depth;
            ++depth;
            a = p;
        }
        if (a != ROOT) { /* a deep leaf: the rest of the path, root first */
            uint8_t path[NODES];
            int n = 0;
            for (; a != ROOT; a = up[a])
                path[n++] = child[2 * up[a] + 1] == a ? 1 : 0;
            while (n > 0)
                out.bit(path[--n]);
        }
        out.bits(code, depth);
        update(symbol);
    }

    /* The next symbol; none when the input ends first. */
    std::optional<int> decode(BitReader &in)
    {
        if (in.available() < 32)
            in.refill();
        int a = ROOT;
        do {
            if (in.available() == 0) {
                in.refill();
                if (in.available() == 0)
                    return std::nullopt;
            }
            a = child[2 * a + in.peek_bit()];
            in.skip(1);
        } while (a <= MAX_CHAR);
        int symbol = a - LEAF_BASE;
        update(symbol);
        return symbol;
    }
};

/* ---------------------------------------------------------------------- */

struct UnpackState {
    HuffModel model;
    uint8_t window[WINDOW];
};

/* Bytes are produced into the window and leave it in runs: whenever the
 * position wraps and when decoding stops. */
CodecStatus unpack_stream(ByteInput &in, ByteOutput &out, uint64_t max_out)
{
    std::unique_ptr<UnpackState> st(new (std::nothrow) UnpackState);
    if (!st)
        return CodecStatus::NoMemory;
    st->model.init();
    memset(st->window, 0, sizeof st->window);
    BitReader bits(in);
    uint8_t *window = st->window;
    int p = 0, flushed = 0;
    uint64_t room = max_out - out.count(); /* bytes still allowed */

    auto flush = [&] {
        out.write(window + flushed, static_cast<size_t>(p - flushed));
        flushed = p;
    };
    auto finish = [&](CodecStatus status) {
        flush();
        if (status == CodecStatus::Ok || status == CodecStatus::OutputLimit)
            in.unread(static_cast<uint64_t>(bits.unused_bytes()));
        return status;
    };
    auto emit = [&](uint8_t byte) {
        window[p++] = byte;
        if (p == WINDOW) {
            flush();
            p = flushed = 0;
        }
    };

    for (;;) {
        std::optional<int> decoded = st->model.decode(bits);
        if (!decoded)
            return finish(in.failed() ? CodecStatus::ReadError : CodecStatus::Truncated);
        int symbol = *decoded;
        if (symbol == END_CODE)
            return finish(CodecStatus::Ok);
        if (symbol < END_CODE) {
            if (room == 0)
                return finish(CodecStatus::OutputLimit);
            --room;
            emit(static_cast<uint8_t>(symbol));
            continue;
        }
        int range = (symbol - FIRST_CODE) / CODES_PER_RANGE;
        int length = (symbol - FIRST_CODE) % CODES_PER_RANGE + MIN_COPY;
        std::optional<int> extra = bits.code(COPY_BITS[range]);
        if (!extra)
            return finish(in.failed() ? CodecStatus::ReadError : CodecStatus::Truncated);
        /* At most 16383 + 5456 + 64 = WINDOW, so src stays inside. */
        int distance = *extra + COPY_MIN[range] + length;
        int src = p - distance;
        if (src < 0)
            src += WINDOW;
        bool cut = room < static_cast<uint64_t>(length);
        int n = cut ? static_cast<int>(room) : length;
        room -= static_cast<uint64_t>(n);
        /* distance >= length: source and target never overlap. */
        if (src + n <= p && p + n < WINDOW) {
            memcpy(window + p, window + src, static_cast<size_t>(n));
            p += n;
        } else {
            for (int i = 0; i < n; i++) {
                emit(window[src]);
                if (++src == WINDOW)
                    src = 0;
            }
        }
        if (cut)
            return finish(CodecStatus::OutputLimit);
    }
}

/* ---------------------------------------------------------------------- */

struct PackState {
    HuffModel model;
    uint8_t window[WINDOW + WINDOW_SLACK];
    int16_t head[HASH_SIZE];
    int16_t tail[HASH_SIZE];
    int16_t succ[WINDOW];
    int16_t pred[WINDOW];
    /* Adds per key and, per position, its key's count when it was added:
     * their difference is a position's rank in its list (0 = newest).
     * Lists hold fewer than 65536 entries, so 16 bits wrap safely. */
    uint16_t adds[HASH_SIZE];
    uint16_t added_as[WINDOW];
};

class Packer {
public:
    Packer(PackState &st, ByteInput &in, BitWriter &out) : st_(st), in_(in), out_(out) {}

    CodecStatus run();

private:
    int key(int i) const
    {
        const uint8_t *w = st_.window;
        return (w[i] ^ (w[i + 1] << 4) ^ (w[i + 2] << 8)) & HASH_MASK;
    }
    /* Every window write goes here, keeping the copy behind the window. */
    void store(int i, uint8_t c)
    {
        st_.window[i] = c;
        if (i < MIRROR)
            st_.window[WINDOW + i] = c;
    }
    void add_node(int n);
    void delete_oldest(int n);
    int match(int n, int depth, int floor = 0);
    int list_length(int k) const
    {
        return st_.head[k] == NIL ? 0 : uint16_t(st_.adds[k] - st_.added_as[st_.tail[k]]) + 1;
    }
    int rank(int k, int i) const { return uint16_t(st_.adds[k] - st_.added_as[i]); }
    int match_by_rare_key(int n, int rank_end, int best, int limit, int offset);
    bool sorted_list_test() const;
    void code_copy(int length);

    PackState &st_;
    ByteInput &in_;
    BitWriter &out_;
    int insert_ = MIN_COPY;
    int distance_ = 0;
    bool binary_ = false;
    bool list_mode_ = false;
    bool lapped_ = false; /* positions have been added all round the window */
    int listed_ = 0;      /* the position added last */
};

/* Newest position at the head of its key's list. */
void Packer::add_node(int n)
{
    int k = key(n);
    if (st_.head[k] == NIL) {
        st_.tail[k] = static_cast<int16_t>(n);
        st_.succ[n] = NIL;
    } else {
        st_.succ[n] = st_.head[k];
        st_.pred[st_.head[k]] = static_cast<int16_t>(n);
    }
    st_.head[k] = static_cast<int16_t>(n);
    st_.pred[n] = NIL;
    st_.added_as[n] = ++st_.adds[k];
    listed_ = n;
}

/* Positions leave their lists in the order they entered, so the position
 * about to be overwritten is the tail of its key's list. */
void Packer::delete_oldest(int n)
{
    int k = key(n);
    if (st_.head[k] == NIL)
        return;
    if (st_.head[k] == st_.tail[k]) {
        st_.head[k] = NIL;
    } else {
        int before = st_.pred[st_.tail[k]];
        st_.succ[before] = NIL;
        st_.tail[k] = static_cast<int16_t>(before);
    }
}

/* Equal leading bytes of a and b, at most limit (<= MAX_COPY); may read
 * up to seven bytes past the limit. */
inline int common_prefix(const uint8_t *a, const uint8_t *b, int limit)
{
    for (int k = 0; k < limit; k += 8) {
        uint64_t x, y;
        memcpy(&x, a + k, 8);
        memcpy(&y, b + k, 8);
        if (x != y)
            return std::min(limit, k + std::countr_zero(x ^ y) / 8);
    }
    return limit;
}

/* Longest earlier string matching the one at n among the first depth
 * entries of its key's list; sets distance_ for the newest of the longest.
 * A match stops short of n itself and of the insert position. Outside list
 * mode the answer depends only on which entries qualify, not on the order
 * they are seen in, so once a match is known the rest of the list may be
 * searched through a shorter one (match_by_rare_key), and a caller that
 * only asks whether some match is longer than floor gets floor back when
 * none is. */
int Packer::match(int n, int depth, int floor)
{
    const uint8_t *w = st_.window;
    if (n == WINDOW)
        n = 0;
    int best = list_mode_ ? 0 : floor, count = 0;
    int ahead = insert_ - n;
    if (ahead < 0)
        ahead += WINDOW;
    const int limit = std::min(MAX_COPY, ahead);
    if (best >= limit)
        return best;
    const int k = key(n);
    /* The shortest list among the keys inside the best match so far. */
    int scanned = 0, shortest = INT_MAX, offset = 0, rank_end = -1;
    /* A longer match repeats every key of the best one and the key of its
     * last two bytes and the next one. */
    auto rare_key = [&] {
        for (; scanned < best - MIN_COPY + 1; scanned++) {
            int kj = key(n + scanned + 1);
            if (kj == k)
                continue; /* a repeat: the same list */
            int len_j = list_length(kj);
            if (len_j < shortest) {
                shortest = len_j;
                offset = scanned + 1;
            }
        }
        if (rank_end < 0)
            rank_end = std::min(depth, list_length(k));
        return shortest < rank_end - count;
    };
    if (best >= MIN_COPY && rare_key())
        return match_by_rare_key(n, rank_end, best, limit, offset);

    int index = st_.head[k];
    while (index != NIL) {
        if (++count > depth)
            break;
        if (w[n + best] == w[index + best]) {
            int back = n - index;
            if (back < 0)
                back += WINDOW;
            int len = common_prefix(w + n, w + index, std::min(limit, back));
            int dist = back - len;
            if (list_mode_ && dist > LIST_MAX_DISTANCE)
                break;
            if (len > best && dist <= MAX_DISTANCE &&
                (len > MIN_COPY || dist <= (binary_ ? BIN_SHORT_MAX : TEXT_SHORT_MAX))) {
                best = len;
                distance_ = dist;
                /* No later candidate can be longer. */
                if (best == limit)
                    break;
                if (!list_mode_ && best >= MIN_COPY && rare_key())
                    return match_by_rare_key(n, rank_end, best, limit, offset);
            }
        }
        index = st_.succ[index];
    }
    return best;
}

/* Goes on with match() through the list of the key offset bytes into the
 * string at n (offset at most best - 2): an earlier string longer than best
 * has that key at the same offset. Those too close to n for that position
 * to be listed yet are tried first, being the newest. Candidates count
 * only while their rank in n's own list is below rank_end; those match()
 * has seen already cannot be longer than best. */
int Packer::match_by_rare_key(int n, int rank_end, int best, int limit, int offset)
{
    const uint8_t *w = st_.window;
    const int k = key(n);
    int unlisted = n - listed_; /* the newest listed position's distance */
    if (unlisted < 0)
        unlisted += WINDOW;
    int oldest = n - insert_; /* the distance of the window's oldest byte */
    if (oldest <= 0)
        oldest += WINDOW;

    /* Qualifies a candidate known to start at least best + 1 bytes back;
     * false once it and every older one rank too high. */
    auto consider = [&](int index, int back) {
        if (w[n + best] != w[index + best])
            return true;
        int len = common_prefix(w + n, w + index, std::min(limit, back));
        if (len <= best)
            return true;
        /* Its first bytes equal n's, so it is in n's list, if still listed;
         * older ones rank higher still. */
        if (rank(k, index) >= rank_end)
            return false;
        int dist = back - len;
        if (dist <= MAX_DISTANCE) {
            best = len;
            distance_ = dist;
        }
        return best < limit;
    };

    for (int back = best + 1; back < offset + unlisted; back++) {
        int index = n - back;
        if (index < 0) {
            index += WINDOW;
            if (!lapped_ && index > listed_)
                return best; /* before the first byte */
        }
        if (!consider(index, back))
            return best;
    }
    for (int at = st_.head[key(n + offset)]; at != NIL; at = st_.succ[at]) {
        int back = n - at;
        if (back < 0)
            back += WINDOW;
        back += offset;
        if (back > oldest)
            break; /* past the window's start: this and every later entry */
        int index = at - offset;
        if (index < 0) {
            if (!lapped_)
                break; /* before the first byte: so are the later ones */
            index += WINDOW;
        }
        if (back > best && !consider(index, back))
            break;
    }
    return best;
}

/* Sorted word lists repeat the start of the previous line; when the first
 * lines share enough leading bytes, copies are kept short-distance. */
bool Packer::sorted_list_test() const
{
    const uint8_t *w = st_.window;
    int line = 0, count = 0;
    for (int j = 1; j < MIN_COPY + MAX_COPY; j++) {
        if (w[j - 1] == '\n') {
            for (int a = line, k = j; k < WINDOW && w[a] == w[k]; a++, k++)
                ++count;
            line = j;
        }
    }
    return count > LIST_MIN_PREFIX;
}

void Packer::code_copy(int length)
{
    for (int r = 0; r < COPY_RANGES; r++) {
        if (distance_ <= COPY_MAX[r]) {
            st_.model.encode(FIRST_CODE - MIN_COPY + length + r * CODES_PER_RANGE, out_);
            out_.code(distance_ - COPY_MIN[r], COPY_BITS[r]);
            return;
        }
    }
}

CodecStatus Packer::run()
{
    uint8_t *w = st_.window;
    HuffModel &model = st_.model;
    uint64_t bytes_in = 0;
    std::optional<uint8_t> c;

    for (int i = 0; i < MIN_COPY; i++) {
        if (!(c = in_.get())) {
            model.encode(END_CODE, out_);
            out_.finish();
            return in_.failed() ? CodecStatus::ReadError : CodecStatus::Ok;
        }
        model.encode(*c, out_);
        bytes_in++;
        store(i, *c);
    }
    for (int i = 0; i < MAX_COPY; i++) {
        if (!(c = in_.get()))
            break;
        store(insert_++, *c);
        bytes_in++;
        if (*c > 127)
            binary_ = true;
    }
    bool more = c.has_value(); /* input left to read */
    list_mode_ = sorted_list_test();

    int n = MIN_COPY, addpos = 0, len = 0;
    bool full = false, copying = false;
    while (n != insert_) {
        /* A list that does not pack to half its size is no sorted list. */
        if (list_mode_ && bytes_in % MAX_COPY == 0) {
            uint64_t produced = out_.bytes() ? out_.bytes() : 1;
            if (bytes_in / produced < 2)
                list_mode_ = false;
        }
        if (full)
            delete_oldest(insert_);
        add_node(addpos);

        if (copying) {
            if (--len == 1)
                copying = false;
        } else {
            /* A copy waits a byte when one starting there is longer. */
            len = match(n, binary_ ? BIN_SEARCH : TEXT_SEARCH);
            bool copy = false;
            if (len >= MIN_COPY) {
                int distance = distance_;
                copy = match(n + 1, binary_ ? BIN_NEXT : TEXT_NEXT, len) <= len;
                distance_ = distance;
            }
            if (copy) {
                copying = true;
                code_copy(len);
            } else {
                model.encode(w[n], out_);
            }
        }

        if (++n == WINDOW)
            n = 0;
        if (++addpos == WINDOW) {
            addpos = 0;
            lapped_ = true;
        }
        if (more) {
            if ((c = in_.get())) {
                store(insert_++, *c);
                bytes_in++;
            } else {
                full = false;
                more = false;
            }
            if (insert_ == WINDOW) {
                insert_ = 0;
                full = true;
            }
        }
    }
    model.encode(END_CODE, out_);
    out_.finish();
    return in_.failed() ? CodecStatus::ReadError : CodecStatus::Ok;
}

CodecStatus pack_stream(ByteInput &in, ByteOutput &out)
{
    std::unique_ptr<PackState> st(new (std::nothrow) PackState);
    if (!st)
        return CodecStatus::NoMemory;
    st->model.init();
    memset(st->window, 0, sizeof st->window);
    for (int i = 0; i < HASH_SIZE; i++)
        st->head[i] = st->tail[i] = NIL;
    memset(st->adds, 0, sizeof st->adds);
    memset(st->added_as, 0, sizeof st->added_as);
    BitWriter bits(out);
    Packer packer(*st, in, bits);
    return packer.run();
}

/* ---------------------------------------------------------------------- */

void set_count(size_t *counter, uint64_t value)
{
    if (counter)
        *counter = static_cast<size_t>(value);
}

/* Opens both files, runs the coder, reports its failure. */
template <typename Coder>
bool code_file(const char *in_path, const char *out_path, size_t *bytes_read,
              size_t *bytes_written, Coder coder)
{
    set_count(bytes_read, 0);
    set_count(bytes_written, 0);
    UniqueFile in(fopen(in_path, "rb"));
    if (!in) {
        fprintf(stderr, "Error opening input file %s\n", in_path);
        return false;
    }
    UniqueFile out(fopen(out_path, "wb"));
    if (!out) {
        printf("Error opening output file %s\n", out_path);
        return false;
    }
    ByteInput src(in.get());
    ByteOutput dst(out.get());
    CodecStatus status = coder(src, dst);
    bool flushed = dst.flush();
    if (fclose(out.release()) != 0)
        flushed = false;
    set_count(bytes_read, src.count());
    set_count(bytes_written, dst.count());
    if (status == CodecStatus::Ok && !flushed)
        status = CodecStatus::WriteError;
    switch (status) {
    case CodecStatus::Ok:
        return true;
    case CodecStatus::Truncated:
        printf(" UNEXPECTED END OF FILE\n");
        break;
    case CodecStatus::NoMemory:
        fprintf(stderr, "Error allocating memory\n");
        break;
    default:
        fprintf(stderr, "%s: %s\n", out_path, codec_status_text(status));
        break;
    }
    return false;
}

} // namespace

const char *codec_status_text(CodecStatus status)
{
    switch (status) {
    case CodecStatus::Ok:
        return "ok";
    case CodecStatus::Truncated:
        return "unexpected end of file";
    case CodecStatus::NoMemory:
        return "out of memory";
    case CodecStatus::ReadError:
        return "read error";
    case CodecStatus::WriteError:
        return "write error";
    case CodecStatus::OutputLimit:
        return "output exceeds the expected size";
    }
    return "unknown";
}

CodecStatus codec_pack(std::span<const uint8_t> in, std::vector<uint8_t> &out)
{
    out.clear();
    ByteInput src(in);
    ByteOutput dst(out);
    return pack_stream(src, dst);
}

CodecStatus codec_unpack(std::span<const uint8_t> in, std::vector<uint8_t> &out, uint64_t max_out)
{
    out.clear();
    ByteInput src(in);
    ByteOutput dst(out);
    return unpack_stream(src, dst, max_out);
}

bool unpack_file_limited(const char *in_path, const char *out_path, size_t *bytes_read,
                        size_t *bytes_written, uint64_t max_out)
{
    /* The output is cut one byte past the limit and counts as produced, so
     * the caller's size test sees the excess. */
    uint64_t limit = max_out == UINT64_MAX ? max_out : max_out + 1;
    return code_file(in_path, out_path, bytes_read, bytes_written, [limit](ByteInput &in, ByteOutput &out) {
        CodecStatus status = unpack_stream(in, out, limit);
        return status == CodecStatus::OutputLimit ? CodecStatus::Ok : status;
    });
}

int unpack_file(const char *in_path, const char *out_path, size_t *bytes_read, size_t *bytes_written)
{
    return unpack_file_limited(in_path, out_path, bytes_read, bytes_written, UINT64_MAX) ? 1 : 0;
}

int pack_file(const char *in_path, const char *out_path, size_t *bytes_read, size_t *bytes_written)
{
    return code_file(in_path, out_path, bytes_read, bytes_written,
                     [](ByteInput &in, ByteOutput &out) { return pack_stream(in, out); })
               ? 1
               : 0;
}

} // namespace flarc
