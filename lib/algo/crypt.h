/* crypt.h - the TEA block cipher (Wheeler and Needham), ECB, 32 cycles.
 *
 * flarc decrypts archive members with it and ternhttpd decrypts uploaded
 * software images. A block is 8 bytes read as two u32 words, most
 * significant byte first; the key is four native u32 words. Lengths that
 * are not a multiple of 8 keep their tail of n % 8 bytes in the clear, so a
 * stream or file never changes length. Which key is used where is the
 * caller's business: keys are settings, never source values. */
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

/* Room an error text buffer of the file and stream functions needs. */
inline constexpr size_t CRYPT_ERRTEXT_LEN = 64;

/* One block as two words: in[0..1] -> out[0..1]; in and out may be the same. */
void tea_encipher(const uint32_t *in, uint32_t *out, const uint32_t *key);
void tea_decipher(const uint32_t *in, uint32_t *out, const uint32_t *key);

/* In place; length must be a multiple of 8 (checked by assertion). */
void encrypt_buffer(void *bytes, size_t length, const uint32_t *key);
void decrypt_buffer(void *bytes, size_t length, const uint32_t *key);
/* Like decrypt_buffer, but a ragged length only prints a warning; the whole
 * blocks are still decrypted. */
void decrypt8(void *bytes, size_t length, const uint32_t *key);
/* Decrypts the whole blocks; a tail shorter than 8 bytes stays as it is. */
void decrypt_any(void *bytes, size_t length, const uint32_t *key);

/* In place on a stream open for update, from its current position to the
 * end. 1 on success; 0 with the reason in errtext (when given, at least
 * CRYPT_ERRTEXT_LEN bytes). What was written before a failure stays. */
int encrypt_file(FILE *f, const uint32_t *key, char *errtext);
int decrypt_file(FILE *f, const uint32_t *key, char *errtext);

/* From one stream to another; same results as the file functions. */
int encrypt_stream(FILE *in, FILE *out, const uint32_t *key, char *errtext);
int decrypt_stream(FILE *in, FILE *out, const uint32_t *key, char *errtext);
