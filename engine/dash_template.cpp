/* dash_template.cpp - identifier expansion, xs: times and the choice of a
 * template segment. Timelines are walked run by run, never expanded: a
 * repeat count may be as large as the text allows. */
#include "dash_template.h"

#include "xmlmanifest.h"

#include <cctype>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <limits>
#include <string_view>
#include <optional>

namespace livemon {

namespace {

constexpr uint64_t U64_MAX = std::numeric_limits<uint64_t>::max();
/* More segments than any Period holds; keeps the sums far from wrapping. */
constexpr uint64_t MAX_SEGMENTS = uint64_t{1} << 40;

uint64_t addSat(uint64_t a, uint64_t b)
{
    return a > U64_MAX - b ? U64_MAX : a + b;
}

uint64_t mulSat(uint64_t a, uint64_t b)
{
    return b != 0 && a > U64_MAX / b ? U64_MAX : a * b;
}

/* A non-negative double as a count, clamped. */
uint64_t toCount(double v)
{
    if (!(v > 0))
        return 0;
    if (v >= static_cast<double>(MAX_SEGMENTS))
        return MAX_SEGMENTS;
    return static_cast<uint64_t>(v);
}

/* Reads "%0<N>d" (also "%<N>d" and "%d"); the width, none when malformed. */
std::optional<size_t> formatWidth(const std::string &format)
{
    if (format.size() < 2 || format[0] != '%' || format.back() != 'd')
        return std::nullopt;
    size_t digits = format.size() - 2;
    size_t width = 0;
    for (size_t i = 1; i <= digits; i++) {
        char c = format[i];
        if (!std::isdigit(static_cast<unsigned char>(c)))
            return std::nullopt;
        width = width * 10 + static_cast<size_t>(c - '0');
        if (width > DASH_TEMPLATE_MAX)
            return std::nullopt;
    }
    return width;
}

/* At most 40 characters of an identifier for an error text, control and
 * non-ASCII bytes shown as '?' (the text reaches logs and documents). */
std::string shown(const std::string &ident)
{
    std::string out = ident.substr(0, 40);
    for (char &c : out)
        if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) > 0x7e)
            c = '?';
    return out;
}

/* One run of a timeline: count segments of duration d from start. */
struct Run {
    uint64_t start;
    uint64_t d;
    uint64_t count;
};

/* Media time (timescale units) at the engine's clock, or nullopt. */
std::optional<double> mediaNow(const TemplateAddressing &addr, const PresentationTiming &timing)
{
    if (!timing.availabilityStart)
        return std::nullopt;
    double elapsed = timing.now - *timing.availabilityStart - timing.periodStart;
    return elapsed * static_cast<double>(addr.timescale) + static_cast<double>(addr.presentationTimeOffset);
}

/* End of the Period in media time, when known. */
std::optional<double> mediaEnd(const TemplateAddressing &addr, const PresentationTiming &timing)
{
    if (!timing.periodDuration)
        return std::nullopt;
    return *timing.periodDuration * static_cast<double>(addr.timescale) + static_cast<double>(addr.presentationTimeOffset);
}

