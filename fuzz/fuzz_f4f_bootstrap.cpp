/* fuzz_f4f_bootstrap - bootstrap info as fetched from a server: any bytes.
 * A parse, failed or not, must leave counts that match their lists. */
#include "f4f/box.h"

#include <cstdlib>

static void checkConsistent(const BootstrapInfo &info)
{
    bool ok = info.ServerEntryCount == info.ServerEntry.size() && info.QualityEntryCount == info.QualityEntry.size() &&
              info.SegmentRunTableCount == info.SegmentRunTables.size() &&
              info.FragmentRunTableCount == info.FragmentRunTables.size();
    for (const SegmentRunTable &t : info.SegmentRunTables)
        ok = ok && t.SegmentRunEntryCount == t.SegmentRunEntries.size() && t.SegmentRunEntryCount > 0;
    for (const FragmentRunTable &t : info.FragmentRunTables)
        ok = ok && t.FragmentRunEntryCount == t.FragmentRunEntries.size() && t.FragmentRunEntryCount > 0;
    if (!ok)
        std::abort();
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    BootstrapInfo info{};
    long used = ParseBootstrapInfo(data, size, &info);
    if (used > long(size))
        std::abort();
    checkConsistent(info);
    FreeBootstrapInfo(&info);
    return 0;
}
