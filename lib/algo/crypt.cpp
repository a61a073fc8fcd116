/* crypt.cpp - TEA in ECB mode over buffers, streams and files. */
#include "algo/crypt.h"

#include "debug/print.h"

#include <cstring>

namespace {

constexpr uint32_t kDelta = 0x9E3779B9u;
constexpr int kCycles = 32;
constexpr size_t kBlock = 8;

uint32_t load_be(const uint8_t *p)
{
    return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | uint32_t{p[3]};
}

void store_be(uint8_t *p, uint32_t v)
{
    p[0] = static_cast<uint8_t>(v >> 24);
    p[1] = static_cast<uint8_t>(v >> 16);
    p[2] = static_cast<uint8_t>(v >> 8);
    p[3] = static_cast<uint8_t>(v);
}

using BlockFn = void (*)(const uint32_t *, uint32_t *, const uint32_t *);

void cipher_block(uint8_t *block, BlockFn fn, const uint32_t *key)
{
    uint32_t w[2] = {load_be(block), load_be(block + 4)};
    fn(w, w, key);
    store_be(block, w[0]);
    store_be(block + 4, w[1]);
}

/* Every whole block in place; the tail is left alone. */
void cipher_blocks(void *bytes, size_t length, BlockFn fn, const uint32_t *key)
{
    uint8_t *p = static_cast<uint8_t *>(bytes);
    for (size_t off = 0; off + kBlock <= length; off += kBlock)
        cipher_block(p + off, fn, key);
}

void set_errtext(char *errtext, const char *msg)
{
    if (errtext) {
        std::strncpy(errtext, msg, CRYPT_ERRTEXT_LEN - 1);
        errtext[CRYPT_ERRTEXT_LEN - 1] = '\0';
    }
}

int cipher_file(FILE *f, BlockFn fn, const uint32_t *key, char *errtext)
{
    uint8_t block[kBlock];
    for (;;) {
        size_t n = std::fread(block, 1, kBlock, f);
        if (n == 0)
            return 1;
        if (std::fseek(f, -static_cast<long>(n), SEEK_CUR) != 0) {
            set_errtext(errtext, "Error seeking file");
            return 0;
        }
        if (n == kBlock)
            cipher_block(block, fn, key);
        if (std::fwrite(block, 1, n, f) != n) {
            set_errtext(errtext, "Error writing to file");
            return 0;
        }
        if (n < kBlock)
            return 1;
        /* A stdio update stream needs a positioning call between a write
         * and the next read. */
        if (std::fseek(f, 0, SEEK_CUR) != 0) {
            set_errtext(errtext, "Error seeking file");
            return 0;
        }
    }
}

int cipher_stream(FILE *in, FILE *out, BlockFn fn, const uint32_t *key, char *errtext)
{
    uint8_t block[kBlock];
    for (;;) {
        size_t n = std::fread(block, 1, kBlock, in);
        if (n == 0)
            return 1;
        if (n == kBlock)
            cipher_block(block, fn, key);
        if (std::fwrite(block, 1, n, out) != n) {
            set_errtext(errtext, "Error writing to file");
            return 0;
        }
        if (n < kBlock)
            return 1;
    }
}

} // namespace

void tea_encipher(const uint32_t *in, uint32_t *out, const uint32_t *key)
{
    uint32_t y = in[0], z = in[1], sum = 0;
    for (int i = 0; i < kCycles; i++) {
        sum += kDelta;
        y += ((z << 4) + key[0]) ^ (z + sum) ^ ((z >> 5) + key[1]);
        z += ((y << 4) + key[2]) ^ (y + sum) ^ ((y >> 5) + key[3]);
    }
    out[0] = y;
    out[1] = z;
}

void tea_decipher(const uint32_t *in, uint32_t *out, const uint32_t *key)
{
    uint32_t y = in[0], z = in[1], sum = kDelta * kCycles;
    for (int i = 0; i < kCycles; i++) {
        z -= ((y << 4) + key[2]) ^ (y + sum) ^ ((y >> 5) + key[3]);
        y -= ((z << 4) + key[0]) ^ (z + sum) ^ ((z >> 5) + key[1]);
        sum -= kDelta;
    }
    out[0] = y;
    out[1] = z;
}

void encrypt_buffer(void *bytes, size_t length, const uint32_t *key)
{
    size_t len = length;
    ASSERT((len % 8) == 0);
    cipher_blocks(bytes, length, tea_encipher, key);
}

void decrypt_buffer(void *bytes, size_t length, const uint32_t *key)
{
    size_t len = length;
    ASSERT((len % 8) == 0);
    cipher_blocks(bytes, length, tea_decipher, key);
}

void decrypt8(void *bytes, size_t length, const uint32_t *key)
{
    if (length % kBlock != 0)
        std::printf("ERROR: EXPECTED ALIGNMENT IN decrypt8\n");
    cipher_blocks(bytes, length, tea_decipher, key);
}

void decrypt_any(void *bytes, size_t length, const uint32_t *key)
{
    cipher_blocks(bytes, length, tea_decipher, key);
}

int encrypt_file(FILE *f, const uint32_t *key, char *errtext) { return cipher_file(f, tea_encipher, key, errtext); }
int decrypt_file(FILE *f, const uint32_t *key, char *errtext) { return cipher_file(f, tea_decipher, key, errtext); }

int encrypt_stream(FILE *in, FILE *out, const uint32_t *key, char *errtext)
{
    return cipher_stream(in, out, tea_encipher, key, errtext);
}

int decrypt_stream(FILE *in, FILE *out, const uint32_t *key, char *errtext)
{
    return cipher_stream(in, out, tea_decipher, key, errtext);
}
