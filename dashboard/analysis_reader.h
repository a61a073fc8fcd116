/* analysis_reader.h - the analysis documents of a channel, as the status
 * and metrics answers show them.
 *
 * Producers (the thumbnail extractor's content checks, trmeter's transport
 * analysis, livemon's conformance checks) each keep one document per
 * channel beside the status documents: analysis_<id>_<source>.xml. All are
 * read, sources this dashboard does not know included; a document that
 * cannot be read stays with the reason, so a broken producer shows. */
#pragma once

#include "clib/analysis_doc.h"

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace dashboard {

using AnalysisProfile = analysis::Profile;

struct AnalysisDoc {
    std::string source;
    std::time_t updated = 0;
    std::vector<AnalysisProfile> profiles;
    std::string error; /* why the document could not be read, or empty */
};

/* The source of "analysis_<channel>_<source>.xml" when name is one for that
 * channel; sources are lower-case letters, digits and '_' starting with a
 * letter (so channel 3's documents are never taken for channel 31's). */
std::optional<std::string> analysisSource(const char *name, int channel);

/* Every channel's documents in an engine's state directory, by channel id,
 * each channel's by source name. */
std::map<int, std::vector<AnalysisDoc>> readAnalysisDocs(const std::string &dir);

/* The "analysis" member of a channel in the status JSON (with its leading comma). */
void appendAnalysisJson(std::string &out, const std::vector<AnalysisDoc> &docs);

struct Snapshot;
/* Appends the metric families of the known sources (content, transport,
 * conformance) to out. */
void appendAnalysisMetrics(std::string &out, const Snapshot &s);

} // namespace dashboard
