/* crc.h - checksums: CRC-32, CRC-16 and the flash archive check value.
 *
 * crc32 is the standard reflected CRC-32 (polynomial 0xEDB88320, initial
 * value and final inversion 0xFFFFFFFF) that guards XML documents and
 * software images. crc16 is the augmented CCITT form (polynomial 0x1021,
 * the byte enters at the low end, no inversion). crc_mpeg_shifted is the
 * value flash archives store for their members: the MPEG-2 register run in
 * a 64-bit accumulator, read out at bits 16..47.
 *
 * These are C++ functions on purpose: the mangled name of crc32 keeps it
 * apart from zlib's C symbol of the same name. */
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

/* Whole CRC-32 of a buffer; an absent buffer gives 0. */
uint32_t crc32(const void *bytes, size_t length);

/* Incremental CRC-32: crc32_final(update(...update(crc32_init()...))). */
uint32_t crc32_init();
uint32_t crc32_final(uint32_t crc);
uint32_t crc32_update_byte(uint32_t crc, uint8_t byte);
/* The value's bytes, least significant first. */
uint32_t crc32_update_u16(uint32_t crc, uint16_t value);
uint32_t crc32_update_u32(uint32_t crc, uint32_t value);

/* CRC-16 continued from crc over the bytes. */
uint16_t crc16_update(const void *bytes, size_t length, uint16_t crc);
/* CRC-16 from 0; "123456789" gives 0xBEEF. */
uint16_t crc16(const void *bytes, size_t length);
/* CRC-16 from 0 of the rest of an open stream. */
uint16_t crc16_file(FILE *stream);

/* CRC-32/MPEG-2 (polynomial 0x04C11DB7, not reflected, initial value
 * 0xFFFFFFFF, no inversion): MPEG-TS sections end with it, so a whole
 * section including its CRC gives 0. */
uint32_t crc32_mpeg(const void *bytes, size_t length);
/* The flash archive member check value. */
uint32_t crc_mpeg_shifted(const void *bytes, size_t length);
