/* imgarc - stand-in for the device's image archiver.
 *
 * Its archive holds one image: the 8 bytes "IMGARC1\n", the image length
 * and the CRC-32 of the image (each 4 bytes, most significant first), then
 * the image.
 *   imgarc -v <archive>            exit 0 when the file is such an archive
 *   imgarc -e2 <archive> <out>     writes the image to <out>
 *   imgarc -c <out> <image>        builds an archive (for tests)
 * Exit status 0 on success, 1 on failure, 2 for a wrong command line. */
#include "algo/crc.h"

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace imgarc {

namespace {

constexpr char MAGIC[] = "IMGARC1\n";
constexpr size_t MAGIC_LEN = 8;
constexpr size_t HEAD_LEN = MAGIC_LEN + 8;

bool read_all(const char *path, std::string *out)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return false;
    out->assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return true;
}

bool write_all(const char *path, const std::string &bytes)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    return static_cast<bool>(out.flush());
}

uint32_t be32(const std::string &s, size_t at)
{
    uint32_t v = 0;
    for (size_t i = 0; i < 4; i++)
        v = v << 8 | static_cast<uint8_t>(s[at + i]);
    return v;
}

void put_be32(std::string *s, uint32_t v)
{
    for (int shift = 24; shift >= 0; shift -= 8)
        s->push_back(static_cast<char>(v >> shift & 0xff));
}

/* The image of a valid archive; false for anything else. */
bool image_of(const std::string &archive, std::string *image)
{
    if (archive.size() < HEAD_LEN || archive.compare(0, MAGIC_LEN, MAGIC) != 0)
        return false;
    const uint32_t length = be32(archive, MAGIC_LEN);
    if (archive.size() - HEAD_LEN != length)
        return false;
    *image = archive.substr(HEAD_LEN);
    return crc32(image->data(), image->size()) == be32(archive, MAGIC_LEN + 4);
}

} // namespace

} // namespace imgarc

int main(int argc, char **argv)
{
    using namespace imgarc;
    std::string in, image;
    if (argc == 3 && std::strcmp(argv[1], "-v") == 0)
        return read_all(argv[2], &in) && image_of(in, &image) ? 0 : 1;
    if (argc == 4 && std::strcmp(argv[1], "-e2") == 0) {
        if (!read_all(argv[2], &in) || !image_of(in, &image)) {
            std::fprintf(stderr, "imgarc: %s is not an image archive\n", argv[2]);
            return 1;
        }
        return write_all(argv[3], image) ? 0 : 1;
    }
    if (argc == 4 && std::strcmp(argv[1], "-c") == 0) {
        if (!read_all(argv[3], &image))
            return 1;
        std::string archive(MAGIC, MAGIC_LEN);
        put_be32(&archive, static_cast<uint32_t>(image.size()));
        put_be32(&archive, crc32(image.data(), image.size()));
        return write_all(argv[2], archive + image) ? 0 : 1;
    }
    std::fprintf(stderr, "usage: imgarc -v <archive> | -e2 <archive> <out> | -c <out> <image>\n");
    return 2;
}
