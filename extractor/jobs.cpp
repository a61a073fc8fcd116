#include "jobs.h"

#include "decode.h"

#include "clib/xmldoc.h"
#include "engine/engine_paths.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <sstream>
#include <unistd.h>
#include <vector>

namespace extractor {

namespace {

/* The texts of the elements at path in an XML file; empty when unreadable. */
std::vector<std::string> elementTexts(const std::string &file, const char *path)
{
    std::vector<std::string> texts;
    if (access(file.c_str(), R_OK) != 0)
        return texts;
    XMLDOC *doc = XMLDOC_New(file.c_str());
    char error[XMLDOC_ERRLEN] = "";
    if (XMLDOC_Open(doc, nullptr, error)) {
        PLIST *list = PLIST_New(10);
        XMLDOC_FindElements(doc, nullptr, path, list);
        for (int i = 0; i < PLIST_Num(list); i++) {
            char text[1024] = "";
            XMLDOC_GetElementText(static_cast<XMLNODE *>(PLIST_Get(list, i)), text, sizeof text);
            texts.emplace_back(text);
        }
        PLIST_Free(list, 0);
    }
    XMLDOC_Free(doc);
    return texts;
}

bool toNumber(const std::string &text, long long *out)
{
    if (text.empty())
        return false;
    char *end = nullptr;
    long long v = std::strtoll(text.c_str(), &end, 10);
    if (*end != '\0')
        return false;
    *out = v;
    return true;
}

bool readFile(const std::string &path, std::string *out)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return false;
    std::ostringstream s;
    s << in.rdbuf();
    *out = s.str();
    return true;
}

/* True when the bytes hold a top-level "moov" box: a whole MP4, no
 * initialisation segment needed. */
bool hasMovieBox(const std::string &d)
{
    size_t off = 0;
    while (d.size() - off >= 8) {
        const unsigned char *p = reinterpret_cast<const unsigned char *>(d.data()) + off;
        uint64_t size = (uint64_t{p[0]} << 24) | (uint64_t{p[1]} << 16) | (uint64_t{p[2]} << 8) | p[3];
        if (d.compare(off + 4, 4, "moov") == 0)
            return true;
        if (size < 8)
            return false;
        if (size > d.size() - off)
            return false;
        off += size;
    }
    return false;
}

std::string fixed(double v, int decimals)
{
    char text[64];
    std::snprintf(text, sizeof text, "%.*f", decimals, v);
    return text;
}

double monotonicSeconds()
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

double rounded(double v, int decimals)
{
    double f = std::pow(10.0, decimals);
    return std::round(v * f) / f;
}

} // namespace

bool readJob(const std::string &path, Job *job)
{
    std::vector<std::string> chunk = elementTexts(path, "/analysis/path");
    if (chunk.empty())
        return false;
    job->chunk = chunk[0];
    std::vector<std::string> type = elementTexts(path, "/analysis/profile_streamtype");
    job->live = type.empty() || type[0] == "Live";
    std::vector<std::string> seq = elementTexts(path, job->live ? "/analysis/profile_sequence" : "/analysis/profile_chunknr");
    job->has_number = !seq.empty() && toNumber(seq[0], &job->number);
    long long id = 0;
    std::vector<std::string> ch = elementTexts(path, "/analysis/channel_id");
    std::vector<std::string> pr = elementTexts(path, "/analysis/profile_id");
    if (!ch.empty() && toNumber(ch[0], &id))
        job->channel = static_cast<int>(id);
    if (!pr.empty() && toNumber(pr[0], &id))
        job->profile = static_cast<int>(id);
    if (job->channel < 0 || job->profile < 0) {
        size_t slash = path.rfind('/');
        std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
        int c = -1, p = -1;
        char tail[16] = "";
        if (std::sscanf(name.c_str(), "ott_ch_%d_%d_analysis.xm%1s", &c, &p, tail) == 3) {
            job->channel = c;
            job->profile = p;
        }
    }
    return true;
}

std::string thumbnailPath(const std::string &chunk)
{
    size_t slash = chunk.rfind('/');
    size_t dot = chunk.rfind('.');
    if (dot == std::string::npos || (slash != std::string::npos && dot < slash))
        return chunk + ".jpg";
    return chunk.substr(0, dot) + ".jpg";
}

