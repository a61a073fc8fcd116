/* fuzz_hls_conformance - one input as two reads of a live media playlist
 * (split at the first "#EXTM3U" after the start, or read twice), judged by
 * every conformance rule, and both reads as renditions of one channel. */
#include "conformance.h"

#include <cstddef>
#include <cstdint>
#include <string_view>

using namespace livemon;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::string_view input(reinterpret_cast<const char *>(data), size);
    size_t split = input.find("#EXTM3U", 1);
    std::string_view first = input.substr(0, split);
    std::string_view second = split == std::string_view::npos ? input : input.substr(split);
    ConformanceSettings settings;
    PlaylistFacts before = parsePlaylistFacts(first);
    PlaylistFacts after = parsePlaylistFacts(second);
    PlaylistMemory memory = rememberRead({}, before, 10, 1.8e9);
    ProfileConformance pc;
    applyObservations(pc, checkPlaylist({}, before, 10, settings), settings, 100);
    applyObservations(pc, checkPlaylist(memory, after, 12, settings), settings, 102);
    checkRenditions({{0, before, 10, 1.8e9, false}, {1, after, 10.5, 1.8e9 + 0.5, false}});
    return 0;
}
