/* fuzz_dash_conformance - one input as two reads of a live MPD (split at the
 * second "<MPD", or read twice), every Representation's timeline judged by
 * the DASH conformance rules against the first read, then the hysteresis. */
#include "conformance.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

using namespace livemon;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::string_view input(reinterpret_cast<const char *>(data), size);
    size_t first = input.find("<MPD");
    size_t split = first == std::string_view::npos ? first : input.find("<MPD", first + 1);
    std::string_view before = input.substr(0, split);
    std::string_view after = split == std::string_view::npos ? input : input.substr(split);
    ConformanceSettings settings;
    MpdFacts a = parseMpdFacts(before);
    MpdFacts b = parseMpdFacts(after);
    ProfileConformance pc;
    std::vector<std::string> keys{"0/v"};
    for (const RepresentationTimeline &t : b.timelines)
        keys.push_back(t.key);
    for (const std::string &key : keys) {
        MpdMemory memory = rememberMpd({}, a, key, 10);
        applyObservations(pc, checkMpd({}, a, key, 10, settings), settings, 100);
        applyObservations(pc, checkMpd(memory, b, key, 40, settings), settings, 130);
        memory = rememberMpd(memory, b, key, 40);
        applyObservations(pc, checkMpd(memory, b, key, 400, settings), settings, 500);
    }
    if (auto o = checkSegmentAnswer(404, std::string(after.substr(0, 64))))
        applyObservations(pc, {*o}, settings, 600);
    return 0;
}
