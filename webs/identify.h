/* identify.h - what kind of software image a file is.
 *
 * A file is recognised as a flash archive by its header and member names,
 * as an archive of the device's image archiver (imgarc, run by fork/exec
 * with an argument list) whose extracted image is checked in turn, or as a
 * single image whose contents, decrypted with one of the two image keys,
 * end in a valid CRC-32.
 *
 * The image keys are settings, never source values: the environment
 * variables TERNHTTPD_KEY_ARVO and TERNHTTPD_KEY_BELT (32 hex digits, the
 * four 32-bit words first word first), else the lines "ARVO=<hex>" and
 * "BELT=<hex>" of the key file PATH_TERNHTTPD_KEYS, which must be a regular
 * file owned by root or the caller and not readable by group or others. */
#pragma once

#include <cstdint>
#include <string>

namespace webs {

inline constexpr size_t IDENT_BUFFER_SIZE = 12582912;
inline constexpr size_t IDENT_MIN_SIZE = 9999;     /* sizes must be above */
inline constexpr size_t IDENT_MAX_SIZE = 12581912; /* and below */

enum ImageKey { IMAGE_KEY_ARVO = 0, IMAGE_KEY_BELT = 1 };

/* "ARVO" or "BELT". */
const char *image_key_name(int which);
/* The key into key[4]: true, or false with a message naming the key and
 * where it is looked for. */
bool load_image_key(int which, uint32_t key[4], std::string *err);

bool identify_image(const char *path, int *hardware, int *model);
bool identify_flash_archive(const char *path, int *hardware, int *model);
bool identify_single_image(const char *path, int *hardware, int *model);

} // namespace webs
