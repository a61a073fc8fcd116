/* reference_codec.h - the archive codec's earlier, straightforward form,
 * kept as the reference for the differential tests of the codec. */
#pragma once

#include "flarc/codec.h"

namespace flarcref {

using flarc::CodecStatus;

CodecStatus reference_pack(std::span<const uint8_t> in, std::vector<uint8_t> &out);
CodecStatus reference_unpack(std::span<const uint8_t> in, std::vector<uint8_t> &out,
                             uint64_t max_out = UINT64_MAX);

} // namespace flarcref
