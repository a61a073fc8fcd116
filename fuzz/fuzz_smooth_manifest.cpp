/* fuzz_smooth_manifest - Smooth Streaming manifests as fetched: the type
 * detection's test, then parsed for a channel in two rounds (so on-demand
 * walks continue), with the chunk URL of every announced profile built from
 * its template. */
#include "fuzz_xml_manifests.h"

#include "handlers.h"
#include "smooth.h"

#include <string>

using namespace livemon;

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    fuzzmanifest::init();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (!fuzzmanifest::writeInput(data, size))
        return 0;
    isSmoothManifest(fuzzmanifest::scratchPath().c_str());
    Engine &eng = fuzzmanifest::engine();
    channel *ch = fuzzmanifest::newFuzzChannel("http://127.0.0.1:1/live/chan.isml/Manifest");
    for (int round = 0; round < 2; round++) {
        parseSmoothManifest(eng, fuzzmanifest::scratchPath().c_str(), ch);
        for (const auto &p : ch->profiles) {
            std::string url;
            if (p)
                smoothChunkUrl(p.get(), url);
        }
    }
    fuzzmanifest::releaseFuzzChannel(ch);
    return 0;
}
