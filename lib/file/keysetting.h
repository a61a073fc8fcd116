/* keysetting.h - 128-bit keys that are settings, never part of the source.
 *
 * A key is 32 hex digits, the four 32-bit words in order (first word = first
 * 8 digits). It comes from an environment variable, or else from a line
 * NAME=<32 hex digits> of a key file that only its owner (root or the
 * caller) can read; a file with group or other bits, or not a regular file,
 * is refused rather than trusted. */
#pragma once

#include <cstdint>
#include <string>

/* 1 when text is exactly 32 hex digits (key filled), else 0. */
int keysetting_parse(const std::string &text, uint32_t key[4]);

/* The key from the variable `var`, else the `name` line of the key file
 * `path`: 1 with the key; 0 with *err = what + ": " + the reason, naming
 * both places when the key is simply absent. */
int keysetting_load(const std::string &var, const std::string &path, const std::string &name,
                    const std::string &what, uint32_t key[4], std::string *err);
