/* flashimage.cpp - the -b command: archive members into a flash image. */
#include "flarc/flashimage.h"

#include "flarc/archive.h"
#include "flarc/extract.h"
#include "flarc/flarc_paths.h"
#include "file/unique_file.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

namespace flarc {

namespace {

constexpr uint8_t ERASED = 0xFF;

/* Compared in 64 bits so that no area wraps around the address space. */
bool inside_window(const FlarcEntry &e, uint32_t start, uint32_t size)
{
    return e.flash_begin >= start &&
           static_cast<uint64_t>(e.flash_begin) + e.plain_size <= static_cast<uint64_t>(start) + size;
}

/* Both false after a message. */
bool place_member(const std::string &path, const FlarcEntry &e, uint8_t *at)
{
    UniqueFile f(fopen(path.c_str(), "rb"));
    if (!f) {
        fprintf(stderr, "Cannot open tmpfile %s\n", path.c_str());
        return false;
    }
    if (fread(at, 1, e.plain_size, f.get()) != e.plain_size) {
        fprintf(stderr, "Wrong bytes written to binary!\n");
        return false;
    }
    return true;
}

bool save_image(const char *output, const uint8_t *image, uint32_t size)
{
    FILE *out = fopen(output, "wb");
    if (!out) {
        fprintf(stderr, "Cannot create file %s\n", output);
        return false;
    }
    if (!flarc_write_whole(out, output, image, size)) {
        fprintf(stderr, "Wrong number of bytes written to %s\n", output);
        return false;
    }
    return true;
}

} // namespace

std::string flarc_work_dir()
{
    const char *dir = getenv("TMPDIR");
    return dir && *dir ? std::string(dir) : vrl_path(PATH_FLARC_WORK_DIR);
}

int write_flash_image(const char *archive, const char *output, uint32_t flash_start,
                      uint32_t flash_size, int keytype)
{
    const std::string work = flarc_work_dir();
    printf("Saves content of archive to binary file, filling in with archive files\n");
    printf("Flash begin is 0x%06x, size is %d bytes (0x%06x)\n", flash_start,
           static_cast<int>(flash_size), flash_size);

    std::unique_ptr<uint8_t[]> image(new (std::nothrow) uint8_t[flash_size ? flash_size : 1]);
    if (!image) {
        fprintf(stderr, "Cannot alloc %d bytes\n", static_cast<int>(flash_size));
        return -1;
    }
    memset(image.get(), ERASED, flash_size);

    FlarcEntry entries[FLARC_MAX_ENTRIES];
    int count = 0;
    if (read_directory(archive, entries, &count) != 0)
        return -1;

    for (int i = 0; i < count; i++) {
        const FlarcEntry &e = entries[i];
        if (!inside_window(e, flash_start, flash_size)) {
            printf("Warning: archive file %s not inside flash - will not be written to binary file\n",
                   e.name.c_str());
            continue;
        }
        if (extract_member(archive, entries, i, work.c_str(), keytype) != 0)
            return -1;
        printf("Binary will contain %s at 0x%06x (len=0x%06x)\n", e.name.c_str(), e.flash_begin,
               e.plain_size);
        if (!place_member(flarc_output_path(work.c_str(), e.name), e,
                          image.get() + (e.flash_begin - flash_start)))
            return -1;
    }

    if (!save_image(output, image.get(), flash_size))
        return -1;
    printf("%s written OK\n", output);
    return 0;
}

} // namespace flarc
