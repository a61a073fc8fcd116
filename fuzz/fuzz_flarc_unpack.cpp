/* fuzz_flarc_unpack - any bytes as a packed stream, and as plain data that
 * must come back unchanged from packing and unpacking. */
#include "flarc/codec.h"

#include <cstdint>
#include <cstdlib>
#include <vector>

using namespace flarc;

namespace {

/* Any stream decodes to at most 512 bytes per input byte; cap it lower. */
constexpr uint64_t MAX_OUT = 1 << 20;

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::span<const uint8_t> in(data, size);
    std::vector<uint8_t> out;
    codec_unpack(in, out, MAX_OUT);

    std::vector<uint8_t> packed, back;
    if (codec_pack(in, packed) != CodecStatus::Ok)
        abort();
    if (codec_unpack(packed, back) != CodecStatus::Ok || back != std::vector<uint8_t>(data, data + size))
        abort();
    return 0;
}
