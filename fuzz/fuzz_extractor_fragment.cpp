/* fuzz_extractor_fragment.cpp - libFuzzer target for what the extractor
 * reads itself before the decoder libraries see a byte: the framing checks
 * of TS, FLV and MP4 chunks, the sample table of Smooth fragments, the
 * decoder configuration built from CodecPrivateData and the manifest's
 * quality levels. Every sample found must lie inside the input. */
#include "container.h"
#include "fragment.h"

#include "debug/print.h"

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

using namespace extractor;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    set_report_level(0);
    for (Container kind : {Container::Ts, Container::Flv, Container::Mp4})
        checkContainer(kind, data, size);

    std::vector<Sample> samples;
    std::string error;
    if (fragmentSamples(data, size, &samples, &error))
        for (const Sample &s : samples)
            if (s.offset > size || s.size > size - s.offset)
                std::abort();

    std::string bytes(reinterpret_cast<const char *>(data), size);
    std::string avcC;
    if (avcConfigFromAnnexB(bytes, &avcC, &error) && (avcC.size() < 7 || avcC[0] != 1))
        std::abort();
    std::string decoded;
    if (hexBytes(bytes, &decoded) && decoded.size() * 2 != size)
        std::abort();

    SmoothLevel level;
    for (int index = 0; index < 3; index++)
        if (smoothLevel(bytes, index, &level, &error) && level.codec_private.empty())
            std::abort();
    return 0;
}
