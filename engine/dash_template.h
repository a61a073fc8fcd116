/* dash_template.h - chunk addresses of DASH SegmentTemplates.
 *
 * A template names its segments by number ($Number$) or by media time
 * ($Time$). Which segment a round fetches depends on what the MPD gives:
 *
 * - with a SegmentTimeline: live, the newest listed segment, or the one
 *   before it when the clock says the newest has not ended yet; static, one
 *   segment after the other over the rounds (wrapping at the end);
 * - with duration only: live, the number that ended one segment duration
 *   ago by the clock (availabilityStartTime + Period start + (k + 1) *
 *   duration), so a packager whose clock lags ours by up to one segment is
 *   not asked for a segment it has not written; static, the walk over the
 *   segments the Period's duration holds.
 *
 * The clock is the engine's, moved by the difference a UTCTiming of scheme
 * urn:mpeg:dash:utc:direct:2014 states (its value is the server's time when
 * the MPD was made). A segment's number is startNumber + its index, also
 * when the media template names it by time. */
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace livemon {

/* One S of a SegmentTimeline, as written (absent attributes nullopt). */
struct DashTimelineS {
    std::optional<std::string> t;
    std::optional<std::string> d;
    std::optional<std::string> r;
};

/* What the identifiers of a template stand for; an identifier whose value
 * is absent cannot be expanded. */
struct TemplateValues {
    std::string representationId;
    std::optional<uint64_t> number;
    std::optional<uint64_t> bandwidth;
    std::optional<uint64_t> time;
};

/* Longest expansion (characters); a longer one fails. */
inline constexpr size_t DASH_TEMPLATE_MAX = 1023;

/* Expands $RepresentationID$, $Number$, $Bandwidth$, $Time$ (the last three
 * with an optional width "%0<N>d") and $$. nullopt with *error naming the
 * identifier that is unknown, malformed or without a value. */
std::optional<std::string> expandDashTemplate(const std::string &text, const TemplateValues &values,
                                              std::string *error);

/* A date and time as MPDs (xs:dateTime) and HLS playlists (ISO 8601) write
 * it: "2024-05-01T10:00:00.5Z", a zone "+02:00", "+0200", "+02" or none
 * (UTC); white space around it is allowed, nothing else. Seconds since the
 * epoch; nullopt when unreadable. */
std::optional<double> parseDateTime(std::string_view text);
/* The same; nullptr (an absent attribute) is unreadable. */
std::optional<double> parseXsDateTime(const char *text);

/* An xs:duration with days, weeks, hours, minutes and seconds ("P1DT2H",
 * "PT1.5S") in seconds; nullopt for years, months or anything unreadable. */
std::optional<double> parseXsDuration(const char *text);

/* The template attributes in force for a Representation. */
struct TemplateAddressing {
    std::optional<std::string> media;
    uint64_t timescale = 1;
    uint64_t startNumber = 1;
    uint64_t presentationTimeOffset = 0;
    uint64_t duration = 0;                       /* 0: none */
    const std::vector<DashTimelineS> *timeline = nullptr; /* none or empty: no timeline */
};

/* Times of the presentation, in seconds. */
struct PresentationTiming {
    bool live = false;
    std::optional<double> availabilityStart;  /* since the epoch */
    double periodStart = 0;                   /* from availabilityStart */
    std::optional<double> periodDuration;
    double now = 0;                           /* since the epoch, corrected */
};

/* The segment a round fetches. */
struct TemplateSegment {
    uint64_t number = 0;
    uint64_t time = 0;      /* media time, timescale units */
    uint64_t duration = 0;  /* timescale units */
    int ordinal = 0;        /* static walks: 1-based place taken, else 0 */
};

/* Chooses the segment; remembered is the ordinal a static walk reached last
 * round (0: none). nullopt with *error saying what is missing. */
std::optional<TemplateSegment> chooseTemplateSegment(const TemplateAddressing &addr, const PresentationTiming &timing,
                                                     int remembered, std::string *error);

} // namespace livemon
