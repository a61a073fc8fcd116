/* flashimage.h - raw flash images built from an archive.
 *
 * Every member whose flash area lies inside the window [start, start +
 * size) is extracted into the work directory ($TMPDIR, else the fixed
 * work directory) and placed at its flash address; the rest of the image
 * stays erased (0xFF). Nothing is written when a member fails. */
#pragma once

#include <cstdint>
#include <string>

namespace flarc {

/* The work directory: TMPDIR when set and not empty, else the fixed one. */
std::string flarc_work_dir();

/* 0, or -1 after a message on standard error. */
int write_flash_image(const char *archive, const char *output, uint32_t flash_start,
                      uint32_t flash_size, int keytype);

} // namespace flarc
