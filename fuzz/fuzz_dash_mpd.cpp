/* fuzz_dash_mpd - DASH MPDs as fetched: the type detection's test, then
 * parsed for a channel in two rounds (so static segment-list walks
 * continue). */
#include "fuzz_xml_manifests.h"

#include "dash.h"
#include "handlers.h"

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
    isDashManifest(fuzzmanifest::scratchPath().c_str());
    Engine &eng = fuzzmanifest::engine();
    channel *ch = fuzzmanifest::newFuzzChannel("http://127.0.0.1:1/vod/show/manifest.mpd");
    for (int round = 0; round < 2; round++)
        parseMpd(eng, fuzzmanifest::scratchPath().c_str(), ch);
    fuzzmanifest::releaseFuzzChannel(ch);
    return 0;
}
