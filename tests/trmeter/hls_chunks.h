/* hls_chunks.h - one HLS rendition made by ffmpeg (H.264 + AAC test
 * pattern and tone, 1 s segments cut at key frames), made once per test
 * process. The segments are what a live channel serves, written as fast as
 * the encoder runs instead of in real time. */
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace trmetertest {

inline constexpr int HLS_CHUNKS = 102;
inline constexpr uint16_t VIDEO_PID = 256;
inline constexpr uint16_t AUDIO_PID = 257;
inline constexpr uint16_t PMT_PID = 4096;

/* Paths of the segments in order; empty with a reason when ffmpeg failed. */
const std::vector<std::string> &hlsChunks(std::string *error);

} // namespace trmetertest
