/* findfile.cpp - directory walk.
 *
 * Failures inside a walk are told on standard error and end the walk;
 * a path that simply does not exist ends it silently. */
#include "file/findfile.h"

#include "file/filetest.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <unistd.h>

namespace {

/* stat(), or lstat() so that a dangling link is still delivered. */
bool query(FindRecord *r)
{
    return stat(r->path, &r->status) == 0 || lstat(r->path, &r->status) == 0;
}

/* Puts the entry name behind the directory part of the path. */
bool set_entry(FindRecord *r, const char *entry)
{
    // The limit leaves out the NUL, so path needs FIND_PATH_MAX + 1 bytes. On failure path keeps
    // its previous text.
    if (static_cast<size_t>(r->name) + std::strlen(entry) > FIND_PATH_MAX) {
        errno = ENAMETOOLONG;
        return false;
    }
    std::strcpy(r->path + r->name, entry);
    return true;
}

void walk_failed(const char *what, const char *path)
{
    // perror comes first because fprintf may change errno.
    std::perror(what);
    std::fprintf(stderr, "path=%s\n", path);
}

} // namespace

FindRecord::~FindRecord() { findclose(this); }

void findclose(FindRecord *r)
{
    if (r->dir)
        closedir(r->dir);
    // Clearing dir turns a second call into a no-op; findfirst, its error exits and the destructor
    // all come through here.
    r->dir = nullptr;
}

int findfirst(const char *given, FindRecord *r)
{
    findclose(r);
    r->pattern[0] = '\0';
    if (std::strlen(given) > FIND_PATH_MAX)
        return -1;

    std::string dir = given;
    int name_at = path_name_offset(given);
    if (has_wildcard(given + name_at)) {
        if (std::strlen(given + name_at) > FIND_PATTERN_MAX)
            return -1;
        std::strcpy(r->pattern, given + name_at);
        dir.resize(static_cast<size_t>(name_at)); /* keeps its trailing slash */
    }
    // Reached for an empty path or a pattern without a slash, such as "*.log": the current
    // directory is walked.
    if (dir.empty()) {
        char cwd[FIND_PATH_MAX + 1];
        if (!getcwd(cwd, sizeof cwd))
            return -1;
        dir = cwd;
    }
    std::strcpy(r->path, dir.c_str());
    if (stat(r->path, &r->status) != 0)
        return -1;

    // A plain file leaves r->dir null, so it is the only result and the next findnext returns -1.
    if (S_ISDIR(r->status.st_mode)) {
        r->dir = opendir(r->path);
        struct dirent *first = r->dir ? readdir(r->dir) : nullptr;
        if (!first) {
            walk_failed("findfirst - opendir", given);
            findclose(r);
            return -1;
        }
        if (dir.back() != '/')
            dir += '/';
        if (dir.size() > FIND_PATH_MAX) {
            errno = ENAMETOOLONG;
            walk_failed("findfirst - stat", r->path);
            findclose(r);
            return -1;
        }
        std::strcpy(r->path, dir.c_str());
        // Entry names are written from this index on: "/tmp" has become "/tmp/" and name is 5,
        // which findnext reuses for the later entries.
        r->name = static_cast<int>(dir.size());
        if (!set_entry(r, first->d_name) || !query(r)) {
            walk_failed("findfirst - stat", r->path);
            findclose(r);
            return -1;
        }
    }
    r->name = path_name_offset(r->path);

    // The first entry has already been read, so it must be matched here; if it fails, findnext
    // goes on to the first match or returns -1.
    if (r->pattern[0] && !wildcard_match(r->path + r->name, r->pattern))
        return findnext(r);
    return 0;
}

// A successful call overwrites path and status, so callers must copy what they want to keep.
int findnext(FindRecord *r)
{
    if (!r->dir)
        return -1;
    for (;;) {
        errno = 0;
        struct dirent *entry = readdir(r->dir);
        if (!entry) {
            if (closedir(r->dir) != 0)
                std::perror("findnext - closedir");
            // Null keeps findclose from closing the same stream again and makes further calls
            // return -1.
            r->dir = nullptr;
            return -1;
        }
        if (!set_entry(r, entry->d_name) || !query(r)) {
            walk_failed("findnext - stat", r->path);
            if (closedir(r->dir) != 0)
                std::perror("findnext2 - closedir");
            r->dir = nullptr;
            return -1;
        }
        if (r->pattern[0] && !wildcard_match(entry->d_name, r->pattern))
            continue;
        return 0;
    }
}

uint64_t walk_file_size(const char *path)
{
    // The destructor closes a directory stream that findfirst left open, on both returns.
    FindRecord r;
    if (findfirst(path, &r) != 0 || !S_ISREG(r.status.st_mode))
        return WALK_SIZE_UNKNOWN;
    return static_cast<uint64_t>(r.status.st_size);
}
