/* status_reader.h - every engine's status documents as one snapshot.
 *
 * Walks the engines' state directories (/var/opt/vrl/ott<N>, under
 * VRL_ROOT), opens each channel's status document ott<id>.xml with the XML
 * library (so under its lock, never half-written) and keeps each field as
 * the document's text with its parsed number. A document that cannot be
 * read stays in the snapshot with the reason, so a reader of the snapshot
 * sees the channel as broken instead of missing. Addresses are kept only
 * in their public form (publicAddress()). */
#pragma once

#include "dashboard/analysis_reader.h"

#include <ctime>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace dashboard {

enum class Kind { Integer, Real, Text, Flag };

struct Field {
    const char *name; /* element name in the status document, also the JSON key */
    Kind kind;
};

/* The children of the root "stream" and of each "profile", in document order. */
std::span<const Field> channelFields();
std::span<const Field> profileFields();

struct Value {
    bool present = false; /* the element exists and its number parsed */
    std::string text;
    double number = 0;    /* Integer, Real; Flag: 1 for "true" */
};

struct ProfileStatus {
    std::vector<Value> values; /* in profileFields() order */
    const Value &get(const char *name) const;
};

struct ChannelStatus {
    int engine = 0;
    int id = 0;
    std::string path;
    bool readable = false;
    std::string error;                /* why the document could not be read */
    std::optional<double> age_seconds; /* since the document was last written */
    std::vector<Value> values;        /* in channelFields() order, when readable */
    std::vector<ProfileStatus> profiles;
    std::string thumbnail;            /* newest thumbnail file of the channel, or empty */
    std::time_t thumbnail_mtime = 0;
    std::vector<AnalysisDoc> analysis; /* the channel's analysis documents, by source */

    const Value &get(const char *name) const;
    /* The longest sequence age among the profiles: how long the channel's
     * manifest has not moved. Absent without profiles. */
    std::optional<double> manifestAge() const;
};

struct EngineStatus {
    int engine = 0;
    std::vector<ChannelStatus> channels; /* by channel id */
};

/* What the history recorder last said of itself. */
struct RecorderState {
    bool recording = false;
    std::time_t updated = 0;
    std::string message;
};

struct Snapshot {
    std::time_t taken = 0;
    std::vector<EngineStatus> engines;    /* by engine number */
    std::optional<RecorderState> recorder; /* absent when no recorder has run */
};

/* Reads every engine's documents; now is the time ages are measured to. */
Snapshot readSnapshot(std::time_t now);

/* The recorder's state file ("recording=", "updated=", "message=" lines). */
std::optional<RecorderState> readRecorderState(const std::string &path);

/* The newest thumbnail file the extractor made for the channel, or empty. */
std::string findThumbnail(int engine, int id);

/* A channel or profile address as it may be shown and exported: scheme,
 * host (with port) and path. User information, query and fragment are
 * dropped, as they carry credentials and tokens that rotate. */
std::string publicAddress(std::string_view url);

/* One document, outside any walk (for tests and tools). */
ChannelStatus readChannel(int engine, int id, const std::string &path, std::time_t now);

} // namespace dashboard
