/* fuzz_hls_playlist - one input read as an HLS master playlist and then as
 * the media playlist of every profile it announced, over two rounds (so a
 * VOD walk continues). The parser only chooses the chunk to fetch; nothing
 * is fetched. */
#include "fuzz_xml_manifests.h"

#include "hls.h"
#include "profiles.h"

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
    const char *path = fuzzmanifest::scratchPath().c_str();
    Engine &eng = fuzzmanifest::engine();
    channel *ch = fuzzmanifest::newFuzzChannel("http://127.0.0.1:1/live/x/master.m3u8?token=1");
    for (int round = 0; round < 2; round++) {
        newProfileRound(ch);
        parseMasterPlaylist(eng, path, ch);
        profileRoundComplete(ch);
        /* a playlist without variants is a media playlist of its own */
        if (ch->profile_count == 0) {
            profile announced{};
            setString(&announced.url, "http://127.0.0.1:1/live/x/index.m3u8");
            setString(&announced.confurl, announced.url.c_str());
            AddProfile(eng, ch, &announced);
            profileRoundComplete(ch);
        }
        for (const auto &p : ch->profiles)
            if (p)
                parseMediaPlaylist(eng, path, ch, p.get(), p->url.c_str());
    }
    fuzzmanifest::releaseFuzzChannel(ch);
    return 0;
}
