/* paths.cpp - VRL_ROOT-prefixed fixed paths. */
#include "path/paths.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <vector>

std::string vrl_root()
{
    const char *root = std::getenv("VRL_ROOT");
    return root ? std::string(root) : std::string();
}

std::string vrl_path(std::string_view fixed)
{
    std::string path = vrl_root();
    path += fixed;
    return path;
}

std::string vrl_pathf(const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    va_list again;
    va_copy(again, ap);
    int n = std::vsnprintf(nullptr, 0, fmt, ap);
    va_end(ap);
    std::string formatted;
    if (n > 0) {
        std::vector<char> buf(static_cast<size_t>(n) + 1);
        std::vsnprintf(buf.data(), buf.size(), fmt, again);
        formatted.assign(buf.data(), static_cast<size_t>(n));
    }
    va_end(again);
    return vrl_path(formatted);
}
