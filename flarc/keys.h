/* keys.h - the per-model TEA keys of archive members.
 *
 * Keys are settings, never source values. The key of a model comes from
 * the environment variable FLARC_KEY_<model> (32 hex digits: the four
 * 32-bit words, first word first), else from the line "<model>=<32 hex
 * digits>" of the key file (PATH_FLARC_KEYS), which must be a regular file
 * owned by root or the caller and not readable by group or others. */
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace flarc {

enum FlarcKeyType {
    FLARC_KEY_MX40 = 0, /* the default */
    FLARC_KEY_MX10 = 1,
    FLARC_KEY_MX30 = 2,
};

/* "MX40", "MX10", "MX30"; "?" for an unknown type. */
const char *flarc_key_model(int keytype);

/* The key type of a command-line key option ("-k40", "-k10", "-10",
 * "-k30"); none when the word is no key option. */
std::optional<int> flarc_key_option(const char *word);

/* The model's key into key[4]; false with a message naming the model and
 * where the key is looked for in err. */
bool flarc_load_key(int keytype, uint32_t key[4], std::string *err);

/* 32 hex digits -> four words; false when the text is anything else. */
bool flarc_parse_key(const std::string &text, uint32_t key[4]);

} // namespace flarc