bool timelineRuns(const TemplateAddressing &addr, const PresentationTiming &timing, std::vector<Run> *runs,
                  std::string *error)
{
    const std::vector<DashTimelineS> &s = *addr.timeline;
    uint64_t next = 0; /* the first S without t starts at 0 */
    uint64_t total = 0;
    for (size_t i = 0; i < s.size(); i++) {
        uint64_t start = s[i].t ? manifestUnsigned(s[i].t->c_str()) : next;
        uint64_t d = s[i].d ? manifestUnsigned(s[i].d->c_str()) : 0;
        if (d == 0) {
            *error = "SegmentTimeline entry without duration";
            return false;
        }
        int64_t r = s[i].r ? manifestDecimal(s[i].r->c_str()) : 0;
        uint64_t count;
        if (r >= 0) {
            count = addSat(static_cast<uint64_t>(r), 1);
        } else {
            /* repeated up to the next S's time, the Period's end or, live, now */
            std::optional<double> end;
            if (i + 1 < s.size() && s[i + 1].t)
                end = static_cast<double>(manifestUnsigned(s[i + 1].t->c_str()));
            else if (timing.live)
                end = mediaNow(addr, timing);
            if (!end)
                end = mediaEnd(addr, timing);
            if (!end) {
                *error = "SegmentTimeline repeats to an end the MPD does not give";
                return false;
            }
            double span = (*end - static_cast<double>(start)) / static_cast<double>(d);
            /* live: only the segments that have ended; else every one begun */
            count = timing.live && !(i + 1 < s.size() && s[i + 1].t) ? toCount(std::floor(span))
                                                                    : toCount(std::ceil(span - 1e-9));
        }
        count = std::min(count, MAX_SEGMENTS - std::min(total, MAX_SEGMENTS));
        if (count > 0)
            runs->push_back({start, d, count});
        total += count;
        next = addSat(start, mulSat(d, count));
    }
    if (total == 0) {
        *error = "SegmentTimeline lists no segment";
        return false;
    }
    return true;
}

/* Segment at index of the runs (index below their total). */
TemplateSegment segmentAt(const std::vector<Run> &runs, uint64_t index)
{
    TemplateSegment seg;
    uint64_t before = 0;
    for (const Run &run : runs) {
        if (index < before + run.count) {
            uint64_t k = index - before;
            seg.time = addSat(run.start, mulSat(run.d, k));
            seg.duration = run.d;
            break;
        }
        before += run.count;
    }
    return seg;
}

/* The ordinal a static walk takes after remembered, in 1..total. */
uint64_t nextOrdinal(int remembered, uint64_t total)
{
    return remembered >= 0 && static_cast<uint64_t>(remembered) < total ? static_cast<uint64_t>(remembered) + 1 : 1;
}

std::optional<TemplateSegment> fromTimeline(const TemplateAddressing &addr, const PresentationTiming &timing,
                                            int remembered, std::string *error)
{
    std::vector<Run> runs;
    if (!timelineRuns(addr, timing, &runs, error))
        return std::nullopt;
    uint64_t total = 0;
    for (const Run &run : runs)
        total += run.count;
    uint64_t index;
    int ordinal = 0;
    if (timing.live) {
        index = total - 1;
        TemplateSegment newest = segmentAt(runs, index);
        std::optional<double> now = mediaNow(addr, timing);
        /* still being written by the clock: take the one before */
        if (now && total > 1 && static_cast<double>(newest.time) + static_cast<double>(newest.duration) > *now)
            index--;
    } else {
        uint64_t o = nextOrdinal(remembered, total);
        ordinal = o > static_cast<uint64_t>(std::numeric_limits<int>::max()) ? 1 : static_cast<int>(o);
        index = static_cast<uint64_t>(ordinal) - 1;
    }
    TemplateSegment seg = segmentAt(runs, index);
    seg.number = addSat(addr.startNumber, index);
    seg.ordinal = ordinal;
    return seg;
}

