/* findfile.h - directory walk with a wildcard on the entry name.
 *
 * findfirst("dir/arc*.far", &r) walks the entries of dir whose names match;
 * findfirst("dir", &r) walks every entry of dir ("." and ".." included,
 * in directory order); findfirst("file", &r) yields that one file. A
 * pattern without a directory walks the current working directory.
 * Each hit leaves the full path in r.path and its status in r.status.
 * The walk closes its directory when it ends; findclose() (or the record
 * going out of scope) ends it early. */
#pragma once

#include <cstdint>
#include <dirent.h>
#include <sys/stat.h>

inline constexpr int FIND_PATH_MAX = 1023;
inline constexpr int FIND_PATTERN_MAX = 99;
/* walk_file_size() when the size cannot be had: all ones in 32 bits. */
inline constexpr uint64_t WALK_SIZE_UNKNOWN = 0xFFFFFFFFu;

struct FindRecord {
    struct stat status;                  /* of the current path */
    char path[FIND_PATH_MAX + 1];        /* full path of the current entry */
    char pattern[FIND_PATTERN_MAX + 1];  /* empty: no pattern */
    int name;                            /* where the entry name starts in path */
    DIR *dir;                            /* none when the walk covers a single file */

    FindRecord() : status{}, path{}, pattern{}, name(0), dir(nullptr) {}
    ~FindRecord();
    FindRecord(const FindRecord &) = delete;
    FindRecord &operator=(const FindRecord &) = delete;

    const char *entry_name() const { return path + name; }
};

/* 0 with the first match in r, -1 when there is none or the walk fails. */
int findfirst(const char *given, FindRecord *r);
/* 0 with the next match in r; -1 at the end (the directory is closed). */
int findnext(FindRecord *r);
/* Ends a walk early. */
void findclose(FindRecord *r);

/* Size of the regular file found for path, or WALK_SIZE_UNKNOWN. */
uint64_t walk_file_size(const char *path);
