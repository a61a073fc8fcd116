/* hds_bootstrap.cpp - choosing the fragment of an HDS profile.
 *
 * The fragment run tables list fragments with their times; the segment run
 * tables say how many fragments each segment holds. A live profile tests
 * the fragment that holds the presentation's current media time, an
 * on-demand profile walks its fragments one per round and starts over at
 * the end. Run entries can stand for billions of fragments, so runs are
 * handled by arithmetic rather than fragment by fragment. */
#include "hds.h"

#include "f4f/box.h"
#include "channel.h"
#include "urls.h"

#include "debug/print.h"
#include "file/unique_file.h"

#include <cstdio>
#include <memory>
#include <optional>
#include <vector>

namespace livemon {

namespace {

/* Runs longer than this are reported by their ends only. */
constexpr uint64_t REPORTED_RUN = 64;

/* A fragment as enumerated, with the entry and table it came from. */
struct Fragment {
    uint32_t number;
    uint64_t timestamp;
    uint32_t duration;
    uint32_t timescale;
};

/* The choice being made over the enumeration. */
struct Choice {
    bool live;
    uint64_t mediaTime;
    int64_t chunknr;      /* on demand: ordinal taken last round */
    uint64_t enumerated;  /* ordinals given so far */
    bool any;             /* something was enumerated */
    Fragment first;
    bool found;
    Fragment chosen;
    uint64_t ordinal;
    bool examined;        /* live fallback: last entry examined */
    Fragment lastEntry;
};

void reportRun(const Fragment &start, uint64_t count)
{
    if (count <= REPORTED_RUN) {
        for (uint64_t i = 0; i < count; i++)
            report4("Fragment %u timestamp: %lld\n", static_cast<unsigned>(start.number + i),
                    static_cast<long long>(start.timestamp + i * start.duration));
        return;
    }
    uint64_t last = count - 1;
    report4("Fragment %u timestamp: %lld\n", start.number, static_cast<long long>(start.timestamp));
    report4("Fragment %u timestamp: %lld\n", static_cast<unsigned>(start.number + last),
            static_cast<long long>(start.timestamp + last * start.duration));
}

/* Index in [0, count) of the run fragment holding the media time, if any. */
std::optional<uint64_t> liveIndex(const Fragment &start, uint64_t count, uint64_t mediaTime)
{
    if (mediaTime < start.timestamp)
        return std::nullopt;
    uint64_t k = (mediaTime - start.timestamp) / start.duration;
    if (k >= count)
        return std::nullopt;
    uint64_t ts = start.timestamp + k * start.duration;
    /* The end of the interval is compared as the unsigned sum, wrap included. */
    if (!(ts <= mediaTime && mediaTime < ts + start.duration))
        return std::nullopt;
    return k;
}

/* Offers a run of count fragments starting at start; true once chosen. */
bool offerRun(Choice &c, const Fragment &start, uint64_t count)
{
    if (count == 0)
        return false;
    if (!c.any) {
        c.any = true;
        c.first = start;
    }
    std::optional<uint64_t> k;
    if (c.live) {
        k = liveIndex(start, count, c.mediaTime);
    } else if (c.chunknr >= 0 && static_cast<uint64_t>(c.chunknr) >= c.enumerated &&
               static_cast<uint64_t>(c.chunknr) - c.enumerated < count) {
        k = static_cast<uint64_t>(c.chunknr) - c.enumerated;
    }
    if (!k) {
        reportRun(start, count);
        c.enumerated += count;
        return false;
    }
    reportRun(start, *k + 1);
    c.enumerated += *k + 1;
    c.found = true;
    c.chosen = start;
    c.chosen.number = start.number + static_cast<uint32_t>(*k);
    c.chosen.timestamp = start.timestamp + *k * start.duration;
    c.ordinal = c.enumerated;
    return true;
}

void enumerate(Choice &c, const BootstrapInfo &info)
{
    for (const FragmentRunTable &table : info.FragmentRunTables) {
        const std::vector<FragmentRunEntry> &entries = table.FragmentRunEntries;
        for (size_t i = 0; i < entries.size(); i++) {
            const FragmentRunEntry &e = entries[i];
            if (e.FragmentDuration == 0)
                continue;
            Fragment start{e.FirstFragment, e.FirstFragmentTimestamp, e.FragmentDuration, table.TimeScale};
            c.examined = true;
            c.lastEntry = start;
            uint64_t count = 1;
            if (i + 1 < entries.size() && entries[i + 1].DiscontinuityIndicator != 0) {
                uint32_t next = entries[i + 1].FirstFragment;
                count = next > e.FirstFragment ? next - e.FirstFragment : 0;
            }
            if (offerRun(c, start, count))
                return;
        }
    }
}

/* a + b, held at the largest value instead of wrapping. */
uint64_t saturatingAdd(uint64_t a, uint64_t b)
{
    return a + b < a ? UINT64_MAX : a + b;
}

} // namespace

bool hdsSegmentOfOrdinal(const BootstrapInfo &info, uint64_t n, uint32_t *segment)
{
    uint64_t total = 0;
    for (const SegmentRunTable &table : info.SegmentRunTables) {
        const std::vector<SegmentRunEntry> &entries = table.SegmentRunEntries;
        for (size_t i = 0; i < entries.size(); i++) {
            const SegmentRunEntry &e = entries[i];
            if (i + 1 == entries.size()) {
                *segment = e.FirstSegment;
                return true;
            }
            uint32_t next = entries[i + 1].FirstSegment;
            if (next <= e.FirstSegment)
                continue;
            uint64_t segments = next - e.FirstSegment;
            uint64_t per = e.FragmentsPerSegment;
            uint64_t within; /* 1-based segment of the run holding n */
            if (n <= saturatingAdd(total, per))
                within = 1;
            else if (per != 0 && n - total <= segments * per)
                within = (n - total + per - 1) / per;
            else {
                total = saturatingAdd(total, segments * per);
                continue;
            }
            *segment = e.FirstSegment + static_cast<uint32_t>(within - 1);
            return true;
        }
    }
    return false;
}

int chooseHdsFragment(const uint8_t *bytes, size_t length, profile *p)
{
    ASSERT(p != nullptr);
    BootstrapInfo info{};
    ParseBootstrapInfo(bytes, length, &info);

    p->streamtype = info.Live ? StreamType::Live : StreamType::Vod;
    p->sequence = static_cast<int64_t>(info.CurrentMediaTime);
    report4("Bootstrap parsing for profile %d:\n", p->profilenr);
    report4("CurrentMediaTime: %lld\n", static_cast<long long>(info.CurrentMediaTime));

    Choice c{};
    c.live = info.Live;
    c.mediaTime = info.CurrentMediaTime;
    c.chunknr = p->chunknr;
    enumerate(c, info);

    Fragment chosen{};
    uint64_t n = 0;
    bool named = true;
    if (c.found) {
        chosen = c.chosen;
        n = c.ordinal;
        if (c.live) {
            report4("Found %lld in fragment %d timestamp: %lld - duration: %d\n",
                    static_cast<long long>(c.mediaTime), static_cast<int>(chosen.number),
                    static_cast<long long>(chosen.timestamp), static_cast<int>(chosen.duration));
        } else {
            report4("Found VOD fragment %d for profile %d\n", static_cast<int>(n), p->profilenr);
            p->chunknr = static_cast<int>(n);
        }
    } else if (c.live) {
        report2("Unable to find correct fragment, using last one.\n");
        named = c.examined;
        chosen = c.lastEntry;
        n = c.enumerated;
    } else {
        report4("Reached end of VOD, starting from the top for profile %d\n", p->profilenr);
        named = c.any;
        if (named) {
            p->chunknr = 1;
            chosen = c.first;
            n = 1;
        }
    }

    uint32_t segment = 0;
    if (named && hdsSegmentOfOrdinal(info, n, &segment)) {
        setString(&p->url, hdsFragmentUrl(p->url, segment, chosen.number).c_str());
        p->chunklength = chosen.timescale ? static_cast<float>(static_cast<double>(chosen.duration) / chosen.timescale)
                                          : 0.0f;
        report4("%s\n", p->url.c_str());
    }
    FreeBootstrapInfo(&info);
    return 0;
}

int decodeBootstrap(const char *path, profile *p)
{
    UniqueFile f(std::fopen(path, "rb"));
    if (!f)
        return 1;
    report4("Decode bootstrap\n");
    std::vector<uint8_t> bytes(HDS_MAX_BOOTSTRAP);
    size_t n = std::fread(bytes.data(), 1, bytes.size(), f.get());
    return chooseHdsFragment(bytes.data(), n, p);
}

} // namespace livemon