std::optional<TemplateSegment> fromDuration(const TemplateAddressing &addr, const PresentationTiming &timing,
                                            int remembered, std::string *error)
{
    if (addr.duration == 0) {
        *error = "SegmentTemplate without SegmentTimeline or duration";
        return std::nullopt;
    }
    double seconds = static_cast<double>(addr.duration) / static_cast<double>(addr.timescale);
    std::optional<uint64_t> total;
    if (timing.periodDuration)
        total = std::max<uint64_t>(1, toCount(std::ceil(*timing.periodDuration / seconds - 1e-9)));
    uint64_t index;
    int ordinal = 0;
    if (timing.live) {
        if (!timing.availabilityStart) {
            *error = "Live SegmentTemplate without a readable availabilityStartTime";
            return std::nullopt;
        }
        double elapsed = timing.now - *timing.availabilityStart - timing.periodStart;
        /* segments that have ended, less one for the packager's clock */
        uint64_t ended = toCount(std::floor(elapsed / seconds));
        index = ended >= 2 ? ended - 2 : 0;
        if (total && index >= *total)
            index = *total - 1;
    } else {
        if (!total) {
            *error = "Static SegmentTemplate without a Period duration";
            return std::nullopt;
        }
        uint64_t o = nextOrdinal(remembered, *total);
        ordinal = o > static_cast<uint64_t>(std::numeric_limits<int>::max()) ? 1 : static_cast<int>(o);
        index = static_cast<uint64_t>(ordinal) - 1;
    }
    TemplateSegment seg;
    seg.number = addSat(addr.startNumber, index);
    seg.time = addSat(addr.presentationTimeOffset, mulSat(index, addr.duration));
    seg.duration = addr.duration;
    seg.ordinal = ordinal;
    return seg;
}

} // namespace

std::optional<std::string> expandDashTemplate(const std::string &text, const TemplateValues &values,
                                              std::string *error)
{
    std::string out;
    size_t i = 0;
    while (i < text.size()) {
        size_t dollar = text.find('$', i);
        if (dollar == std::string::npos) {
            out.append(text, i, std::string::npos);
            break;
        }
        out.append(text, i, dollar - i);
        size_t close = text.find('$', dollar + 1);
        if (close == std::string::npos) {
            *error = "Template identifier without closing $";
            return std::nullopt;
        }
        std::string ident = text.substr(dollar + 1, close - dollar - 1);
        i = close + 1;
        if (ident.empty()) {
            out += '$';
            continue;
        }
        size_t percent = ident.find('%');
        std::string name = ident.substr(0, percent);
        std::string format = percent == std::string::npos ? "" : ident.substr(percent);
        std::optional<uint64_t> number;
        if (name == "RepresentationID" && format.empty()) {
            out += values.representationId;
        } else if (name == "Number" || name == "Bandwidth" || name == "Time") {
            number = name == "Number" ? values.number : name == "Bandwidth" ? values.bandwidth : values.time;
            std::optional<size_t> width = format.empty() ? std::optional<size_t>(0) : formatWidth(format);
            if (!width) {
                *error = "Malformed template identifier $" + shown(ident) + "$";
                return std::nullopt;
            }
            if (!number) {
                *error = "Template identifier without a value here: $" + name + "$";
                return std::nullopt;
            }
            char buf[32];
            std::snprintf(buf, sizeof buf, "%" PRIu64, *number);
            size_t len = std::strlen(buf);
            if (*width > len)
                out.append(*width - len, '0');
            out += buf;
        } else {
            *error = "Unknown template identifier $" + shown(ident) + "$";
            return std::nullopt;
        }
        if (out.size() > DASH_TEMPLATE_MAX) {
            *error = "Template expands beyond the longest URL";
            return std::nullopt;
        }
    }
    if (out.size() > DASH_TEMPLATE_MAX) {
        *error = "Template expands beyond the longest URL";
        return std::nullopt;
    }
    return out;
}

namespace {

/* Reads n digits at s[at] into *value; false when they are not all digits. */
bool digitsAt(std::string_view s, size_t at, size_t n, int *value)
{
    if (s.size() < at + n)
        return false;
    int v = 0;
    for (size_t i = at; i < at + n; i++) {
        if (!std::isdigit(static_cast<unsigned char>(s[i])))
            return false;
        v = v * 10 + (s[i] - '0');
    }
    *value = v;
    return true;
}

bool blank(std::string_view s)
{
    for (char c : s)
        if (!std::isspace(static_cast<unsigned char>(c)))
            return false;
    return true;
}

} // namespace

