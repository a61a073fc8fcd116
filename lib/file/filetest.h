/* filetest.h - small file tests, path texts and the wildcard matcher.
 *
 * The wildcard rules are the system's one set: '?' matches any single
 * character, '*' any run including an empty one, everything else itself
 * (case-sensitive), and the whole name must be consumed. The XML path
 * search and the directory walk both match through here. */
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

/* Exists (following links) and is a regular file. */
int is_regular_file(const char *path);
/* Status (following links) is a regular file or a link. */
int is_file_or_link(const char *path);
int is_directory(const char *path);
/* fopen(), kept only when the opened object is a regular file. */
FILE *open_regular_file(const char *path, const char *mode);
/* Size of a regular file, 0 for anything else. */
uint64_t regular_file_size(const char *path);

/* Index just after the last '/', 0 when there is none. */
int path_name_offset(const char *path);
/* Index just after the last '.' of the name part, -1 when it has none. */
int path_ext_offset(const char *path);
/* Replaces the name part (after the last '/') by name within a buffer of
 * size bytes; 0, leaving path alone, when the result would not fit. */
int path_set_name(char *path, size_t size, const char *name);

/* Contains '?' or '*'. */
int has_wildcard(const char *text);
/* Whole-string wildcard match of name against pattern. */
int wildcard_match(const char *name, const char *pattern);
/* The same on counted texts (neither needs a terminating NUL). */
int wildcard_match_len(const char *name, size_t name_len, const char *pattern, size_t pattern_len);
