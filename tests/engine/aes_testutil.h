/* aes_testutil.h - AES-128-CBC encryption with PKCS#7 padding, as an HLS
 * packager writes encrypted segments, for tests of the decrypting side. */
#pragma once

#include <openssl/evp.h>
#include <string>

namespace vrltest {

inline std::string aesEncrypt(const std::string &plain, const unsigned char *key, const unsigned char *iv)
{
    EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
    std::string out(plain.size() + 16, '\0');
    int len = 0, tail = 0;
    EVP_EncryptInit_ex(ctx, EVP_aes_128_cbc(), nullptr, key, iv);
    EVP_EncryptUpdate(ctx, reinterpret_cast<unsigned char *>(out.data()), &len,
                      reinterpret_cast<const unsigned char *>(plain.data()), static_cast<int>(plain.size()));
    EVP_EncryptFinal_ex(ctx, reinterpret_cast<unsigned char *>(out.data()) + len, &tail);
    EVP_CIPHER_CTX_free(ctx);
    out.resize(static_cast<size_t>(len + tail));
    return out;
}

} // namespace vrltest
