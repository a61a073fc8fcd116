/* convert.cpp - the f4fconv command line on top of the box module and the
 * FLV writer. */
#include "convert.h"

#include "box.h"
#include "flvwriter.h"

#include <cerrno>
#include <cstdio>
#include <memory>
#include <sys/stat.h>
#include <vector>

namespace {

struct FileCloser {
    void operator()(FILE *f) const { std::fclose(f); }
};
using File = std::unique_ptr<FILE, FileCloser>;

/* The whole file, or false with errno set. */
bool readWholeFile(const char *path, std::vector<uint8_t> &bytes)
{
    File f(std::fopen(path, "rb"));
    if (!f)
        return false;
    /* Read straight into place; the size is only a first guess. */
    struct stat st;
    size_t size = 0;
    bytes.assign(fstat(fileno(f.get()), &st) == 0 && S_ISREG(st.st_mode) ? size_t(st.st_size) + 1 : 1 << 16, 0);
    size_t n;
    while ((n = std::fread(bytes.data() + size, 1, bytes.size() - size, f.get())) > 0) {
        size += n;
        if (size == bytes.size())
            bytes.resize(bytes.size() * 2);
    }
    bytes.resize(size);
    if (std::ferror(f.get())) {
        if (errno == 0)
            errno = EIO;
        return false;
    }
    return true;
}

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
    return ConvertMdat(mdat, available, &state, out);
}

int f4fconv_main(int argc, char **argv)
{
    if (argc != 4) {
        std::fprintf(stderr, "usage: %s <fragment file> <metadata file> <output file>\n",
                     argc > 0 ? argv[0] : "f4fconv");
        return 1;
    }
    std::vector<uint8_t> fragment;
    if (!readWholeFile(argv[1], fragment)) {
        std::perror("Opening fragment file");
        return 1;
    }
    long mdat = FindTopHeader(fragment.data(), fragment.size(), "mdat");
    if (mdat < 0) {
        std::fputs("Could not find mdat box\n", stderr);
        return 1;
    }
    std::vector<uint8_t> metadata;
    if (!readWholeFile(argv[2], metadata)) {
        std::perror("Opening metadata file");
        return 1;
    }
    std::vector<char> outBuffer(1 << 20); /* outlives the stream */
    File out(std::fopen(argv[3], "wb"));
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