std::optional<double> parseDateTime(std::string_view s)
{
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front())))
        s.remove_prefix(1);
    int year, month, day, hour, minute, second;
    if (!digitsAt(s, 0, 4, &year) || s.size() < 19 || s[4] != '-' || !digitsAt(s, 5, 2, &month) || s[7] != '-' ||
        !digitsAt(s, 8, 2, &day) || s[10] != 'T' || !digitsAt(s, 11, 2, &hour) || s[13] != ':' ||
        !digitsAt(s, 14, 2, &minute) || s[16] != ':' || !digitsAt(s, 17, 2, &second))
        return std::nullopt;
    if (month < 1 || month > 12 || day < 1 || day > 31 || hour > 24 || minute > 59 || second > 60)
        return std::nullopt;
    s.remove_prefix(19);
    double fraction = 0;
    if (!s.empty() && s.front() == '.') {
        size_t n = 1;
        while (n < s.size() && std::isdigit(static_cast<unsigned char>(s[n])))
            n++;
        fraction = std::strtod(std::string(s.substr(0, n)).c_str(), nullptr);
        s.remove_prefix(n);
    }
    long zone = 0;
    if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
        /* +hh:mm as XML writes it; +hhmm and +hh as ISO 8601 allows */
        int zh = 0, zm = 0;
        size_t used;
        if (!digitsAt(s, 1, 2, &zh))
            return std::nullopt;
        if (s.size() > 3 && s[3] == ':' && digitsAt(s, 4, 2, &zm))
            used = 6;
        else if (digitsAt(s, 3, 2, &zm))
            used = 5;
        else
            used = 3;
        zone = (zh * 3600L + zm * 60L) * (s.front() == '-' ? -1 : 1);
        s.remove_prefix(used);
    } else if (!s.empty() && (s.front() == 'Z' || s.front() == 'z')) {
        s.remove_prefix(1);
    }
    if (!blank(s))
        return std::nullopt;
    std::tm tm{};
    tm.tm_year = year - 1900;
    tm.tm_mon = month - 1;
    tm.tm_mday = day;
    tm.tm_hour = hour;
    tm.tm_min = minute;
    tm.tm_sec = second;
    time_t t = timegm(&tm);
    return static_cast<double>(t) - static_cast<double>(zone) + fraction;
}

std::optional<double> parseXsDateTime(const char *text)
{
    return text ? parseDateTime(text) : std::nullopt;
}

std::optional<double> parseXsDuration(const char *text)
{
    if (!text)
        return std::nullopt;
    while (std::isspace(static_cast<unsigned char>(*text)))
        text++;
    bool negative = *text == '-';
    if (negative)
        text++;
    if (*text != 'P')
        return std::nullopt;
    const char *s = text + 1;
    bool timePart = false;
    bool any = false;
    double seconds = 0;
    while (*s && !std::isspace(static_cast<unsigned char>(*s))) {
        if (*s == 'T' && !timePart) {
            timePart = true;
            s++;
            continue;
        }
        char *end;
        double v = std::strtod(s, &end);
        if (end == s || !std::isfinite(v) || v < 0)
            return std::nullopt;
        char unit = *end;
        if (!timePart && unit == 'D')
            seconds += v * 86400;
        else if (!timePart && unit == 'W')
            seconds += v * 604800;
        else if (timePart && unit == 'H')
            seconds += v * 3600;
        else if (timePart && unit == 'M')
            seconds += v * 60;
        else if (timePart && unit == 'S')
            seconds += v;
        else
            return std::nullopt; /* years and months have no fixed length */
        any = true;
        s = end + 1;
    }
    if (!any)
        return std::nullopt;
    return negative ? -seconds : seconds;
}

std::optional<TemplateSegment> chooseTemplateSegment(const TemplateAddressing &addr, const PresentationTiming &timing,
                                                     int remembered, std::string *error)
{
    if (!addr.media) {
        *error = "SegmentTemplate without media";
        return std::nullopt;
    }
    TemplateAddressing a = addr;
    if (a.timescale == 0)
        a.timescale = 1;
    if (a.timeline && !a.timeline->empty())
        return fromTimeline(a, timing, remembered, error);
    return fromDuration(a, timing, remembered, error);
}

} // namespace livemon
