/* base64.h - decoding of Base64 texts found in manifests.
 *
 * Manifests carry binary data (bootstraps, metadata) as Base64 with the
 * standard alphabet. Servers wrap and pad such texts freely, so anything
 * outside the alphabet is stepped over, and a final group that is cut short
 * yields only the bytes it completes. */
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

namespace livemon {

std::vector<uint8_t> base64Decode(std::string_view text);

} // namespace livemon
