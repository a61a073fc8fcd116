/* fragment.h - Smooth Streaming fragments, which carry no movie header.
 *
 * A fragment is moof + mdat; the decoder configuration lives in the
 * manifest's CodecPrivateData (H.264: SPS and PPS in Annex B, as hex; AAC:
 * the AudioSpecificConfig, as hex). We turn that into the decoder's
 * extradata and cut the mdat into samples with the fragment's trun, so the
 * samples go to the decoder without a demuxer. */
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace extractor {

/* Bytes of a hex text; false on an odd length or a non-hex digit. */
bool hexBytes(const std::string &hex, std::string *out);

/* An avcC record (4-byte NAL lengths) from Annex B SPS/PPS NAL units; false
 * without an SPS and a PPS. */
bool avcConfigFromAnnexB(const std::string &annexB, std::string *avcC, std::string *error);

/* One quality level of a Smooth manifest. */
struct SmoothLevel {
    std::string type;     /* StreamIndex Type: "video", "audio", ... */
    std::string fourcc;   /* H264, AVC1, AACL, ... */
    std::string codec_private;  /* CodecPrivateData, decoded */
    int width = 0, height = 0;
    int sampling_rate = 0, channels = 0;
    long long timescale = 10000000;
};

/* The index-th QualityLevel of the manifest text in document order (the
 * engine's profile order). false with the reason. */
bool smoothLevel(const std::string &manifest, int index, SmoothLevel *out, std::string *error);

struct Sample {
    size_t offset = 0; /* in the fragment */
    size_t size = 0;
    uint32_t duration = 0; /* in the track's timescale; 0 when the fragment gives none */
    bool key = false;
};

/* The samples of the first track fragment; false with the reason ("truncated
 * chunk: ...", "garbage: ...") when the boxes do not hold together. */
bool fragmentSamples(const uint8_t *data, size_t size, std::vector<Sample> *samples, std::string *error);

} // namespace extractor
