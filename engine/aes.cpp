/* aes.cpp - in-place AES-128-CBC decryption of stored HLS chunks. */
#include "aes.h"

#include "algo/text.h"
#include "debug/print.h"

#include <cinttypes>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <memory>
#include <openssl/evp.h>
#include <vector>

namespace livemon {

std::string sequenceIvText(int64_t sequence)
{
    char text[40];
    std::snprintf(text, sizeof text, "0x%032llx", static_cast<long long>(sequence));
    return text;
}

bool ivFromText(const char *text, unsigned char iv[AES_IV_BYTES])
{
    if (!text || !text[0] || !text[1])
        return false;
    const char *hex = text + 2;
    for (int i = 0; i < AES_IV_BYTES; i++) {
        int hi = hex_digit(hex[2 * i]);
        int lo = hi < 0 ? -1 : hex_digit(hex[2 * i + 1]);
        if (lo < 0)
            return false;
        iv[i] = static_cast<unsigned char>(hi << 4 | lo);
    }
    return true;
}

bool readAesKey(const char *path, unsigned char key[AES_KEY_BYTES])
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return false;
    in.read(reinterpret_cast<char *>(key), AES_KEY_BYTES);
    return in.gcount() == AES_KEY_BYTES;
}

namespace {

struct CipherCtxFree {
    void operator()(EVP_CIPHER_CTX *c) const { EVP_CIPHER_CTX_free(c); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree>;

bool readWholeFile(const char *path, std::vector<unsigned char> &out)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return false;
    out.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return !in.bad();
}

bool rewriteFile(const char *path, const unsigned char *data, size_t size)
{
    FILE *f = std::fopen(path, "wb");
    if (!f)
        return false;
    bool ok = std::fwrite(data, 1, size, f) == size;
    return std::fclose(f) == 0 && ok;
}

} // namespace

bool aesDecryptFile(const char *path, const unsigned char key[AES_KEY_BYTES],
                    const unsigned char iv[AES_IV_BYTES])
{
    std::vector<unsigned char> cipher;
    if (!readWholeFile(path, cipher)) {
        report2("Unable to read chunk %s\n", path);
        return false;
    }
    CipherCtx ctx(EVP_CIPHER_CTX_new());
    if (!ctx) {
        report2("Failed to create EVP cipher context\n");
        return false;
    }
    if (EVP_DecryptInit_ex(ctx.get(), EVP_aes_128_cbc(), nullptr, key, iv) != 1) {
        report2("Failed to initilize EVP decryption scheme\n");
        return false;
    }
    std::vector<unsigned char> plain(cipher.size() + AES_IV_BYTES);
    int len = 0;
    if (EVP_DecryptUpdate(ctx.get(), plain.data(), &len, cipher.data(), static_cast<int>(cipher.size())) != 1) {
        report2("Failed to decrypt chunk\n");
        return false;
    }
    int tail = 0;
    if (EVP_DecryptFinal_ex(ctx.get(), plain.data() + len, &tail) != 1) {
        report2("Failed to finialize decryption\n");
        return false;
    }
    if (!rewriteFile(path, plain.data(), static_cast<size_t>(len + tail))) {
        report2("Unable to write decrypted chunk %s\n", path);
        return false;
    }
    return true;
}

} // namespace livemon
