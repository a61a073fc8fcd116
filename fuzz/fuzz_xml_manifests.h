/* fuzz_xml_manifests.h - shared set-up of the manifest fuzz targets: the
 * engine the parsers run in, a channel record as the channel list creates
 * it, and a scratch file the parsers read the input from. */
#pragma once

#include "channel.h"
#include "engine_context.h"
#include "urls.h"

#include "debug/print.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <unistd.h>

using namespace livemon;

namespace fuzzmanifest {

/* One engine for the whole fuzzing process. */
inline Engine &engine()
{
    static Engine eng;
    return eng;
}

inline std::string &scratchPath()
{
    static std::string path;
    return path;
}

inline void init()
{
    /* Parsers trace every step on standard output. */
    if (!std::freopen("/dev/null", "w", stdout))
        std::abort();
    set_report_level(0);
    compileSessionIdPatterns(engine().sessionIds);
    engine().engineNo = 1;
    scratchPath() = (std::filesystem::temp_directory_path() / ("vrl-fuzz-manifest-" + std::to_string(getpid()))).string();
}

inline bool writeInput(const uint8_t *data, size_t size)
{
    FILE *f = std::fopen(scratchPath().c_str(), "wb");
    if (!f)
        return false;
    bool ok = std::fwrite(data, 1, size, f) == size;
    return std::fclose(f) == 0 && ok;
}

/* A taken-up channel in slot 3, as after a channel-list parse. */
inline channel *newFuzzChannel(const char *url)
{
    ChannelPtr &slot = engine().channels[3];
    slot = makeChannel(3, "fuzz");
    slot->chosenChunk = -1;
    setString(&slot->url, url);
    return slot.get();
}

inline void releaseFuzzChannel(channel *ch)
{
    engine().channels[static_cast<size_t>(ch->id)].reset();
}

} // namespace fuzzmanifest
