/* archive_writer.h - builds flash archives: packs, encrypts, lays out.
 *
 * Used by the tests and the testbed's archive maker. A member is first
 * stored (check value of the plain bytes, packed when asked, then the whole
 * 8-byte blocks TEA-encrypted when asked); stored members can be altered
 * before the layout to build damaged archives on purpose. */
#pragma once

#include "flarc/archive.h"

#include <cstdint>
#include <string>
#include <vector>

namespace flarc {

struct FlarcMember {
    std::string name;
    std::string description;
    std::vector<uint8_t> data; /* plain contents */
    bool packed = false;
    bool encrypted = false;
    uint32_t flash_begin = 0;
    uint32_t flash_size = 0;
};

struct FlarcStored {
    FlarcEntry entry;
    std::vector<uint8_t> data; /* the bytes that follow the entry */
};

/* key may be null when the member is not encrypted. false with err. */
bool flarc_store_member(const FlarcMember &member, const uint32_t *key, FlarcStored *out,
                       std::string *err);

/* Header, then entry and data per member, in order. */
std::vector<uint8_t> flarc_layout(const std::vector<FlarcStored> &members);

/* Stores every member and writes the archive file; false with err. */
bool flarc_write_archive(const char *path, const std::vector<FlarcMember> &members,
                        const uint32_t *key, std::string *err);

/* Writes bytes to a file; false with err. */
bool flarc_write_bytes(const char *path, const std::vector<uint8_t> &bytes, std::string *err);

} // namespace flarc
