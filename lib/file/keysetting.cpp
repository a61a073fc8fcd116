/* keysetting.cpp - keys from the environment or a root-only key file. */
#include "file/keysetting.h"
#include "file/unique_file.h"

#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

std::string trim(const std::string &s)
{
    const char *blanks = " \t\r\n";
    size_t b = s.find_first_not_of(blanks);
    if (b == std::string::npos)
        return "";
    return s.substr(b, s.find_last_not_of(blanks) - b + 1);
}

/* The key text of `name` from the key file: 1 found, 0 absent, -1 refused. */
int key_from_file(const std::string &path, const std::string &name, std::string *text, std::string *err)
{
    int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return 0;
    UniqueFile f(fdopen(fd, "r"));
    if (!f) {
        close(fd);
        return 0;
    }
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        *err = "key file " + path + " is not a regular file";
        return -1;
    }
    if ((st.st_mode & 077) != 0 || (st.st_uid != 0 && st.st_uid != geteuid())) {
        *err = "key file " + path + " is refused: it must belong to root and be readable by its owner only";
        return -1;
    }
    const std::string prefix = name + "=";
    char line[256];
    while (fgets(line, sizeof line, f.get())) {
        std::string l = trim(line);
        if (l.compare(0, prefix.size(), prefix) == 0) {
            *text = trim(l.substr(prefix.size()));
            return 1;
        }
    }
    return 0;
}

} // namespace

int keysetting_parse(const std::string &text, uint32_t key[4])
{
    if (text.size() != 32)
        return 0;
    for (int w = 0; w < 4; w++) {
        uint32_t v = 0;
        for (size_t i = 0; i < 8; i++) {
            char c = text[w * 8 + i];
            int d = c >= '0' && c <= '9'   ? c - '0'
                    : c >= 'a' && c <= 'f' ? c - 'a' + 10
                    : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                           : -1;
            if (d < 0)
                return 0;
            v = v << 4 | static_cast<uint32_t>(d);
        }
        key[w] = v;
    }
    return 1;
}

int keysetting_load(const std::string &var, const std::string &path, const std::string &name,
                    const std::string &what, uint32_t key[4], std::string *err)
{
    std::string text, why;
    if (const char *env = getenv(var.c_str()); env && *env) {
        if (keysetting_parse(trim(env), key))
            return 1;
        why = var + " is not 32 hex digits";
    } else {
        int found = key_from_file(path, name, &text, &why);
        if (found > 0 && keysetting_parse(text, key))
            return 1;
        if (found > 0)
            why = "the " + name + " line of " + path + " is not 32 hex digits";
    }
    if (err) {
        *err = what + ": ";
        *err += why.empty() ? "set " + var + " or add the line " + name + "=<32 hex digits> to " + path : why;
    }
    return 0;
}
