/* fuzz_dash_mpd - DASH MPDs as fetched: the type detection's test, then
 * parsed for a channel in two rounds (so static walks continue) at a fixed
 * clock; and the input's first line as a segment template, expanded and
 * chosen for with values taken from the input. */
#include "fuzz_xml_manifests.h"

#include "dash.h"
#include "dash_template.h"
#include "handlers.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

using namespace livemon;


extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    fuzzmanifest::init();
    /* live templates count from availabilityStartTime: a fixed clock keeps
     * runs repeatable */
    fuzzmanifest::engine().wallClock = [] { return 1714557600.0; };
    return 0;
}

namespace {

uint64_t word(const uint8_t *data, size_t size, size_t at)
{
    uint64_t v = 0;
    for (size_t i = 0; i < 8 && at + i < size; i++)
        v = (v << 8) | data[at + i];
    return v;
}

void templates(const uint8_t *data, size_t size)
{
    const char *text = reinterpret_cast<const char *>(data);
    size_t line = 0;
    while (line < size && line < 4096 && text[line] != '\n')
        line++;
    TemplateValues v;
    v.representationId.assign(text, std::min<size_t>(line, 16));
    v.number = word(data, size, 0);
    v.bandwidth = word(data, size, 8);
    if (size % 2)
        v.time = word(data, size, 16);
    std::string error;
    expandDashTemplate(std::string(text, line), v, &error);

    /* a timeline from the bytes after the first line: t, d, r per S */
    std::vector<DashTimelineS> timeline;
    for (size_t at = line + 1; at + 3 <= size && timeline.size() < 64; at += 3) {
        DashTimelineS s;
        if (data[at] & 1)
            s.t = std::to_string(word(data, size, at) >> 24);
        s.d = std::to_string(data[at + 1]);
        if (data[at + 2] != 0)
            s.r = std::to_string(static_cast<int8_t>(data[at + 2]));
        timeline.push_back(s);
    }
    TemplateAddressing addr;
    addr.media = "$Number$";
    addr.timescale = (word(data, size, 24) % 100000) + 1;
    addr.startNumber = word(data, size, 32);
    addr.presentationTimeOffset = word(data, size, 40) >> 16;
    addr.duration = word(data, size, 48) % 1000000;
    addr.timeline = &timeline;
    PresentationTiming timing;
    timing.live = size % 3 != 0;
    timing.availabilityStart = static_cast<double>(word(data, size, 56) >> 32);
    if (size % 5)
        timing.periodDuration = static_cast<double>(data[0]) / 3;
    timing.now = 1714557600.0;
    chooseTemplateSegment(addr, timing, static_cast<int>(size % 7), &error);
    addr.timeline = nullptr;
    chooseTemplateSegment(addr, timing, static_cast<int>(size % 7), &error);
    parseXsDateTime(std::string(text, line).c_str());
    parseXsDuration(std::string(text, line).c_str());
}

} // namespace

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
    templates(data, size);
    return 0;
}
