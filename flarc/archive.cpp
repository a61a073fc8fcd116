/* archive.cpp - directory reader, listing and validation of flash archives. */
#include "flarc/archive.h"

#include "file/findfile.h"
#include "file/unique_file.h"

#include <cstdio>
#include <cstring>
#include <memory>

namespace flarc {

namespace {

constexpr size_t OFF_STORED = 0, OFF_PLAIN = 4, OFF_CHECK = 8, OFF_ENCRYPTED = 12, OFF_PACKED = 13;
constexpr size_t OFF_NAME = 14, OFF_DESCR = 35, OFF_FLASH_BEGIN = 56, OFF_FLASH_SIZE = 60;
constexpr size_t TEXT_FIELD = 21;
/* Smallest file that can hold a header and one entry, minus one. */
constexpr uint32_t MIN_INVALID_SIZE = FLARC_HEADER_LEN + FLARC_ENTRY_LEN - 1;
constexpr int LIST_WIDTH = 113;

uint32_t get_u32le(const uint8_t *p)
{
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
           static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

void put_u32le(uint8_t *p, uint32_t v)
{
    for (int i = 0; i < 4; i++)
        p[i] = static_cast<uint8_t>(v >> (8 * i));
}

/* A text field up to its NUL; an archive that leaves the NUL out still
 * gives at most max characters. */
std::string get_text(const uint8_t *p, size_t max)
{
    const char *s = reinterpret_cast<const char *>(p);
    return std::string(s, strnlen(s, max));
}

void put_text(uint8_t *p, const std::string &text, size_t max)
{
    memset(p, 0, TEXT_FIELD);
    memcpy(p, text.data(), std::min(text.size(), max));
}

void print_dashes()
{
    for (int i = 0; i < LIST_WIDTH; i++)
        putchar('-');
    putchar('\n');
}

void print_entry(int number, const FlarcEntry &e)
{
    char packing[16], use[16];
    if (e.packed) {
        uint32_t plain = e.plain_size ? e.plain_size : 1;
        snprintf(packing, sizeof packing, "%d%%", static_cast<int>(100u - e.stored_size * 100u / plain));
    } else {
        snprintf(packing, sizeof packing, "(no)");
    }
    uint32_t area = e.flash_size ? e.flash_size : 1;
    snprintf(use, sizeof use, "%d%%", static_cast<int>(e.plain_size * 100u / area));
    printf("%2d  %-20s  %08x %8d   %5s           %c   %08x    %08x       %5s   %s\n", number,
           e.name.c_str(), e.check_value, static_cast<int>(e.plain_size), packing,
           e.encrypted ? 'Y' : 'n', e.flash_begin, e.flash_size, use, e.description.c_str());
}

} // namespace

FlarcEntry flarc_entry_decode(const uint8_t *b)
{
    FlarcEntry e;
    e.stored_size = get_u32le(b + OFF_STORED);
    e.plain_size = get_u32le(b + OFF_PLAIN);
    e.check_value = get_u32le(b + OFF_CHECK);
    e.encrypted = b[OFF_ENCRYPTED];
    e.packed = b[OFF_PACKED];
    e.name = get_text(b + OFF_NAME, FLARC_NAME_MAX);
    e.description = get_text(b + OFF_DESCR, FLARC_DESCR_MAX);
    e.flash_begin = get_u32le(b + OFF_FLASH_BEGIN);
    e.flash_size = get_u32le(b + OFF_FLASH_SIZE);
    return e;
}

void flarc_entry_encode(const FlarcEntry &e, uint8_t *b)
{
    memset(b, 0, FLARC_ENTRY_LEN);
    put_u32le(b + OFF_STORED, e.stored_size);
    put_u32le(b + OFF_PLAIN, e.plain_size);
    put_u32le(b + OFF_CHECK, e.check_value);
    b[OFF_ENCRYPTED] = e.encrypted;
    b[OFF_PACKED] = e.packed;
    put_text(b + OFF_NAME, e.name, FLARC_NAME_MAX);
    put_text(b + OFF_DESCR, e.description, FLARC_DESCR_MAX);
    put_u32le(b + OFF_FLASH_BEGIN, e.flash_begin);
    put_u32le(b + OFF_FLASH_SIZE, e.flash_size);
}

uint64_t flarc_data_offset(const FlarcEntry *entries, int i)
{
    uint64_t offset = FLARC_HEADER_LEN;
    for (int k = 0; k < i; k++)
        offset += FLARC_ENTRY_LEN + entries[k].stored_size;
    return offset + FLARC_ENTRY_LEN;
}

int read_directory(const char *path, FlarcEntry *entries, int *count)
{
    *count = 0;
    UniqueFile f(fopen(path, "rb"));
    if (!f) {
        fprintf(stderr, "Could not open archive\n");
        return -1;
    }
    /* An unknown size (all ones) passes; the reads below then decide. */
    uint32_t size = walk_file_size(path);
    if (size <= MIN_INVALID_SIZE) {
        fprintf(stderr, "File %s does not seem to be a valid archive\n", path);
        return -1;
    }
    char header[FLARC_HEADER_LEN];
    if (fread(header, 1, sizeof header, f.get()) != sizeof header ||
        memcmp(header, FLARC_HEADER, FLARC_HEADER_LEN) != 0) {
        fprintf(stderr, "File %s does not seem to be a valid archive [2]\n", path);
        return -1;
    }

    /* Unsigned on purpose: a stored size running past the end wraps the
     * rest to a huge number, and the next entry read then fails. */
    uint32_t remaining = size - static_cast<uint32_t>(FLARC_HEADER_LEN);
    int n = 0;
    while (remaining > FLARC_ENTRY_LEN - 1) {
        uint8_t raw[FLARC_ENTRY_LEN];
        if (fread(raw, 1, sizeof raw, f.get()) != sizeof raw) {
            fprintf(stderr, "Error reading archive %s\n", path);
            return -1;
        }
        if (n == FLARC_MAX_ENTRIES) {
            fprintf(stderr, "Too many files in archive %s (at most %d)\n", path, FLARC_MAX_ENTRIES);
            return -1;
        }
        FlarcEntry e = flarc_entry_decode(raw);
        if (fseeko(f.get(), static_cast<off_t>(e.stored_size), SEEK_CUR) != 0) {
            fprintf(stderr, "Could not seek %d bytes\n", static_cast<int>(e.stored_size));
            return -1;
        }
        entries[n++] = std::move(e);
        remaining -= entries[n - 1].stored_size + static_cast<uint32_t>(FLARC_ENTRY_LEN);
    }
    if (remaining != 0) {
        fprintf(stderr, "Leftover bytes %d in archive\n", static_cast<int>(remaining));
        return -1;
    }
    *count = n;
    return 0;
}

int list_archive(const char *path)
{
    FlarcEntry entries[FLARC_MAX_ENTRIES];
    int count = 0;
    if (read_directory(path, entries, &count) != 0)
        return -1;
    printf("#   name                       CRC     size  packed   encrypted   flash-beg   flash-sz   "
           "flash-use   descr\n");
    print_dashes();
    for (int i = 0; i < count; i++)
        print_entry(i + 1, entries[i]);
    print_dashes();
    return 0;
}

int validate_archive(const char *path)
{
    FlarcEntry entries[FLARC_MAX_ENTRIES];
    int count = 0;
    if (read_directory(path, entries, &count) != 0) {
        printf("No\n");
        return -1;
    }
    printf("Yes\n");
    return 0;
}

} // namespace flarc
