#include "hls_chunks.h"

#include "ffmpeg_media.h"
#include "testenv.h"

#include <memory>

namespace trmetertest {

const std::vector<std::string> &hlsChunks(std::string *error)
{
    static std::unique_ptr<vrltest::TempDir> dir;
    static std::vector<std::string> chunks;
    static std::string failure;
    if (!dir) {
        dir = std::make_unique<vrltest::TempDir>();
        std::string seconds = std::to_string(HLS_CHUNKS);
        vrltest::RunResult r = vrltest::run_capture(
            {"ffmpeg", "-nostdin", "-loglevel", "error", "-f", "lavfi", "-i", "testsrc2=size=160x90:rate=25",
             "-f", "lavfi", "-i", "sine=frequency=440:sample_rate=48000", "-t", seconds, "-c:v", "libx264",
             "-preset", "ultrafast", "-g", "25", "-keyint_min", "25", "-sc_threshold", "0", "-b:v", "200k",
             "-c:a", "aac", "-b:a", "48k", "-f", "hls", "-hls_time", "1", "-hls_list_size", "0",
             "-hls_segment_filename", dir->path() + "/seg%d.ts", dir->path() + "/live.m3u8"});
        if (r.status != 0) {
            failure = "ffmpeg: " + r.err;
        } else {
            for (int i = 0;; i++) {
                std::string seg = dir->path() + "/seg" + std::to_string(i) + ".ts";
                if (!vrltest::file_exists(seg))
                    break;
                chunks.push_back(seg);
            }
        }
    }
    *error = failure;
    return chunks;
}

} // namespace trmetertest
