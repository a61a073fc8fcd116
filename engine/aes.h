/* aes.h - in-place AES-128-CBC decryption of stored HLS chunks.
 *
 * HLS segments encrypted with METHOD=AES-128 are whole-file AES-128-CBC with
 * PKCS#7 padding. The engine decrypts a stored chunk in place so that the
 * analysis tool and the thumbnail extractor see plain MPEG-TS. The IV comes
 * from the playlist as "0x" and 32 hex digits, or, when the playlist names
 * none, from the segment's sequence number. */
#pragma once

#include <cstdint>
#include <string>

namespace livemon {

inline constexpr int AES_KEY_BYTES = 16;
inline constexpr int AES_IV_BYTES = 16;

/* "0x%032llx": the sequence number as a 128-bit big-endian IV text. */
std::string sequenceIvText(int64_t sequence);

/* The 16 IV bytes of an IV text: the 16 pairs of hex digits after its first
 * two characters. False when there are not 16 such pairs. */
bool ivFromText(const char *text, unsigned char iv[AES_IV_BYTES]);

/* The first 16 bytes of a key file; false when it is missing or shorter. */
bool readAesKey(const char *path, unsigned char key[AES_KEY_BYTES]);

/* Decrypts the file in place: the plaintext (padding removed) replaces its
 * content. False when it failed: the file is left as it was and the failed
 * step has been reported at level 2. */
bool aesDecryptFile(const char *path, const unsigned char key[AES_KEY_BYTES],
                    const unsigned char iv[AES_IV_BYTES]);

} // namespace livemon
