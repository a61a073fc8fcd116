/* extract.cpp - resolving archive names and extracting members. */
#include "flarc/extract.h"

#include "algo/crc.h"
#include "algo/crypt.h"
#include "file/findfile.h"
#include "flarc/codec.h"
#include "flarc/keys.h"
#include "file/unique_file.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace flarc {

namespace {

constexpr size_t OUTPUT_PATH_MAX = 99;
constexpr size_t COPY_CHUNK = 65536;

/* A mkstemp file in the current directory, removed when dropped. */
class TempFile {
public:
    TempFile() = default;
    ~TempFile() { drop(); }
    TempFile(const TempFile &) = delete;
    TempFile &operator=(const TempFile &) = delete;

    bool create()
    {
        char name[] = "tmpfile_XXXXXX";
        int fd = mkstemp(name);
        if (fd < 0)
            return false;
        fp_ = fdopen(fd, "w+b");
        if (!fp_) {
            close(fd);
            unlink(name);
            return false;
        }
        name_ = name;
        return true;
    }
    /* Closes and removes the file. */
    void drop()
    {
        if (fp_)
            fclose(fp_);
        fp_ = nullptr;
        if (!name_.empty())
            unlink(name_.c_str());
        name_.clear();
    }
    FILE *fp() const { return fp_; }
    const char *name() const { return name_.empty() ? "tmpfile_XXXXXX" : name_.c_str(); }
    bool rewind_to_start() const { return fp_ && fflush(fp_) == 0 && fseeko(fp_, 0, SEEK_SET) == 0; }

private:
    FILE *fp_ = nullptr;
    std::string name_;
};

/* Member names become file names: nothing may lead out of the target. */
bool safe_member_name(const std::string &name)
{
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos;
}

enum class CopyResult { Ok, ShortRead, ShortWrite };

/* Copies the stored bytes. */
CopyResult copy_stored(FILE *from, FILE *to, uint64_t size)
{
    std::vector<uint8_t> buf(COPY_CHUNK);
    while (size > 0) {
        size_t want = size < buf.size() ? static_cast<size_t>(size) : buf.size();
        if (fread(buf.data(), 1, want, from) != want)
            return CopyResult::ShortRead;
        if (fwrite(buf.data(), 1, want, to) != want)
            return CopyResult::ShortWrite;
        size -= want;
    }
    return fflush(to) == 0 ? CopyResult::Ok : CopyResult::ShortWrite;
}

/* Decrypts cur into a new temporary file that replaces it; false after a
 * message. */
bool decrypt_member(std::unique_ptr<TempFile> &cur, int keytype)
{
    uint32_t key[4];
    std::string why;
    if (!flarc_load_key(keytype, key, &why)) {
        fprintf(stderr, "%s\n", why.c_str());
        return false;
    }
    auto out = std::make_unique<TempFile>();
    if (!cur->rewind_to_start()) {
        fprintf(stderr, "Cannot open %s [7]\n", cur->name());
        return false;
    }
    if (!out->create()) {
        fprintf(stderr, "Cannot create %s\n", out->name());
        return false;
    }
    char errtext[CRYPT_ERRTEXT_LEN] = "";
    if (!decrypt_stream(cur->fp(), out->fp(), key, errtext) || fflush(out->fp()) != 0) {
        fprintf(stderr, "Error decrypting %s->%s:%s\n", cur->name(), out->name(), errtext);
        return false;
    }
    cur = std::move(out);
    return true;
}

/* Unpacks cur into a new temporary file that replaces it; false after a
 * message. */
bool unpack_member(std::unique_ptr<TempFile> &cur, const FlarcEntry &e)
{
    auto out = std::make_unique<TempFile>();
    if (!cur->rewind_to_start() || !out->create()) {
        fprintf(stderr, "Cannot unpack %s->%s\n", cur->name(), out->name());
        return false;
    }
    size_t produced = 0;
    if (!unpack_file_limited(cur->name(), out->name(), nullptr, &produced, e.plain_size)) {
        fprintf(stderr, "Cannot unpack %s->%s\n", cur->name(), out->name());
        return false;
    }
    if (produced != e.plain_size) {
        fprintf(stderr, "Expected %d bytes, got %d for %s\n", static_cast<int>(e.plain_size),
                static_cast<int>(produced), e.name.c_str());
        return false;
    }
    cur = std::move(out);
    return true;
}

/* The current file's bytes, which must be exactly the plain size; false
 * after a message. */
bool read_plain(const TempFile &cur, const FlarcEntry &e, std::vector<uint8_t> *plain)
{
    struct stat st;
    if (!cur.rewind_to_start() || fstat(fileno(cur.fp()), &st) != 0 ||
        static_cast<uint64_t>(st.st_size) != e.plain_size) {
        fprintf(stderr, "Wrong number of bytes read for %s\n", e.name.c_str());
        return false;
    }
    plain->resize(e.plain_size);
    if (fread(plain->data(), 1, plain->size(), cur.fp()) != plain->size()) {
        fprintf(stderr, "Wrong number of bytes read for %s\n", e.name.c_str());
        return false;
    }
    return true;
}

/* false after a message. */
bool save_output(const std::string &path, const std::vector<uint8_t> &bytes)
{
    FILE *out = fopen(path.c_str(), "wb");
    if (!out) {
        fprintf(stderr, "Can't create %s\n", path.c_str());
        return false;
    }
    if (!flarc_write_whole(out, path.c_str(), bytes.data(), bytes.size())) {
        fprintf(stderr, "Saving %s failed - disk full?\n", path.c_str());
        return false;
    }
    return true;
}

} // namespace

