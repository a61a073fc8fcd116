/* jobs.h - the engine's hand-off, taken job by job.
 *
 * The thumbs index lists one thumbs document per channel, each lists the
 * job file of each profile whose chunks are handed on. For every job that
 * exists the chunk it names is decoded: its first picture becomes a JPEG
 * beside it (the chunk's extension replaced by ".jpg"), its pictures and
 * sound go through the profile's content checks, and the channel's content
 * analysis document is rewritten. Then the job is deleted, which lets the
 * engine hand over the next chunk, whatever became of this one. One line
 * per job on standard output:
 *
 *     job <job path>: seq <sequence> <chunk path> -> <thumbnail path> ok|failed[ (<why>)]
 *
 * (the sequence is the live chunk's, or "vod <n>" with the VOD chunk number). */
#pragma once

#include "clib/analysis_doc.h"
#include "content.h"
#include "settings.h"

#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <utility>

namespace extractor {

/* What a job document says. */
struct Job {
    int channel = -1, profile = -1;
    bool live = true;
    bool has_number = false;
    long long number = 0;  /* live sequence or VOD chunk number */
    std::string chunk;
};

/* Reads a job; ids missing from the document come from its file name
 * (ott_ch_<channel>_<profile>_analysis.xml). false when unreadable. */
bool readJob(const std::string &path, Job *job);

/* The thumbnail's name for a chunk: its extension replaced by ".jpg". */
std::string thumbnailPath(const std::string &chunk);

class Extractor {
public:
    Extractor(int engine, Settings settings, FILE *out);

    /* One pass over every job the engine has handed over; the number taken. */
    int pass();
    /* Takes one job file (it is deleted afterwards). */
    void takeJob(const std::string &jobPath);

private:
    struct ProfileState {
        std::unique_ptr<ProfileContent> content;
        bool seen = false;
        bool live = true;
        long long last = 0;
        double taken_at = 0; /* monotonic seconds when its last chunk was taken */
    };
    std::string initSegment(const Job &job, bool *missing);
    void record(const Job &job, const struct ChunkResult *r, const std::string &error, const std::string &jpeg,
                bool measured);

    int engine_;
    Settings s_;
    FILE *out_;
    std::map<std::pair<int, int>, ProfileState> profiles_;
    std::map<int, analysis::Document> docs_;
};

} // namespace extractor
