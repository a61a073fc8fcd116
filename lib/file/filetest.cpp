/* filetest.cpp - file tests, path texts, wildcard matching. */
#include "file/filetest.h"

#include <cstring>
#include <sys/stat.h>

namespace {

bool stat_of(const char *path, struct stat *st) { return path && stat(path, st) == 0; }

} // namespace

int is_regular_file(const char *path)
{
    struct stat st;
    return stat_of(path, &st) && S_ISREG(st.st_mode) ? 1 : 0;
}

int is_file_or_link(const char *path)
{
    struct stat st;
    return stat_of(path, &st) && (S_ISREG(st.st_mode) || S_ISLNK(st.st_mode)) ? 1 : 0;
}

int is_directory(const char *path)
{
    struct stat st;
    return stat_of(path, &st) && S_ISDIR(st.st_mode) ? 1 : 0;
}

FILE *open_regular_file(const char *path, const char *mode)
{
    FILE *f = std::fopen(path, mode);
    if (!f)
        return nullptr;
    /* Judge what was opened, not what the name pointed to a moment before. */
    struct stat st;
    if (fstat(fileno(f), &st) != 0 || !S_ISREG(st.st_mode)) {
        std::fclose(f);
        return nullptr;
    }
    return f;
}

uint64_t regular_file_size(const char *path)
{
    struct stat st;
    if (!stat_of(path, &st) || !S_ISREG(st.st_mode))
        return 0;
    return static_cast<uint64_t>(st.st_size);
}

int path_name_offset(const char *path)
{
    const char *slash = std::strrchr(path, '/');
    return slash ? static_cast<int>(slash - path) + 1 : 0;
}

int path_ext_offset(const char *path)
{
    int name = path_name_offset(path);
    const char *dot = std::strrchr(path + name, '.');
    return dot ? static_cast<int>(dot - path) + 1 : -1;
}

int path_set_name(char *path, size_t size, const char *name)
{
    size_t keep = static_cast<size_t>(path_name_offset(path));
    size_t len = std::strlen(name);
    if (keep + len + 1 > size)
        return 0;
    std::memmove(path + keep, name, len + 1);
    return 1;
}

int has_wildcard(const char *text) { return text && std::strpbrk(text, "?*") ? 1 : 0; }

int wildcard_match(const char *name, const char *pattern)
{
    return wildcard_match_len(name, std::strlen(name), pattern, std::strlen(pattern));
}

int wildcard_match_len(const char *name, size_t name_len, const char *pattern, size_t pattern_len)
{
    /* Greedy scan with one resume point: when a later literal fails, the
     * last '*' takes one more character. Same answers as trying the rest
     * of the pattern at every later position, without the blow-up on
     * patterns with many stars. */
    size_t n = 0, p = 0;
    size_t star = SIZE_MAX, resume = 0;
    while (n < name_len) {
        if (p < pattern_len && pattern[p] == '*') {
            star = p++;
            resume = n;
        } else if (p < pattern_len && (pattern[p] == '?' || pattern[p] == name[n])) {
            p++;
            n++;
        } else if (star != SIZE_MAX) {
            p = star + 1;
            n = ++resume;
        } else {
            return 0;
        }
    }
    while (p < pattern_len && pattern[p] == '*')
        p++;
    return p == pattern_len ? 1 : 0;
}