Extractor::Extractor(int engine, Settings settings, FILE *out) : engine_(engine), s_(std::move(settings)), out_(out) {}

int Extractor::pass()
{
    int taken = 0;
    std::string index = vrl_pathf(PATH_OTT_THUMBS_INDEX_FMT, engine_);
    for (const std::string &thumbs : elementTexts(index, "/channels/path"))
        for (const std::string &job : elementTexts(thumbs, "/thumbs/path"))
            if (access(job.c_str(), F_OK) == 0) {
                takeJob(job);
                taken++;
            }
    return taken;
}

std::string Extractor::initSegment(const Job &job, bool *missing)
{
    std::string init;
    *missing = !readFile(vrl_pathf(PATH_OTT_PR_INIT_FMT, engine_, job.channel, job.profile), &init) || init.empty();
    return init;
}

void Extractor::takeJob(const std::string &jobPath)
{
    Job job;
    bool readable = readJob(jobPath, &job);
    std::string where = (job.live ? "seq " : "vod ") + (job.has_number ? std::to_string(job.number) : std::string("?"));
    std::string jpeg, error;
    bool ok = false;
    if (!readable) {
        error = "unreadable job";
    } else {
        jpeg = thumbnailPath(job.chunk);
        ChunkInput in;
        in.kind = containerOf(job.chunk);
        bool measured = false;
        ChunkResult result;
        if (!readFile(job.chunk, &in.data)) {
            error = "chunk missing";
        } else {
            bool noInit = false;
            SmoothLevel smooth;
            bool isSmooth = false;
            if (in.kind == Container::Mp4 && !in.data.empty() && !hasMovieBox(in.data)) {
                in.init = initSegment(job, &noInit);
                /* Smooth Streaming has no initialisation segment: the
                 * manifest's CodecPrivateData configures the decoder. */
                std::string manifest;
                if (noInit && readFile(vrl_pathf(PATH_OTT_CH_XML_FMT, engine_, job.channel), &manifest) &&
                    manifest.find("<SmoothStreamingMedia") != std::string::npos) {
                    std::string why;
                    isSmooth = smoothLevel(manifest, job.profile, &smooth, &why);
                    noInit = false;
                    if (!isSmooth)
                        error = why;
                }
            }
            if (noInit) {
                error = "no initialisation segment";
            } else if (!error.empty()) {
                /* no decoder configuration */
            } else {
                ProfileState &ps = profiles_[{job.channel, job.profile}];
                if (!ps.content)
                    ps.content = std::make_unique<ProfileContent>(s_);
                /* Runs continue over the next chunk; a chunk seen again adds
                 * nothing, a step back means the stream started anew. */
                bool repeat = ps.seen && job.has_number && ps.live == job.live && job.number == ps.last;
                bool restart = !ps.seen || !job.has_number || ps.live != job.live || job.number < ps.last;
                /* Skipped chunks are credited with at most the time that
                 * passed beside the last chunk's own length: a format whose
                 * numbers step by more than one (HDS fragment times) gets no
                 * more than the wall clock allows. */
                double now = monotonicSeconds();
                double gap = 0;
                if (!restart && !repeat && job.number > ps.last + 1) {
                    double last = ps.content->lastChunkSeconds();
                    double missed = static_cast<double>(job.number - ps.last - 1) * last;
                    gap = std::max(0.0, std::min(missed, now - ps.taken_at - last));
                }
                ProfileContent scratch(s_);
                ProfileContent &content = repeat ? scratch : *ps.content;
                content.beginChunk(gap, restart);
                Decoded d = isSmooth ? decodeSmoothFragment(smooth, in.data, content, jpeg, s_.thumb_width)
                                     : decodeChunk(in, content, jpeg, s_.thumb_width);
                result = content.finishChunk();
                ok = d.thumbnail;
                error = d.error;
                measured = !repeat && (result.has_video || result.has_audio);
                if (!repeat) {
                    ps.seen = true;
                    ps.live = job.live;
                    ps.last = job.number;
                    ps.taken_at = now;
                }
            }
        }
        if (job.channel >= 0 && job.profile >= 0)
            record(job, measured ? &result : nullptr, error, jpeg, measured);
    }
    std::fprintf(out_, "job %s: %s %s -> %s %s%s\n", jobPath.c_str(), where.c_str(), job.chunk.empty() ? "?" : job.chunk.c_str(),
                 jpeg.c_str(), ok ? "ok" : "failed", ok || error.empty() ? "" : (" (" + error + ")").c_str());
    std::fflush(out_);
    unlink(jobPath.c_str());
}

