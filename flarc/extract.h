/* extract.h - archive resolution and member extraction.
 *
 * A member's stored bytes go through temporary files "tmpfile_XXXXXX" in
 * the current directory: decrypted with the model key when encrypted,
 * unpacked when packed, then checked for size and check value before the
 * result is written. Temporary files never outlive the call. */
#pragma once

#include "flarc/archive.h"

#include <cstddef>
#include <cstdio>
#include <string>

namespace flarc {

/* The first match of a name (with wildcards) whose directory reads, else
 * the argument itself. */
std::string resolve_archive(const char *arg);

/* Every member named member (all when empty), in directory order; a failing
 * member does not stop the others. 0 when all succeeded, else -1. */
int extract_members(const char *archive, const char *member, const char *outdir, int keytype);

/* Member i of a directory read from archive into outdir (or the current
 * directory when empty). 0, or -1 after one message on standard error. */
int extract_member(const char *archive, const FlarcEntry *entries, int i, const char *outdir,
                   int keytype);

/* Where a member is written: outdir/name or name. A member whose path is
 * longer than 99 characters is not extracted. */
std::string flarc_output_path(const char *outdir, const std::string &name);

/* Writes size bytes to out, opened as path, and closes it. On a failed
 * write a regular file is removed, so no part of a result is left behind;
 * false then. */
bool flarc_write_whole(FILE *out, const char *path, const void *bytes, size_t size);

/* "0x..."/"0X..." hexadecimal, anything else decimal. */
int parse_number(const char *text);

} // namespace flarc
