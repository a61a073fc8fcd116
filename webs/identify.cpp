/* identify.cpp - flash archives, imgarc archives and single images. */
#include "webs/identify.h"

#include "algo/crc.h"
#include "algo/crypt.h"
#include "debug/print.h"
#include "flarc/archive.h"
#include "file/keysetting.h"
#include "webs/webs_paths.h"
#include "file/unique_file.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

// Works out which hardware and model a software image file is for. identify_image tries the flash
// archive reader first, then asks the external archiver whether it accepts the file, and checks
// either the image extracted from it or the file itself as a single image. A single image is
// decrypted with one key and, if its trailing CRC does not match, with the other; marker text in
// the decrypted data then gives the model. Results go through the hardware and model pointers and
// count when the function returns true.
extern char **environ;

namespace webs {

namespace {

/* Runs the archiver with its arguments, no shell: its exit status, or -1. */
int run_imgarc(const std::vector<std::string> &args)
{
    const std::string prog = vrl_path(PATH_IMGARC);
    std::vector<char *> argv;
    argv.push_back(const_cast<char *>(prog.c_str()));
    for (const std::string &a : args)
        argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid;
    // posix_spawn returns the error number instead of setting errno, hence strerror(rc) below.
    // argv points into prog and args, which must stay unchanged until this call is done.
    int rc = posix_spawn(&pid, prog.c_str(), nullptr, nullptr, argv.data(), environ);
    if (rc != 0) {
        err(">>> Could not run %s: %s\n", prog.c_str(), std::strerror(rc));
        return -1;
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR)
            return -1;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Needs at least four bytes, which the size limit in identify_single_image ensures. Final bytes 12
// 34 56 78 give 0x12345678. The casts come before the shifts because a uint8_t would otherwise be
// promoted to signed int.
uint32_t tail_be32(const std::vector<uint8_t> &d)
{
    const size_t n = d.size();
    return static_cast<uint32_t>(d[n - 4]) << 24 | static_cast<uint32_t>(d[n - 3]) << 16 |
           static_cast<uint32_t>(d[n - 2]) << 8 | d[n - 1];
}

/* Decrypts data with the key and checks its CRC; prints the label's line. */
bool crc_valid(std::vector<uint8_t> &data, int which)
{
    uint32_t key[4];
    std::string why;
    if (!load_image_key(which, key, &why)) {
        err(">>> %s\n", why.c_str());
        return false;
    }
    // Decrypts in place, so data is changed even when the CRC then fails. The stored CRC is read
    // from the decrypted bytes, and its own four bytes are left out of the sum.
    decrypt8(data.data(), data.size(), key);
    const uint32_t calc = crc32(data.data(), data.size() - 4);
    const uint32_t file = tail_be32(data);
    report1("%s: Calclulated CRC: %08x  file-CRC: %08x\n", image_key_name(which), calc, file);
    return calc == file;
}

bool contains(const std::vector<uint8_t> &data, const char *text)
{
    const size_t n = std::strlen(text);
    return data.size() >= n && memmem(data.data(), data.size(), text, n) != nullptr;
}

} // namespace

const char *image_key_name(int which)
{
    return which == IMAGE_KEY_ARVO ? "ARVO" : which == IMAGE_KEY_BELT ? "BELT" : "?";
}

bool load_image_key(int which, uint32_t key[4], std::string *err)
{
    const char *name = image_key_name(which);
    return keysetting_load(std::string("TERNHTTPD_KEY_") + name, vrl_path(PATH_TERNHTTPD_KEYS), name,
                           std::string("No image key ") + name, key, err) == 1;
}

bool identify_flash_archive(const char *path, int *hardware, int *model)
{
    UniqueFile f(std::fopen(path, "rb"));
    if (!f) {
        err(">>>Unable to open %s\n", path);
        return false;
    }
    char header[flarc::FLARC_HEADER_LEN];
    if (std::fread(header, 1, sizeof header, f.get()) != sizeof header ||
        std::memcmp(header, flarc::FLARC_HEADER, flarc::FLARC_HEADER_LEN) != 0)
        return false;
    struct stat st;
    if (fstat(fileno(f.get()), &st) != 0)
        return false;
    const struct {
        const char *name;
        int hardware, model;
    } known[] = {{"mx50_probe.txt", 4, 3}, {"mx10_probe.txt", 5, 1}, {"mx30_extractor.txt", 6, 2}};

    uint64_t pos = flarc::FLARC_HEADER_LEN;
    for (;;) {
        uint8_t raw[flarc::FLARC_ENTRY_LEN];
        const size_t n = std::fread(raw, 1, sizeof raw, f.get());
        // The end of the file on an entry boundary, with no known member name met, gives the same
        // pair as mx50_probe.txt.
        if (n == 0) {
            *hardware = 4;
            *model = 3;
            return true;
        }
        if (n != sizeof raw) {
            err(">>>Incomplete directory header in %s\n", path);
            return false;
        }
        pos += flarc::FLARC_ENTRY_LEN;
        const flarc::FlarcEntry e = flarc::flarc_entry_decode(raw);
        for (const auto &k : known) {
            if (e.name == k.name) {
                *hardware = k.hardware;
                *model = k.model;
                return true;
            }
        }
        // Seeking beyond the end of a file can succeed, so the size is compared first: at pos 500,
        // a stored size of 600 in a file of 1000 bytes gives 1100 and is refused.
        if (pos + e.stored_size > static_cast<uint64_t>(st.st_size) ||
            fseeko(f.get(), static_cast<off_t>(e.stored_size), SEEK_CUR) != 0) {
            err(">>Incomplete data segment for member '%s'\n", e.name.c_str());
            return false;
        }
        pos += e.stored_size;
    }
}

bool identify_single_image(const char *path, int *hardware, int *model)
{
    UniqueFile f(std::fopen(path, "rb"));
    if (!f) {
        report1("Could not open %s\n", path);
        return false;
    }
    std::vector<uint8_t> data(IDENT_BUFFER_SIZE);
    const size_t size = std::fread(data.data(), 1, data.size(), f.get());
    // Accepts 10000 to 12581911 bytes. The buffer is 1000 bytes larger than the upper limit, so a
    // file that is too long shows in the count read, without asking for its size.
    if (size <= IDENT_MIN_SIZE || size >= IDENT_MAX_SIZE) {
        report1("\tWrong size");
        return false;
    }
    data.resize(size);
    // crc_valid overwrites what it is given, so the second key needs an untouched copy.
    std::vector<uint8_t> copy = data;

    int hw = 0;
    if (crc_valid(data, IMAGE_KEY_ARVO)) {
        hw = 1;
    } else if (crc_valid(copy, IMAGE_KEY_BELT)) {
        hw = 2;
        data.swap(copy);
    } else {
        return false;
    }
    // Stays 0 when neither marker text is found; the image still counts as identified, since its
    // CRC matched.
    int m = 0;
    if (contains(data, "Linux 2.6 probe"))
        m = 1;
    else if (contains(data, "Linux 2.6 extractor"))
        m = 2;
    else
        err(">>>Netiher probe or extractor ARVO image %s!\n", path);
    *hardware = hw;
    *model = m;
    report1("%s HW:%d  Model:%d\n", path, hw, m);
    return true;
}

bool identify_image(const char *path, int *hardware, int *model)
{
    if (identify_flash_archive(path, hardware, model))
        return true;
    *hardware = 0;
    *model = 0;
    // A nonzero result, including -1 for an archiver that could not be started, leads to the
    // single image check.
    if (run_imgarc({"-v", path}) != 0)
        return identify_single_image(path, hardware, model);

    /* A private name for the extracted image, never a fixed one in /tmp. */
    std::string extracted = vrl_path(PATH_IMGARC_EXTRACT_TEMPLATE);
    // mkstemp writes the chosen name into the string. The descriptor is closed again because the
    // archiver gets the file by name.
    int fd = mkstemp(extracted.data());
    if (fd < 0) {
        err(">>> Could not create a file like %s\n", extracted.c_str());
        return false;
    }
    close(fd);
    bool ok = run_imgarc({"-e2", path, extracted}) == 0 && identify_single_image(extracted.c_str(), hardware, model);
    // Hardware 3 replaces the 1 or 2 that the matching key gave, while the model found in the
    // extracted image is kept.
    if (ok) {
        *hardware = 3;
    } else {
        *hardware = 0;
        *model = 0;
        err(">>> File %s appears to be a tea2 image but could not identify extracted %s\n", path, extracted.c_str());
    }
    unlink(extracted.c_str());
    return ok;
}

} // namespace webs
