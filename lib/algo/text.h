/* text.h - small text conversions: hex digits, numbers, IPv4 addresses.
 *
 * The *_to_text functions write into the caller's buffer, or, when it is
 * none, into a per-thread static buffer that the next call of the same
 * function overwrites: copy the result before calling again. */
#pragma once

#include <cstddef>
#include <cstdint>

/* Buffer sizes that always fit, terminator included. */
inline constexpr size_t TEXT_U32_LEN = 11;      /* "4294967295" */
inline constexpr size_t TEXT_INT_LEN = 12;      /* "-2147483648" */
inline constexpr size_t TEXT_IPA_LEN = 16;      /* "255.255.255.255" */
inline constexpr size_t TEXT_IPA_PORT_LEN = 28; /* "255.255.255.255:-2147483648" */

/* 0-9 for digits, 10-15 for a-f; any other character gives its code - 55
 * (so A-F give 10-15). */
int hex_digit_value(char c);
/* 0-15 for a hex digit of either case, -1 for any other character. */
int hex_digit(char c);
/* At most 8 hex characters from text, each shifted in as 4 bits. */
uint32_t hex_to_u32(const char *text);

/* "%u" / "%d" of value into buf (or the static buffer); returns the text. */
char *u32_to_text(uint32_t value, char *buf);
char *int_to_text(int value, char *buf);

/* An IPv4 address held most significant byte first, as "a.b.c.d". */
char *ipa_to_text(uint32_t address, char *buf);
/* "a.b.c.d" (up to the end or a line feed) -> address; 0 when a part is
 * 256 or more or the text is none. Characters other than digits and dots
 * are skipped. */
uint32_t ipa_from_text(const char *text);
/* "a.b.c.d:port". */
char *ipa_port_to_text(uint32_t address, int port, char *buf);

/* 1 when text occurs anywhere within the length bytes, else 0 (also when
 * either is none). */
int buffer_contains(const void *bytes, size_t length, const char *text);
