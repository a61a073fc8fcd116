/* analysis_doc.h - a channel's analysis results, one document per producer.
 *
 * Three programs judge what an engine fetched beyond its status documents:
 * the thumbnail extractor (source "content": pictures and sound), trmeter
 * ("transport": the MPEG-TS packets) and livemon itself ("conformance": the
 * manifests across rounds). Each keeps one document per channel in the
 * engine's state directory, all of one shape, so the dashboard reads them
 * with one reader:
 *
 *   <analysis source="transport" engine="1" channel="3" updated="1765900000">
 *     <profile id="0" sequence="123" updated="1765900000" error="">
 *       <check name="Continuity_count_error" state="alarm" since="1765899990"
 *              value="2" total="17" priority="1">pid 256: expected 5, got 7</check>
 *       <figure name="packets" value="11280"/>
 *     </profile>
 *   </analysis>
 *
 * A check has a stable name, a state (ok/alarm) with the time it last
 * changed, the figure measured last, a count of events since the producer
 * started and the last evidence. A figure is a measured number that is no
 * check. The writer replaces the file whole (temporary file + rename), so a
 * reader never sees half a document and needs no lock. */
#pragma once

#include <ctime>
#include <optional>
#include <string>
#include <vector>

namespace analysis {

struct Check {
    std::string name;
    bool alarm = false;
    std::time_t since = 0;   /* when the state last changed */
    double value = 0;        /* the figure measured last */
    long long total = 0;     /* events counted since the producer started */
    int priority = 0;        /* 0: none written */
    std::string evidence;    /* one line; control bytes are escaped on write */
};

struct Figure {
    std::string name;
    double value = 0;
    std::string unit; /* empty: none written */
};

struct Profile {
    int id = 0;              /* the profile's index in the channel */
    long long sequence = 0;  /* chunk or round the figures come from */
    std::time_t updated = 0;
    std::string error;       /* why nothing could be measured, or empty */
    std::vector<Check> checks;
    std::vector<Figure> figures;

    /* The check of that name, added (ok, since now) when missing. */
    Check &check(const std::string &name, std::time_t now);
    const Check *findCheck(const std::string &name) const;
    bool anyAlarm() const;
};

struct Document {
    std::string source;
    int engine = 0;
    int channel = 0;
    std::time_t updated = 0;
    std::vector<Profile> profiles;

    /* The profile of that id, added when missing. */
    Profile &profile(int id);
    const Profile *findProfile(int id) const;
};

/* Moves a check to alarm or ok; since changes only when the state does. */
void setState(Check &c, bool alarm, std::time_t now);

/* The document's file text. */
std::string toXml(const Document &doc);
/* Writes doc to path through a temporary file beside it. false with the
 * reason in error when it could not. */
bool write(const std::string &path, const Document &doc, std::string *error);
/* Parses a document's text / reads one from path; nullopt with the reason. */
std::optional<Document> parse(const std::string &text, std::string *error);
std::optional<Document> read(const std::string &path, std::string *error);

/* Text safe for a one-line evidence: control bytes as ^X, DEL as ^?. */
std::string oneLine(const std::string &text);

} // namespace analysis
