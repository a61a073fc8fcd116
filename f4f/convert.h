/* convert.h - the f4fconv program: one HDS fragment plus metadata to FLV.
 *
 * f4fconv <fragment file> <metadata file> <output file>
 * reads both inputs whole, finds the fragment's first top-level mdat box
 * and writes the FLV file. Errors go to standard error, the box and tag
 * trace to standard output. Exit status 0 when the FLV file was written
 * (single tags may have been dropped), 1 on any failure. */
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "flvwriter.h"

namespace f4f {

/* Header, metadata tag and the tags of the mdat box at mdat (available:
 * bytes from there to the end of the fragment) into out. A file stream
 * takes the tags without its buffer, straight from mdat's memory.
 * 0, or 1 after printing the failure on standard error. */
int WriteFlvFile(uint8_t *mdat, size_t available, const uint8_t *metadata, size_t metadataLength, FILE *out);

/* The whole program; the result is the exit status. */
int f4fconv_main(int argc, char **argv);

} // namespace f4f