void Extractor::record(const Job &job, const ChunkResult *r, const std::string &error, const std::string &jpeg,
                       bool measured)
{
    (void)jpeg;
    std::time_t now = std::time(nullptr);
    analysis::Document &doc = docs_[job.channel];
    doc.source = "content";
    doc.engine = engine_;
    doc.channel = job.channel;
    doc.updated = now;
    analysis::Profile &p = doc.profile(job.profile);
    p.sequence = job.number;
    p.updated = now;
    p.error = analysis::oneLine(error);
    if (measured && r) {
        struct Verdict {
            const char *name;
            bool applies, alarm;
            double value;
            const std::set<int> *except;
            std::string evidence;
        };
        const std::vector<Verdict> verdicts = {
            {"black", r->has_video, r->black, rounded(r->black_share, 3), &s_.except_black,
             r->black_seconds >= 0.1 ? "black for " + fixed(r->black_seconds, 1) + " s" : ""},
            {"frozen", r->has_video, r->frozen, rounded(r->frozen_seconds, 2), &s_.except_frozen,
             r->frozen_seconds >= 0.1 ? "unchanged for " + fixed(r->frozen_seconds, 1) + " s" : ""},
            {"silent", r->has_audio, r->silent, rounded(r->silent_seconds, 2), &s_.except_silent,
             r->silent_seconds >= 0.1 ? "below " + fixed(s_.silence_db, 0) + " dBFS for " + fixed(r->silent_seconds, 1) + " s" : ""},
            {"loudness", r->has_audio && r->have_loudness, r->loudness, rounded(r->short_term, 1), &s_.except_loudness,
             r->loud_seconds >= 0.1 ? "short-term " + fixed(r->short_term, 1) + " LUFS, outside " + fixed(s_.loudness_target, 0) +
                                       " +/- " + fixed(s_.loudness_tolerance, 0) + " LU for " + fixed(r->loud_seconds, 1) + " s"
                                 : ""},
        };
        for (const Verdict &v : verdicts) {
            if (!v.applies)
                continue;
            analysis::Check &c = p.check(v.name, now);
            bool intended = v.except->count(job.channel) > 0;
            bool alarm = v.alarm && !intended;
            if (alarm && !c.alarm)
                c.total++;
            analysis::setState(c, alarm, now);
            c.value = v.value;
            c.evidence = intended && v.alarm ? "intended on this channel: " + v.evidence : v.evidence;
        }
        std::vector<analysis::Figure> figures = {
            {"pictures", static_cast<double>(r->pictures), ""},
            {"video_seconds", rounded(r->video_seconds, 3), "s"},
        };
        if (r->has_video) {
            figures.push_back({"black_seconds", rounded(r->black_seconds, 2), "s"});
        }
        if (r->has_audio) {
            figures.push_back({"audio_seconds", rounded(r->audio_seconds, 3), "s"});
            figures.push_back({"loud_seconds", rounded(r->loud_seconds, 2), "s"});
        }
        if (r->have_loudness) {
            figures.push_back({"loudness_momentary", rounded(r->momentary, 1), "LUFS"});
            figures.push_back({"loudness_short_term", rounded(r->short_term, 1), "LUFS"});
            figures.push_back({"loudness_integrated", rounded(r->integrated, 1), "LUFS"});
        }
        p.figures = figures;
    }
    std::string why;
    std::string path = vrl_pathf(PATH_OTT_ANALYSIS_FMT, engine_, job.channel, "content");
    if (!analysis::write(path, doc, &why))
        std::fprintf(stderr, "extractor: %s\n", why.c_str());
}

} // namespace extractor