std::string resolve_archive(const char *arg)
{
    FindRecord r;
    for (int rc = findfirst(arg, &r); rc == 0; rc = findnext(&r)) {
        FlarcEntry entries[FLARC_MAX_ENTRIES];
        int count = 0;
        if (read_directory(r.path, entries, &count) == 0)
            return r.path;
    }
    return arg;
}

bool flarc_write_whole(FILE *out, const char *path, const void *bytes, size_t size)
{
    bool ok = fwrite(bytes, 1, size, out) == size;
    ok = fflush(out) == 0 && ok;
    struct stat st;
    bool regular = fstat(fileno(out), &st) == 0 && S_ISREG(st.st_mode);
    ok = fclose(out) == 0 && ok;
    /* A part of the contents is no use to anyone; a device stays. */
    if (!ok && regular)
        unlink(path);
    return ok;
}

std::string flarc_output_path(const char *outdir, const std::string &name)
{
    return outdir && *outdir ? std::string(outdir) + "/" + name : name;
}

int extract_member(const char *archive, const FlarcEntry *entries, int i, const char *outdir,
                   int keytype)
{
    const FlarcEntry &e = entries[i];
    const uint64_t offset = flarc_data_offset(entries, i);
    UniqueFile ar(fopen(archive, "rb"));
    if (!ar || fseeko(ar.get(), static_cast<off_t>(offset), SEEK_SET) != 0) {
        fprintf(stderr, "Could not seek %d bytes [2]\n", static_cast<int>(offset));
        return -1;
    }
    if (!safe_member_name(e.name)) {
        fprintf(stderr, "Refusing file name \"%s\" in %s: it leads out of the target directory\n",
                e.name.c_str(), archive);
        return -1;
    }
    /* Cut, two names could end up as one file. */
    const std::string path = flarc_output_path(outdir, e.name);
    if (path.size() > OUTPUT_PATH_MAX) {
        fprintf(stderr, "Can't extract %s: output path %s is longer than %d characters\n", e.name.c_str(),
                path.c_str(), static_cast<int>(OUTPUT_PATH_MAX));
        return -1;
    }

    auto cur = std::make_unique<TempFile>();
    if (!cur->create()) {
        fprintf(stderr, "Error writing %s\n", cur->name());
        return -1;
    }
    switch (copy_stored(ar.get(), cur->fp(), e.stored_size)) {
    case CopyResult::Ok:
        break;
    case CopyResult::ShortRead:
        fprintf(stderr, "Error reading file into buf\n");
        return -1;
    case CopyResult::ShortWrite:
        fprintf(stderr, "Error writing %s\n", cur->name());
        return -1;
    }
    ar.reset();

    if (e.encrypted && !decrypt_member(cur, keytype))
        return -1;
    if (e.packed && !unpack_member(cur, e))
        return -1;

    std::vector<uint8_t> plain;
    if (!read_plain(*cur, e, &plain))
        return -1;
    uint32_t check = crc_mpeg_shifted(plain.data(), plain.size());
    if (check != e.check_value) {
        fprintf(stderr, "Wrong CRC %08x for %s %08x\n", check, e.name.c_str(), e.check_value);
        return -1;
    }
    cur.reset();

    if (!save_output(path, plain))
        return -1;
    printf("Extracted %s from %s\n", path.c_str(), archive);
    return 0;
}

int extract_members(const char *archive, const char *member, const char *outdir, int keytype)
{
    FlarcEntry entries[FLARC_MAX_ENTRIES];
    int count = 0;
    if (read_directory(archive, entries, &count) != 0)
        return -1;
    int result = 0;
    for (int i = 0; i < count; i++) {
        if (member && *member && entries[i].name != member)
            continue;
        if (extract_member(archive, entries, i, outdir, keytype) != 0)
            result = -1;
    }
    return result;
}

int parse_number(const char *text)
{
    if (text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        unsigned value = 0;
        if (sscanf(text, "%x", &value) != 1)
            return 0;
        return static_cast<int>(value);
    }
    return static_cast<int>(strtoul(text, nullptr, 10));
}

} // namespace flarc
