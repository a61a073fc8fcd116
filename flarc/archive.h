/* archive.h - flash archive layout, directory reader, listing, validation.
 *
 * An archive is a 29-byte header followed, per member, by a 164-byte
 * directory entry and the member's stored data; no count, no trailer.
 * Entry u32 fields are little-endian on disk whatever the host. The reader
 * keeps at most FLARC_MAX_ENTRIES entries, in file order. */
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace flarc {

inline constexpr const char *FLARC_HEADER = "Flarco flash files Varlenwick";
inline constexpr size_t FLARC_HEADER_LEN = 29;
inline constexpr size_t FLARC_ENTRY_LEN = 164;
inline constexpr int FLARC_MAX_ENTRIES = 20;
inline constexpr size_t FLARC_NAME_MAX = 20; /* characters, NUL after them */
inline constexpr size_t FLARC_DESCR_MAX = 20;

/* One directory entry, decoded. name and description are cut at their NUL
 * (or at 20 characters when an archive leaves the NUL out). */
struct FlarcEntry {
    uint32_t stored_size = 0;
    uint32_t plain_size = 0;
    uint32_t check_value = 0; /* crc_mpeg_shifted of the plain contents */
    uint8_t encrypted = 0;
    uint8_t packed = 0;
    std::string name;
    std::string description;
    uint32_t flash_begin = 0;
    uint32_t flash_size = 0;
};

/* The 164 on-disk bytes <-> an entry. Encoding zeroes the reserved bytes
 * and cuts texts to 20 characters. */
FlarcEntry flarc_entry_decode(const uint8_t *bytes);
void flarc_entry_encode(const FlarcEntry &entry, uint8_t *bytes);

/* File offset of member i's stored data. */
uint64_t flarc_data_offset(const FlarcEntry *entries, int i);

/* Reads and checks the whole directory into entries[FLARC_MAX_ENTRIES];
 * 0, or -1 after one message on standard error. */
int read_directory(const char *path, FlarcEntry *entries, int *count);

/* The listing on standard output; -1 when the directory cannot be read. */
int list_archive(const char *path);

/* Prints "Yes" (0) or "No" (-1); member contents are not checked. */
int validate_archive(const char *path);

} // namespace flarc
