/* decode.h - one chunk decoded in process: its first picture as a JPEG
 * thumbnail, every picture and sound frame into the profile's checks. */
#pragma once

#include "container.h"
#include "content.h"
#include "fragment.h"

#include <string>

namespace extractor {

struct ChunkInput {
    Container kind = Container::Ts;
    std::string init;   /* MP4 initialisation segment put before the chunk, or empty */
    std::string data;   /* the chunk's bytes */
};

struct Decoded {
    std::string error;      /* why the chunk could not be (fully) judged, or empty */
    bool thumbnail = false; /* the JPEG was written */
    int width = 0, height = 0;  /* of the pictures */
    std::string video_codec, audio_codec;
};

/* Decodes input into content; writes the first picture, thumb_width wide,
 * to jpeg_path (through a temporary file) when jpeg_path is not empty. */
Decoded decodeChunk(const ChunkInput &input, ProfileContent &content, const std::string &jpeg_path, int thumb_width);

/* A Smooth Streaming fragment (moof + mdat, no movie header) of the given
 * quality level, decoded with the manifest's decoder configuration. */
Decoded decodeSmoothFragment(const SmoothLevel &level, const std::string &data, ProfileContent &content,
                             const std::string &jpeg_path, int thumb_width);

/* Writes a picture of the given size and pixel format as a JPEG. */
bool writeJpeg(const std::string &path, const struct AVFrame *picture, int width, std::string *error);

} // namespace extractor
