/* fuzz_webs_upload - the part-boundary routines of software uploads on any
 * bytes: the first byte chooses the boundary's length, the boundary is
 * taken from the input, the rest is the received data. */
#include "webs/upload.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1)
        return 0;
    const size_t blen = std::min<size_t>(data[0] % 72, size - 1);
    const std::string boundary(reinterpret_cast<const char *>(data + 1), blen);
    const char *body = reinterpret_cast<const char *>(data + 1 + blen);
    const size_t length = size - 1 - blen;

    const long start = webs::find_part_start(boundary, length, body);
    if (start < -1 || start > static_cast<long>(length))
        abort();
    if (start >= 0) {
        const long end = webs::get_multipart_header_end(boundary, start, length, body);
        if (end < start - 1 || end >= static_cast<long>(length))
            abort();
        webs::is_software_image_name(webs::part_file_name(body + start, static_cast<size_t>(end - start + 1)));
    }
    const long data_end = webs::find_data_end(boundary, body, length);
    if (data_end >= 0) {
        const std::string delimiter = "\r\n--" + boundary;
        if (boundary.empty() || static_cast<size_t>(data_end) + delimiter.size() > length ||
            std::memcmp(body + data_end, delimiter.data(), delimiter.size()) != 0)
            abort();
    }
    return 0;
}
