/* convert.cpp - the f4fconv command line on top of the box module and the
 * FLV writer. */
#include "convert.h"

#include "box.h"
#include "flvwriter.h"
#include "file/unique_file.h"

#include <cerrno>
#include <cstdio>
#include <memory>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace f4f {

namespace {

/* A whole input file in memory, writable (the tag loop stores repaired
 * timestamps in place). A regular file is mapped privately, so its pages
 * come straight from the page cache and only the touched ones are copied;
 * anything else is read. */
class FileBytes {
public:
    FileBytes() = default;
    FileBytes(const FileBytes &) = delete;
    FileBytes &operator=(const FileBytes &) = delete;
    ~FileBytes()
    {
        if (mapped_)
            munmap(data_, size_);
    }

    uint8_t *data() { return data_; }
    size_t size() const { return size_; }

    /* false with errno set when the file cannot be opened or read. */
    bool load(const char *path)
    {
        int fd = open(path, O_RDONLY | O_CLOEXEC);
        if (fd < 0)
            return false;
        bool ok = mapOrRead(fd);
        int saved = errno;
        close(fd);
        errno = saved;
        return ok;
    }

private:
    bool mapOrRead(int fd)
    {
        struct stat st;
        if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
            /* Populated read-only so that the pages stay shared with the
             * page cache (a writable populate would copy every page); the
             * few pages whose tags are repaired are copied on write. */
            void *p = mmap(nullptr, size_t(st.st_size), PROT_READ, MAP_PRIVATE | MAP_POPULATE, fd, 0);
            if (p != MAP_FAILED && mprotect(p, size_t(st.st_size), PROT_READ | PROT_WRITE) != 0) {
                munmap(p, size_t(st.st_size));
                p = MAP_FAILED;
            }
            if (p != MAP_FAILED) {
                data_ = static_cast<uint8_t *>(p);
                size_ = size_t(st.st_size);
                mapped_ = true;
                return true;
            }
        }
        heap_.resize(1 << 16);
        size_t size = 0;
        for (;;) {
            ssize_t n = read(fd, heap_.data() + size, heap_.size() - size);
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0)
                return false;
            if (n == 0)
                break;
            size += size_t(n);
            if (size == heap_.size())
                heap_.resize(heap_.size() * 2);
        }
        heap_.resize(size);
        data_ = heap_.data();
        size_ = size;
        return true;
    }

    uint8_t *data_ = nullptr;
    size_t size_ = 0;
    bool mapped_ = false;
    std::vector<uint8_t> heap_;
};

} // namespace

int WriteFlvFile(uint8_t *mdat, size_t available, const uint8_t *metadata, size_t metadataLength, FILE *out)
{
    ConversionState state;
    InitConversionState(&state);
    if (WriteFlvHeader(out) != 0) {
        std::fputs("Unable to write FLV header to output file\n", stderr);
        return 1;
    }
    if (WriteMetadataTag(metadata, metadataLength, &state, out) != 0) {
        std::fputs("Unable to write metadata tag to output file\n", stderr);
        return 1;
    }
    /* A file takes the tags straight from the fragment's memory; the
     * header and metadata tag must reach it first. */
    int fd = fileno(out);
    if (fd < 0 || std::fflush(out) != 0)
        return ConvertMdat(mdat, available, &state, out);
    int writeError = 0;
    int status = ConvertMdatToFd(mdat, available, &state, fd, &writeError);
    if (writeError != 0) {
        errno = writeError;
        std::perror("Writing output file");
        return 1;
    }
    return status;
}

int f4fconv_main(int argc, char **argv)
{
    if (argc != 4) {
        std::fprintf(stderr, "usage: %s <fragment file> <metadata file> <output file>\n",
                     argc > 0 ? argv[0] : "f4fconv");
        return 1;
    }
    FileBytes fragment;
    if (!fragment.load(argv[1])) {
        std::perror("Opening fragment file");
        return 1;
    }
    long mdat = FindTopHeader(fragment.data(), fragment.size(), "mdat");
    if (mdat < 0) {
        std::fputs("Could not find mdat box\n", stderr);
        return 1;
    }
    FileBytes metadata;
    if (!metadata.load(argv[2])) {
        std::perror("Opening metadata file");
        return 1;
    }
    std::vector<char> outBuffer(1 << 16); /* outlives the stream; holds the header and metadata */
    UniqueFile out(std::fopen(argv[3], "wb"));
    if (!out) {
        std::perror("Opening output file");
        return 1;
    }
    std::setvbuf(out.get(), outBuffer.data(), _IOFBF, outBuffer.size());

    size_t offset = static_cast<size_t>(mdat);
    int status = WriteFlvFile(fragment.data() + offset, fragment.size() - offset, metadata.data(), metadata.size(),
                              out.get());
    std::fflush(stdout);
    /* Buffered tags reach the file only here: a failure now means the file
     * is incomplete. */
    if (std::fclose(out.release()) != 0 && status == 0) {
        std::perror("Writing output file");
        return 1;
    }
    return status;
}

} // namespace f4f
