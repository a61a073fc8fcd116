/* dash.cpp - the MPEG-DASH handler: MPD checks, segment information, chunk
 * address.
 *
 * The MPD is walked Period by Period, AdaptationSet by AdaptationSet. Two
 * things carry along the walk and are never reset: the base URL text (each
 * level's last BaseURL replaces it) and whether content protection has been
 * met, which marks every later profile as encrypted. */
#include "dash.h"
#include "dash_template.h"

#include "channels.h"
#include "chunks.h"
#include "conformance.h"
#include "engine.h"
#include "engine_context.h"
#include "handlers.h"
#include "http.h"
#include "manifest.h"
#include "profilematch.h"
#include "profiles.h"
#include "status.h"
#include "urls.h"
#include "xmlmanifest.h"

#include "debug/print.h"
#include "engine_paths.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <unistd.h>

namespace livemon {

namespace {

// Room for the text built in walkRepresentation, terminator included: snprintf cuts a long mime
// and codecs pair at 63 characters.
constexpr int DASH_DESCRIPTION_MAX = 64;

// A null s answers false, so an absent attribute can be passed straight in. The prefix must not be
// null.
bool startsWith(const char *s, const char *prefix)
{
    return s && std::strncmp(s, prefix, std::strlen(prefix)) == 0;
}

// Keeps an absent attribute apart from an empty one: absent gives nullopt, while an empty text is
// a value that hides the same attribute of an outer level in nearest(). The text is copied, so the
// result does not depend on the XML tree.
std::optional<std::string> optionalAttr(mxml_node_t *e, const char *name)
{
    const char *v = xmlAttr(e, name);
    return v ? std::optional<std::string>(v) : std::nullopt;
}

/* A validation failure: the message, and no result. */
bool invalid(const char *message)
{
    // The message is passed as an argument, not as the format, so a percent sign in it is printed
    // as it stands.
    report2("%s", message);
    return false;
}

/* ---- segment information ---- */

DashUrlType readUrlType(mxml_node_t *e)
{
    // The present flag separates a missing element, which is fine, from one that exists without
    // attributes, which checkUrlType refuses.
    DashUrlType u;
    if (!e)
        return u;
    u.present = true;
    u.sourceURL = optionalAttr(e, "sourceURL");
    u.range = optionalAttr(e, "range");
    return u;
}

// Passes when the element is missing or has at least one of sourceURL and range; fails with
// message when it is there with neither.
bool checkUrlType(const DashUrlType &u, const char *message)
{
    if (u.present && !u.sourceURL && !u.range)
        return invalid(message);
    return true;
}

/* Reads one segment element into info (its attributes replace those of an
 * element read before) and checks what it holds. */
bool readSegmentElement(mxml_node_t *e, int kind, SegmentInfo &info)
{
    // True for SegmentList and SegmentTemplate. A SegmentBase gets no duration and no
    // BitstreamSwitching, and its timeline is not read.
    bool multiple = kind != DASH_SEGMENT_BASE;
    info.kind = kind;
    info.timescale = optionalAttr(e, "timescale");
    info.presentationTimeOffset = optionalAttr(e, "presentationTimeOffset");
    info.duration = multiple ? optionalAttr(e, "duration") : std::nullopt;
    info.indexRange = optionalAttr(e, "indexRange");
    info.indexRangeExact = optionalAttr(e, "indexRangeExact");
    info.initialization = readUrlType(xmlFirstChild(e, "Initialization"));
    info.representationIndex = readUrlType(xmlFirstChild(e, "RepresentationIndex"));
    info.bitstreamSwitching = multiple ? readUrlType(xmlFirstChild(e, "BitstreamSwitching")) : DashUrlType{};
    info.timeline.clear();

    // indexRangeExact only qualifies indexRange, so without that attribute it has nothing to refer
    // to and the MPD is refused.
    if (info.indexRangeExact && !info.indexRange)
        return invalid("Attribute not supposed to be here: indexRangeExact\n");
    if (!checkUrlType(info.initialization, "Empty element: Initialization\n") ||
        !checkUrlType(info.representationIndex, "Empty element: RepresentationIndex\n") ||
        !checkUrlType(info.bitstreamSwitching, "Empty element: BitstreamSwitching\n"))
        return false;
    if (!multiple)
        return true;

    mxml_node_t *timeline = xmlFirstChild(e, "SegmentTimeline");
    for (mxml_node_t *s = xmlFirstChild(timeline, "S"); s; s = xmlNextChild(s, "S")) {
        const char *d = xmlAttr(s, "d");
        if (!d)
            return invalid("Missing mandatory attribute: d\n");
        // A missing t or r is stored as missing, not as 0, so whoever expands the timeline can
        // tell "not given" from an explicit zero.
        info.timeline.push_back({optionalAttr(s, "t"), std::string(d), optionalAttr(s, "r")});
    }
    // The template branch leaves before the SegmentURL loop, so it does not touch segmentUrls;
    // those belong to a SegmentList.
    if (kind == DASH_SEGMENT_TEMPLATE) {
        info.media = optionalAttr(e, "media");
        info.initializationTemplate = optionalAttr(e, "initialization");
        info.startNumber = optionalAttr(e, "startNumber");
        return true;
    }

    info.segmentUrls.clear();
    for (mxml_node_t *u = xmlFirstChild(e, "SegmentURL"); u; u = xmlNextChild(u, "SegmentURL")) {
        DashSegmentUrl s{optionalAttr(u, "media"), optionalAttr(u, "mediaRange"), optionalAttr(u, "index"),
                         optionalAttr(u, "indexRange")};
        // An entry needs media or mediaRange, and one without media also needs index or
        // indexRange. So media alone passes, mediaRange with indexRange passes, and mediaRange
        // alone fails at the second check.
        if (!s.media && !s.mediaRange)
            return invalid("Missing mandatory attribute: mediaRange\n");
        if (!s.index && !s.indexRange && !s.media)
            return invalid("Missing mandatory attribute: indexRange\n");
        info.segmentUrls.push_back(std::move(s));
    }
    return true;
}

/* ---- chunk address ---- */

/* The value of the nearest level that has it. */
const std::optional<std::string> *nearest(const SegmentInfo *const levels[3],
                                          std::optional<std::string> SegmentInfo::*field)
{
    // Callers order the levels Representation, AdaptationSet, Period, so the first hit is the
    // innermost one. A level without segment information is null and skipped. The pointer returned
    // leads into that level's SegmentInfo and is good only as long as it lives.
    for (int i = 0; i < 3; i++)
        if (levels[i] && (levels[i]->*field))
            return &(levels[i]->*field);
    return nullptr;
}

// The fallback applies when no level has the attribute at all. An attribute written as "0" counts
// as found, which is why the callers guard a timescale of 0 themselves.
uint64_t nearestNumber(const SegmentInfo *const levels[3], std::optional<std::string> SegmentInfo::*field,
                       uint64_t fallback)
{
    const std::optional<std::string> *v = nearest(levels, field);
    return v ? manifestUnsigned(v->value().c_str()) : fallback;
}

// Live takes the last entry of the list. VOD steps through it: the remembered chunk number counts
// from 1, so used as an index from 0 it points to the next entry. With 5 entries, a remembered 2
// picks index 2 and chunk 3; a remembered 5 is past the end and starts over at chunk 1.
void chooseSegmentUrl(const std::vector<DashSegmentUrl> &list, const std::string &base, const int *remembered,
                      profile *desc)
{
    if (list.empty()) {
        report3("Segment list without SegmentURL for profile %d\n", desc->profilenr);
        return;
    }
    size_t n = list.size();
    size_t pick = n - 1;
    if (desc->streamtype == StreamType::Vod) {
        // Profile numbers from MAX_PROFILES on have no slot in remembered; they begin at the first
        // entry instead of reading past the array.
        int previous = desc->profilenr >= 0 && desc->profilenr < MAX_PROFILES ? remembered[desc->profilenr] : 0;
        pick = previous >= 0 && static_cast<size_t>(previous) < n ? static_cast<size_t>(previous) : 0;
        desc->chunknr = static_cast<int>(pick + 1);
        report4("Found VOD chunk %d of %d for profile %d\n", desc->chunknr, static_cast<int>(n), desc->profilenr);
    }
    const DashSegmentUrl &u = list[pick];
    setString(&desc->url, dashListSegmentUrl(base, u.media ? u.media->c_str() : nullptr).c_str());
    // Without mediaRange the range is left as the caller initialised it. walkRepresentation starts
    // from an empty profile, so this means the whole segment.
    if (u.mediaRange)
        setText(desc->range, STR_RANGE, u.mediaRange->c_str());
}

/* ---- the MPD walk ---- */

/* What carries from one element of the walk to the next. */
struct Walk {
    Engine *eng;
    channel *ch;
    StreamType streamtype;
    // Kept as a bare pointer to the attribute's text; parseMpd holds the document loaded for the
    // whole walk.
    const char *mediaPresentationDuration;
    std::optional<std::string> baseText;
    std::string period; /* the current Period's id, else its ordinal */
    // Counts on through all Periods and becomes the profilenr of the next Representation.
    int representations = 0;
    bool protection = false;
    // Chunk numbers of the earlier rounds, indexed by profilenr; walkRepresentation fills a slot
    // just before buildDashChunk reads it.
    int remembered[MAX_PROFILES] = {};
    /* times for template segments; timing.period* follow the Period */
    PresentationTiming timing;
    // Gives the last Period its length when it states none itself.
    std::optional<double> presentationDuration;
    // Where a following Period without a start attribute begins; empty when the length of the
    // Period before it is not known.
    std::optional<double> previousPeriodEnd;
};

/* What names a Representation among the channel's profiles. Bitrate and
 * description alone do not: two audio languages of one codec and bitrate
 * share both. A Representation's id is unique within its Period. */
std::string representationIdentity(const Walk &w, mxml_node_t *rep)
{
    // For id "v1" in a Period "p0" this gives the channel's address followed by "#p0/v1". The
    // Representation must have an id, since a null pointer cannot be appended to a string;
    // walkRepresentation checks that first.
    return w.ch->url.value_or("") + "#" + w.period + "/" + xmlAttr(rep, "id");
}

/* The stored profile fetches exactly the announced range: an entry without
 * one is a whole segment, not the range of the entry before it. The rest
 * the profile rounds do not copy: the initialisation segment, the address
 * error, and a template segment's number (0 is a number too). */
void takeDashFields(const SessionIdPatterns &ids, channel *ch, const profile &announced, bool fromTemplate)
{
    // The search needs the announced profile to carry its identity in confurl, and the profile to
    // have been handed to AddProfile before.
    profile *stored = findStoredProfile(ids, ch, &announced);
    if (!stored)
        return;
    // Empty values are copied too. That is what clears a range or an address error left from an
    // earlier round.
    setText(stored->range, STR_RANGE, announced.range);
    stored->initurl = announced.initurl;
    stored->initrange = announced.initrange;
    stored->addresserror = announced.addresserror;
    // When no segment could be chosen, the announced sequence was not set, so the stored one keeps
    // its last value.
    if (fromTemplate && announced.addresserror.empty())
        stored->sequence = announced.sequence;
}

/* ---- template addressing ---- */

/* Template attributes from the nearest level that has each; a timeline is
 * taken whole from the nearest level that lists one. */
TemplateAddressing templateAddressing(const SegmentInfo *const levels[3])
{
    TemplateAddressing a;
    if (const std::optional<std::string> *media = nearest(levels, &SegmentInfo::media))
        a.media = **media;
    a.timescale = nearestNumber(levels, &SegmentInfo::timescale, 1);
    // The timescale is a divisor in buildTemplateChunk, so an explicit 0 is read as 1.
    if (a.timescale == 0)
        a.timescale = 1;
    a.startNumber = nearestNumber(levels, &SegmentInfo::startNumber, 1);
    a.presentationTimeOffset = nearestNumber(levels, &SegmentInfo::presentationTimeOffset, 0);
    a.duration = nearestNumber(levels, &SegmentInfo::duration, 0);
    for (int i = 0; i < 3; i++)
        if (levels[i] && !levels[i]->timeline.empty()) {
            // Points into the level's own SegmentInfo; the levels must outlive the returned
            // addressing.
            a.timeline = &levels[i]->timeline;
            break;
        }
    return a;
}

/* The initialisation segment: a template's initialization attribute, else
 * the nearest Initialization element (sourceURL, range). */
void resolveInitialization(const SegmentInfo *const levels[3], bool fromTemplate, const std::string &base,
                           const TemplateValues &values, profile *desc)
{
    std::optional<std::string> source;
    std::optional<std::string> range;
    // Only a template Representation looks at the initialization attribute, and there it wins over
    // an Initialization element even if the element sits on a nearer level.
    const std::optional<std::string> *attr = fromTemplate ? nearest(levels, &SegmentInfo::initializationTemplate) : nullptr;
    if (attr) {
        source = **attr;
    } else {
        // sourceURL and range are taken from one and the same element. Mixing the URL of one level
        // with the range of another would address the wrong bytes.
        const SegmentInfo *level = nullptr;
        for (int i = 0; i < 3 && !level; i++)
            if (levels[i] && levels[i]->initialization.present)
                level = levels[i];
        // initurl stays empty, which fetchInitialization understands as nothing to fetch.
        if (!level)
            return;
        source = level->initialization.sourceURL;
        range = level->initialization.range;
    }
    // An Initialization element with a range but no sourceURL addresses bytes of the base URL
    // itself.
    std::string address = base;
    if (source) {
        std::string error;
        // Placeholders are expanded in template mode, also in a sourceURL; otherwise the sourceURL
        // is taken literally.
        std::optional<std::string> expanded = fromTemplate ? expandDashTemplate(*source, values, &error) : source;
        if (!expanded) {
            // A failure here is only reported. It does not set addresserror, so the media segment
            // is still fetched.
            report2("Initialization of profile %d: %s\n", desc->profilenr, error.c_str());
            return;
        }
        address = dashSegmentUrl(base, *expanded);
    }
    // Both texts are cut to their limits; the range leaves one place for a terminator, as in a
    // buffer of STR_RANGE.
    desc->initurl = address.substr(0, URL_MAX_LEN);
    desc->initrange = range ? range->substr(0, STR_RANGE - 1) : "";
}

/* Fills url, sequence, chunklength and (static) chunknr of a template
 * Representation, or addresserror with what is missing. */
void buildTemplateChunk(const Walk &w, const SegmentInfo *const levels[3], const std::string &base,
                        const TemplateValues &values, int remembered, profile *desc)
{
    TemplateAddressing addr = templateAddressing(levels);
    std::string error;
    // Choosing the segment and expanding its address share one error text; the second step runs
    // only after the first succeeded, so the text belongs to the step that failed.
    std::optional<TemplateSegment> seg = chooseTemplateSegment(addr, w.timing, remembered, &error);
    std::optional<std::string> media;
    if (seg) {
        // Number and time go into a copy, because the caller uses the same values again for the
        // initialisation segment, which has neither.
        TemplateValues v = values;
        v.number = seg->number;
        v.time = seg->time;
        media = expandDashTemplate(*addr.media, v, &error);
    }
    if (!seg || !media) {
        report2("No segment address for profile %d: %s\n", desc->profilenr, error.c_str());
        // processDashChannel reads this text: a profile that has one gets a content error and no
        // fetch.
        desc->addresserror = "No segment address: " + error;
        return;
    }
    setString(&desc->url, dashSegmentUrl(base, *media).c_str());
    // The number is unsigned and the sequence signed. Without the limit, a number above INT64_MAX
    // would turn negative in the cast.
    desc->sequence = static_cast<int64_t>(std::min<uint64_t>(seg->number, INT64_MAX));
    // The duration is in timescale units: 180180 at a timescale of 90000 is 2.002 seconds.
    // templateAddressing has made sure the divisor is not 0.
    desc->chunklength =
        manifestSeconds(static_cast<double>(seg->duration) / static_cast<double>(addr.timescale));
    desc->chunknr = seg->ordinal;
    if (seg->ordinal)
        report4("Found VOD segment %d for profile %d\n", seg->ordinal, desc->profilenr);
}

/* The last BaseURL (found by lookup) replaces the walk's base text. */
void takeBaseUrl(Walk &w, mxml_node_t *baseUrl)
{
    if (baseUrl)
        w.baseText = xmlFirstWord(baseUrl);
}

/* Segment information of an element found below start; false on a
 * validation failure. info stays kind 0 when there is none. */
bool segmentInfoBelow(mxml_node_t *start, std::optional<SegmentInfo> &info)
{
    info = parseSegmentInfo(xmlFirstBelow(start, "SegmentBase"), xmlFirstBelow(start, "SegmentList"),
                            xmlFirstBelow(start, "SegmentTemplate"));
    return info.has_value();
}

// Turns "no segment element here" (kind 0) into a null level, the form nearest() and the kind
// tests skip. The pointer leads into the caller's optional, which must stay alive while the level
// is in use.
const SegmentInfo *levelOrNone(const std::optional<SegmentInfo> &info)
{
    return info && info->kind != 0 ? &*info : nullptr;
}

// Goes by the start of the type. Something like "application/mp4" is reported as unknown, but the
// Representation is still added as a profile. The mime is not null here, since checkMimeAndCodecs
// has required one.
MediaType mediatypeOf(const char *mime)
{
    if (startsWith(mime, "audio"))
        return MediaType::Audio;
    if (startsWith(mime, "video"))
        return MediaType::Video;
    report2("Unknown mimetype: %s\n", mime);
    return MediaType::Unknown;
}

/* Flags of the AdaptationSet that its Representations share. */
struct AdaptationSet {
    const char *mimeType;
    const char *codecs;
    // Unlike the mimeType pointer, which is the set's own attribute, this also becomes true once a
    // Representation brings its own.
    bool hasMimeType;
    // Also set after the first Representation that passes, so a later one in the same set may
    // leave codecs out; its description then falls back to the mime type.
    bool hasCodecs;
    // Null when the set has no segment information; otherwise it points to a local of
    // walkAdaptationSet that outlives the loop over the Representations.
    const SegmentInfo *info;
};

/* Checks mimeType and codecs of a Representation; false with the message
 * when one is missing. */
bool checkMimeAndCodecs(mxml_node_t *rep, AdaptationSet &set)
{
    const char *mime = xmlAttr(rep, "mimeType");
    const char *codecs = xmlAttr(rep, "codecs");
    if (mime) {
        set.hasMimeType = true;
    } else if (!set.hasMimeType) {
        return invalid("Missing mandatory attribute: mimeType\n");
    }
    if (!codecs && !set.hasCodecs)
        return invalid("Missing mandatory attribute: codecs\n");
    // hasMimeType may be true only because of an earlier sibling, whose type does not apply here.
    // This check makes sure that the Representation itself or its set gives one, so the mime used
    // later is not null.
    if (!mime && !set.mimeType)
        return invalid("Missing mandatory attribute: mimeType\n");
    return true;
}

// Checks one Representation, builds a scratch profile for it and hands that to AddProfile.
// Returning false ends the walk of the whole MPD, but the Representations before it have already
// been added by then.
bool walkRepresentation(Walk &w, mxml_node_t *rep, AdaptationSet &set, const SegmentInfo *periodInfo)
{
    if (!xmlHasAttr(rep, "id"))
        return invalid("Missing mandatory attribute: id\n");
    const char *bandwidth = xmlAttr(rep, "bandwidth");
    if (!bandwidth)
        return invalid("Missing mandatory attribute: bandwidth\n");
    if (!checkMimeAndCodecs(rep, set))
        return false;
    const char *mime = xmlAttr(rep, "mimeType") ? xmlAttr(rep, "mimeType") : set.mimeType;
    const char *codecs = xmlAttr(rep, "codecs") ? xmlAttr(rep, "codecs") : set.codecs;
    // Looked up before the encryption field is set below, so protection met inside this
    // Representation counts for its own profile too.
    if (xmlFirstBelow(rep, "ContentProtection"))
        w.protection = true;
    takeBaseUrl(w, xmlLastBelow(rep, "BaseURL"));
    std::optional<SegmentInfo> info;
    if (!segmentInfoBelow(rep, info))
        return false;

    // Value-initialised, so that range, initurl and addresserror are empty unless a step below
    // fills them; takeDashFields relies on that to clear the stored ones.
    profile d{};
    d.profilenr = w.representations;
    d.bitrate = manifestInt(bandwidth);
    d.streamtype = w.streamtype;
    d.mediatype = mediatypeOf(mime);
    // The scheme of the ContentProtection is not read: its mere presence is recorded as Aes128.
    d.encryption = w.protection ? Encryption::Aes128 : Encryption::Other;
    const char *width = xmlAttr(rep, "width");
    const char *height = xmlAttr(rep, "height");
    char description[DASH_DESCRIPTION_MAX];
    // Gives "1280x720" when both sizes are known, else for example "audio/mp4 mp4a.40.2", else the
    // mime type alone.
    if (width && height)
        std::snprintf(description, sizeof description, "%sx%s", width, height);
    else if (codecs)
        std::snprintf(description, sizeof description, "%s %s", mime, codecs);
    else
        std::snprintf(description, sizeof description, "%s", mime);
    setText(d.description, STR_DESCRIPTION, description);

    const std::string identity = representationIdentity(w, rep);
    // The identity has to be in confurl before rememberedChunkNr looks for the profile.
    // buildDashChunk then overwrites confurl with the channel's address, so it is set a second
    // time before AddProfile.
    setString(&d.confurl, identity.c_str());
    int remembered = rememberedChunkNr(w.eng->sessionIds, w.ch, &d);
    if (d.profilenr < MAX_PROFILES)
        w.remembered[d.profilenr] = remembered;
    const char *baseText = w.baseText ? w.baseText->c_str() : nullptr;
    // Fills the addresses of SegmentBase and SegmentList. A nonzero answer means that no level has
    // segment information: the Representation is left out, yet the walk goes on. The arguments run
    // from Period inwards, the reverse of the levels array.
    if (buildDashChunk(periodInfo, set.info, levelOrNone(info), baseText, w.mediaPresentationDuration,
                       w.remembered, w.ch, &d) == 0) {
        const SegmentInfo *const levels[3] = {levelOrNone(info), set.info, periodInfo};
        int kinds = 0;
        for (const SegmentInfo *level : levels)
            kinds |= level ? level->kind : 0;
        /* a SegmentList anywhere addresses as it always has */
        bool fromTemplate = (kinds & DASH_SEGMENT_TEMPLATE) && !(kinds & DASH_SEGMENT_LIST);
        std::string base = dashBaseUrl(baseText, channelUrl(w.ch));
        TemplateValues values;
        values.representationId = xmlAttr(rep, "id");
        values.bandwidth = manifestUnsigned(bandwidth);
        // Runs after buildDashChunk and replaces what that set from a SegmentBase on another
        // level, when the segment can be addressed.
        if (fromTemplate)
            buildTemplateChunk(w, levels, base, values, remembered, &d);
        resolveInitialization(levels, fromTemplate, base, values, &d);
        setString(&d.confurl, identity.c_str());
        AddProfile(*w.eng, w.ch, &d);
        // Must follow AddProfile, since it completes the stored record that AddProfile creates or
        // updates.
        takeDashFields(w.eng->sessionIds, w.ch, d, fromTemplate);
    }

    for (mxml_node_t *sub = xmlFirstBelow(rep, "SubRepresentation"); sub;
         sub = xmlNextBelow(sub, rep, "SubRepresentation")) {
        if (xmlHasAttr(sub, "level") && !xmlHasAttr(sub, "bandwidth"))
            return invalid("Missing conditionally mandatory attribute: level\n");
        if (xmlFirstBelow(sub, "ContentProtection"))
            w.protection = true;
    }
    set.hasCodecs = true;
    // Also counts a Representation left out for lack of segment information, so the numbers follow
    // the order in the MPD and may have gaps.
    w.representations++;
    return true;
}

bool walkAdaptationSet(Walk &w, mxml_node_t *as, const SegmentInfo *periodInfo)
{
    AdaptationSet set{xmlAttr(as, "mimeType"), xmlAttr(as, "codecs"), false, false, nullptr};
    set.hasMimeType = set.mimeType != nullptr;
    set.hasCodecs = set.codecs != nullptr;
    // Looks at the set's own children; protection inside a Representation is found when that
    // Representation is walked.
    if (xmlFirstChild(as, "ContentProtection"))
        w.protection = true;
    takeBaseUrl(w, xmlLastBelow(as, "BaseURL"));
    /* A template lends its attributes to the set's Representations only
     * from the set itself, not from inside its first Representation. */
    std::optional<SegmentInfo> info = parseSegmentInfo(
        xmlFirstBelow(as, "SegmentBase"), xmlFirstBelow(as, "SegmentList"), xmlFirstChild(as, "SegmentTemplate"));
    if (!info)
        return false;
    set.info = levelOrNone(info);
    for (mxml_node_t *rep = xmlFirstBelow(as, "Representation"); rep; rep = xmlNextBelow(rep, as, "Representation"))
        if (!walkRepresentation(w, rep, set, periodInfo))
            return false;
    return true;
}

// Works out the Period's place in time, then walks its AdaptationSets. Two Periods without start,
// the first lasting PT30S, begin at 0 and 30. If the second has no duration and a third starts at
// PT50S, the second lasts 20 seconds.
bool walkPeriod(Walk &w, mxml_node_t *period, int ordinal)
{
    const char *id = xmlAttr(period, "id");
    // An id is used as it is; without one the position from 1 takes its place in the profiles'
    // identities.
    w.period = id ? id : std::to_string(ordinal);
    /* A Period without start follows the one before it (the first: 0); its
     * length runs to the next Period's start or the presentation's end. */
    std::optional<double> start = parseXsDuration(xmlAttr(period, "start"));
    w.timing.periodStart = start ? *start : w.previousPeriodEnd.value_or(0);
    w.timing.periodDuration = parseXsDuration(xmlAttr(period, "duration"));
    // The Period's own duration comes first, then the start of the next Period, then the end of
    // the presentation. The last is used only for the final Period.
    if (!w.timing.periodDuration) {
        mxml_node_t *next = xmlNextChild(period, "Period");
        std::optional<double> nextStart = parseXsDuration(xmlAttr(next, "start"));
        if (nextStart)
            w.timing.periodDuration = *nextStart - w.timing.periodStart;
        else if (!next && w.presentationDuration)
            w.timing.periodDuration = *w.presentationDuration - w.timing.periodStart;
    }
    // A length of zero or less, as when the next Period starts before this one, counts as unknown.
    // The negated test also catches a value that is not a number.
    if (w.timing.periodDuration && !(*w.timing.periodDuration > 0))
        w.timing.periodDuration.reset();
    // Resetting in the other case matters: otherwise a later Period without start would be placed
    // at the end of a Period further back.
    if (w.timing.periodDuration)
        w.previousPeriodEnd = w.timing.periodStart + *w.timing.periodDuration;
    else
        w.previousPeriodEnd.reset();
    takeBaseUrl(w, xmlLastChild(period, "BaseURL"));
    std::optional<SegmentInfo> info = parseSegmentInfo(
        xmlFirstChild(period, "SegmentBase"), xmlFirstChild(period, "SegmentList"), xmlFirstChild(period, "SegmentTemplate"));
    if (!info)
        return false;
    for (mxml_node_t *as = xmlFirstChild(period, "AdaptationSet"); as; as = xmlNextChild(as, "AdaptationSet"))
        if (!walkAdaptationSet(w, as, levelOrNone(info)))
            return false;
    // Checked after the AdaptationSets, so a faulty Subset fails the MPD although the Period's
    // profiles have been added.
    for (mxml_node_t *s = xmlFirstBelow(period, "Subset"); s; s = xmlNextBelow(s, period, "Subset")) {
        const char *contains = xmlAttr(s, "contains");
        if (!contains)
            return invalid("Missing mandatory attribute: contains\n");
        if (contains[0] == '\0')
            return invalid("Empty subset not allowed\n");
    }
    return true;
}

/* How far the server's clock is ahead of ours, by the first UTCTiming that
 * states the server's time in the MPD itself; 0 without one. */
double serverClockOffset(mxml_node_t *mpd, double now)
{
    // A positive result means the server is ahead: a stated time of 12:00:05 against our 12:00:00
    // gives 5. An entry whose value does not parse is passed over for the next one.
    for (mxml_node_t *t = xmlFirstChild(mpd, "UTCTiming"); t; t = xmlNextChild(t, "UTCTiming")) {
        const char *scheme = xmlAttr(t, "schemeIdUri");
        if (!scheme || std::strcmp(scheme, "urn:mpeg:dash:utc:direct:2014") != 0)
            continue;
        if (std::optional<double> server = parseXsDateTime(xmlAttr(t, "value")))
            return *server - now;
    }
    return 0;
}

/* The MPD's own mandatory and conditionally mandatory attributes. */
bool checkMpdAttributes(mxml_node_t *mpd)
{
    if (!xmlHasAttr(mpd, "profiles"))
        return invalid("Missing mandatory attribute: profiles\n");
    if (!xmlHasAttr(mpd, "minBufferTime"))
        return invalid("Missing mandatory attribute: minBufferTime\n");
    const char *type = xmlAttr(mpd, "type");
    if (type && std::strcmp(type, "dynamic") == 0 && !xmlHasAttr(mpd, "availabilityStartTime"))
        return invalid("Missing conditionally mandatory attribute: availabilityStartTime\n");
    bool hasDuration = xmlHasAttr(mpd, "mediaPresentationDuration");
    // A missing type means static, which must state its duration. Other types may give
    // minimumUpdatePeriod instead.
    if (!type || std::strcmp(type, "static") == 0) {
        if (!hasDuration)
            return invalid("Missing conditionally mandatory attribute: mediaPresentationDuration\n");
    } else if (!hasDuration && !xmlHasAttr(mpd, "minimumUpdatePeriod")) {
        return invalid("Missing conditionally mandatory attribute: minimumUpdatePeriod\n");
    }
    return true;
}

} // namespace

// Reads the elements given, in the order Base, List, Template, into one record; where a level has
// several, kind and the shared attributes are those of the last. nullopt means a validation
// failure, while a result with kind 0 means that no element was given.
std::optional<SegmentInfo> parseSegmentInfo(mxml_node_t *segmentBase, mxml_node_t *segmentList,
                                            mxml_node_t *segmentTemplate)
{
    SegmentInfo info;
    if (segmentBase && !readSegmentElement(segmentBase, DASH_SEGMENT_BASE, info))
        return std::nullopt;
    if (segmentList && !readSegmentElement(segmentList, DASH_SEGMENT_LIST, info))
        return std::nullopt;
    if (segmentTemplate && !readSegmentElement(segmentTemplate, DASH_SEGMENT_TEMPLATE, info))
        return std::nullopt;
    return info;
}

// Fills sequence, chunklength and url for SegmentBase and SegmentList. For a template it only sets
// confurl; buildTemplateChunk does the addressing. Returns 1, with desc unchanged, when no level
// has segment information.
int buildDashChunk(const SegmentInfo *period, const SegmentInfo *adaptationSet, const SegmentInfo *representation,
                   const char *baseUrlText, const char *mediaPresentationDuration, const int *remembered,
                   const channel *ch, profile *desc)
{
    ASSERT(ch != nullptr && desc != nullptr && remembered != nullptr);
    std::string base = dashBaseUrl(baseUrlText, channelUrl(ch));
    const SegmentInfo *const levels[3] = {representation, adaptationSet, period};
    int kinds = 0;
    for (const SegmentInfo *level : levels)
        if (level)
            kinds |= level->kind;
    if (kinds == 0) {
        report2("No segment data found!\n");
        return 1;
    }
    if (kinds & DASH_SEGMENT_BASE)
        report4("Segment Base Type.\n");
    if (kinds & DASH_SEGMENT_LIST)
        report4("Segment List Type.\n");
    if (kinds & DASH_SEGMENT_TEMPLATE)
        report4("Segment Template Type.\n");

    uint64_t timescale = nearestNumber(levels, &SegmentInfo::timescale, 1);
    if (timescale == 0)
        timescale = 1; /* no division by zero */
    uint64_t offset = nearestNumber(levels, &SegmentInfo::presentationTimeOffset, 0);
    report4("Done with Base Info\n");
    uint64_t duration = 0;
    if (kinds & (DASH_SEGMENT_LIST | DASH_SEGMENT_TEMPLATE)) {
        duration = nearestNumber(levels, &SegmentInfo::duration, 0);
        report4("Done with Multiple Base Info\n");
    }
    const std::vector<DashSegmentUrl> *list = nullptr;
    if (kinds & DASH_SEGMENT_LIST) {
        // The list is taken whole from the nearest level that has entries; lists of different
        // levels are not joined.
        for (const SegmentInfo *level : levels)
            if (level && !level->segmentUrls.empty()) {
                list = &level->segmentUrls;
                break;
            }
        report4("Done with List Info\n");
    }
    if (kinds & DASH_SEGMENT_TEMPLATE)
        report4("Done with Template Info\n");

    if (kinds & DASH_SEGMENT_BASE) {
        desc->sequence = static_cast<int64_t>(offset);
        // A SegmentBase is one segment for the entire presentation, so its length is that of the
        // presentation, or 0 when none is stated.
        desc->chunklength = parseIsoDuration(mediaPresentationDuration);
        setString(&desc->url, base.c_str());
    }
    // Comes after the SegmentBase block, so where both kinds occur the list's values replace the
    // earlier ones.
    if (kinds & DASH_SEGMENT_LIST) {
        desc->sequence = static_cast<int64_t>(offset);
        desc->chunklength = manifestSeconds(static_cast<double>(duration) / static_cast<double>(timescale));
        // An empty list to refer to when no level has entries; chooseSegmentUrl reports that case
        // and leaves the url alone.
        static const std::vector<DashSegmentUrl> none;
        chooseSegmentUrl(list ? *list : none, base, remembered, desc);
    }
    setString(&desc->confurl, channelUrl(ch));
    return 0;
}

// Reads the form PT1H2M3.5S, here 3600 + 120 + 3.5 = 3723.5 seconds. A null text or one with a
// date part, such as P1DT2H, gives 0.
float parseIsoDuration(const char *text)
{
    if (!startsWith(text, "PT"))
        return 0;
    const char *s = text + 2;
    char *end;
    double seconds = 0;
    long hours = std::strtol(s, &end, 10);
    // The position moves on only if the unit fits. For PT90S the 90 is read as hours and as
    // minutes, rejected both times, and finally taken as seconds.
    if (end != s && *end == 'H') {
        seconds += static_cast<double>(hours) * 3600;
        s = end + 1;
    }
    long minutes = std::strtol(s, &end, 10);
    if (end != s && *end == 'M') {
        seconds += static_cast<double>(minutes) * 60;
        s = end + 1;
    }
    double secs = std::strtod(s, &end);
    if (end != s && *end == 'S')
        seconds += secs;
    return manifestSeconds(seconds);
}

// Returns 0 when the whole MPD was walked and 1 on the first failure. profileRoundComplete is
// reached only on success, so a round opened by newProfileRound stays incomplete after a failure.
int parseMpd(Engine &eng, const char *path, channel *ch)
{
    ASSERT(path != nullptr && ch != nullptr);
    newProfileRound(ch);
    // Declared before the walk and kept to the end of the function, because the walk holds
    // pointers into the document.
    ManifestXml xml;
    if (!xml.load(path))
        return 1;
    mxml_node_t *mpd = xmlFirstBelow(xml.top(), "MPD");
    if (!mpd) {
        report1("MPD not found!\n");
        return 1;
    }
    if (!checkMpdAttributes(mpd))
        return 1;

    Walk w;
    w.eng = &eng;
    w.ch = ch;
    const char *type = xmlAttr(mpd, "type");
    // A missing type counts as static, hence VOD; a value that does not begin with "static" is
    // treated as live.
    w.streamtype = !type || startsWith(type, "static") ? StreamType::Vod : StreamType::Live;
    w.mediaPresentationDuration = xmlAttr(mpd, "mediaPresentationDuration");
    w.presentationDuration = parseXsDuration(w.mediaPresentationDuration);
    w.timing.live = w.streamtype == StreamType::Live;
    w.timing.availabilityStart = parseXsDateTime(xmlAttr(mpd, "availabilityStartTime"));
    // With a server time stated in the MPD, our own clock cancels out and this is in effect the
    // server's time, so template segments are chosen by the clock that publishes them.
    w.timing.now = eng.wallNow() + serverClockOffset(mpd, eng.wallNow());
    takeBaseUrl(w, xmlLastChild(mpd, "BaseURL"));

    mxml_node_t *period = xmlFirstChild(mpd, "Period");
    if (!period) {
        report2("Missing mandatory element: Period\n");
        return 1;
    }
    for (int ordinal = 1; period; period = xmlNextChild(period, "Period"), ordinal++)
        if (!walkPeriod(w, period, ordinal))
            return 1;
    profileRoundComplete(ch);
    return 0;
}

namespace {

constexpr int INIT_TIMEOUT = 10;
constexpr int INIT_MAX_SIZE = 16 * 1024 * 1024;

/* Keeps the profile's initialisation segment as its work file, fetched
 * again only when its address (or the file's name) changed. A failed
 * transfer leaves no file and its error on the profile. */
void fetchInitialization(Engine &eng, channel *ch, profile *p)
{
    // The file is named after the profile number, so a profile that moves to another number gets
    // another path and, through the key below, a new fetch.
    std::string path = vrl_pathf(PATH_OTT_PR_INIT_FMT, eng.engineNo, ch->id, p->profilenr);
    if (p->initurl.empty()) {
        // Forgetting the key makes sure that the same address is fetched again if it comes back in
        // a later round.
        p->initfetched.clear();
        return;
    }
    std::string key = path + " " + p->initurl + " " + p->initrange;
    if (key == p->initfetched)
        return;
    report3("Fetching initialization: %s\n", p->initurl.c_str());
    FetchResult r = fetch(eng, {.url = p->initurl.c_str(),
                                .timeout = INIT_TIMEOUT,
                                .bodyPath = path.c_str(),
                                .maxSize = INIT_MAX_SIZE,
                                .range = p->initrange.empty() ? nullptr : p->initrange.c_str()});
    keepFetchError(r, p);
    if (!r.ok()) {
        // Removes whatever a broken transfer left, and with the key cleared the next round tries
        // again.
        unlink(path.c_str());
        p->initfetched.clear();
        return;
    }
    // Set only after a good transfer; until then the key cannot match and suppress the fetch.
    p->initfetched = key;
}

} // namespace

// One round of a DASH channel: fetch the MPD, update the profiles from it, fetch one segment per
// profile, then write the documents. If the MPD does not arrive, the round ends early with no
// profile or conformance work.
HandlerResult processDashChannel(Engine &eng, channel *ch)
{
    ASSERT(ch != nullptr);
    std::string manifest = vrl_pathf(PATH_OTT_CH_XML_FMT, eng.engineNo, ch->id);
    if (!startChannelRound(eng, ch, PATH_OTT_CH_XML_FMT, MANIFEST_TIMEOUT, true)) {
        writeStatus(eng, ch, STATUS_IDLE);
        return HandlerResult::Continue;
    }
    // A malformed MPD puts an error on the channel but does not end the round: the profiles the
    // channel holds are still gone through below.
    if (parseMpd(eng, manifest.c_str(), ch) != 0)
        setChannelError(ch, OTT_ERR_CONTENT, DASH_TXT_MALFORMED);
    // Must run before the segment fetches, since it starts the conformance round that
    // finishDashConformanceRound closes. It reads the saved file itself, so it also runs when
    // parseMpd failed.
    observeMpd(eng, ch, manifest.c_str());

    for (int i = 0; i < MAX_PROFILES && ch->profiles[i]; i++) {
        profile *p = ch->profiles[i].get();
        /* The round loop takes the list up and writes the document of the
         * record it leaves in this slot (engine.cpp). */
        if (channelListChanged(eng))
            return HandlerResult::ListReloaded;
        startProfileStep(eng, ch, i);
        report4("parseProfile\n");
        // Without a usable address there is nothing to fetch. The profile gets the content error,
        // its manifest age is still updated, and the next profile follows.
        if (!p->addresserror.empty()) {
            setProfileError(p, OTT_ERR_CONTENT, p->addresserror.c_str());
            setManifestAge(p);
            continue;
        }
        // The initialisation segment is kept only for channels with thumbnails, and is fetched
        // before the media segment it belongs to.
        if (ch->thumb)
            fetchInitialization(eng, ch, p);
        fetchChunk(eng, p, p->url.c_str(), 0, p->chunklength, p->chunklength);
        setManifestAge(p);
    }
    if (ch->thumb)
        writeThumbsDocument(eng, ch);
    // Has to come after the loop, because it judges the answers the segment fetches got.
    finishDashConformanceRound(eng, ch);
    writeStatus(eng, ch, STATUS_IDLE);
    return HandlerResult::Continue;
}

} // namespace livemon
