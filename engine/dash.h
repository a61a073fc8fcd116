/* dash.h - the MPEG-DASH handler.
 *
 * Once a round the handler fetches the channel's MPD, checks the attributes
 * the standard makes mandatory (or mandatory under conditions), announces
 * every Representation as a profile and fetches one chunk per profile. The
 * chunk address comes from the segment information of the Representation,
 * its AdaptationSet or its Period, the nearest level first: a SegmentBase
 * representation is one whole file at its base URL; a SegmentList one is
 * fetched one SegmentURL at a time (the newest when live, one after the
 * other over the rounds when static), with a byte range when the list gives
 * one. A SegmentTemplate representation is fetched one segment a round, the
 * segment chosen by its timeline or by the clock (dash_template.h). */
#pragma once

#include "channel.h"
#include "dash_template.h"

#include <mxml.h>

#include <optional>
#include <string>
#include <vector>

namespace livemon {

struct Engine;

/* Kinds of segment information (a level holds one; levels combine). */
enum { DASH_SEGMENT_BASE = 1, DASH_SEGMENT_LIST = 2, DASH_SEGMENT_TEMPLATE = 4 };

/* One SegmentURL of a SegmentList; absent attributes are nullopt. */
struct DashSegmentUrl {
    std::optional<std::string> media;
    std::optional<std::string> mediaRange;
    std::optional<std::string> index;
    std::optional<std::string> indexRange;
};

/* An Initialization, RepresentationIndex or BitstreamSwitching child. */
struct DashUrlType {
    bool present = false;
    std::optional<std::string> sourceURL;
    std::optional<std::string> range;
};

/* The segment information of one level (Period, AdaptationSet or
 * Representation), from the SegmentBase, SegmentList and SegmentTemplate
 * found there; the later of them gives the attributes. */
struct SegmentInfo {
    int kind = 0;
    std::optional<std::string> timescale;
    std::optional<std::string> presentationTimeOffset;
    std::optional<std::string> duration;
    std::optional<std::string> indexRange;
    std::optional<std::string> indexRangeExact;
    DashUrlType initialization;
    DashUrlType representationIndex;
    DashUrlType bitstreamSwitching;
    std::vector<DashTimelineS> timeline;
    std::vector<DashSegmentUrl> segmentUrls;
    /* SegmentTemplate only */
    std::optional<std::string> media;
    std::optional<std::string> initializationTemplate; /* the initialization attribute */
    std::optional<std::string> startNumber;
};

inline constexpr const char *DASH_TXT_MALFORMED = "Malformed manifest";


/* Announces the MPD's Representations as the channel's profiles for this
 * round, each named by the MPD URL, its Period and its id (so
 * Representations of equal bitrate and description stay apart). 0 on
 * success, 1 on failure (reported; the round is left open). */
int parseMpd(Engine &eng, const char *path, channel *ch);

/* Segment information of one level from its three elements (each may be
 * nullptr): kind 0 when none is there, nullopt on a validation failure. */
std::optional<SegmentInfo> parseSegmentInfo(mxml_node_t *segmentBase, mxml_node_t *segmentList,
                                            mxml_node_t *segmentTemplate);

/* Fills the chunk address of desc (url, range, sequence, chunklength,
 * chunknr, confurl) from the three levels' segment information (nullptr
 * where a level has none). remembered[desc->profilenr] is the chunk number
 * the profile reached last round. 1 when no level has segment information,
 * else 0. */
int buildDashChunk(const SegmentInfo *period, const SegmentInfo *adaptationSet, const SegmentInfo *representation,
                   const char *baseUrlText, const char *mediaPresentationDuration, const int *remembered,
                   const channel *ch, profile *desc);

/* "PT" with optional hours ("%dH"), minutes ("%dM") and seconds ("%fS"), in
 * seconds; 0 for anything else. */
float parseIsoDuration(const char *text);

} // namespace livemon
