#include "content.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

extern "C" {
#include <libavfilter/buffersink.h>
#include <libavfilter/buffersrc.h>
#include <libavfilter/avfilter.h>
#include <libavutil/channel_layout.h>
#include <libavutil/dict.h>
#include <libavutil/frame.h>
#include <libavutil/samplefmt.h>
}

namespace extractor {

namespace {

/* Below this the R128 measurement gates sound out: it is silence, not a
 * loudness fault. */
constexpr double ABSOLUTE_GATE_LUFS = -70.0;

double dbToLinear(double db) { return std::pow(10.0, db / 20.0); }

bool metaNumber(const AVFrame *f, const char *key, double *out)
{
    const AVDictionaryEntry *e = av_dict_get(f->metadata, key, nullptr, 0);
    if (!e)
        return false;
    char *end = nullptr;
    double v = std::strtod(e->value, &end);
    if (end == e->value || !std::isfinite(v))
        return false;
    *out = v;
    return true;
}

} // namespace

double blackShare(const LumaPlane &p, double black_pixel)
{
    if (!p.data || p.width <= 0 || p.height <= 0)
        return 0;
    double th = p.full_range ? black_pixel * 255.0 : 16.0 + black_pixel * (235.0 - 16.0);
    const unsigned limit = static_cast<unsigned>(th);
    long long black = 0;
    for (int y = 0; y < p.height; y++) {
        const uint8_t *row = p.data + static_cast<ptrdiff_t>(y) * p.stride;
        unsigned n = 0;
        for (int x = 0; x < p.width; x++)
            n += row[x] <= limit;
        black += n;
    }
    return static_cast<double>(black) / (static_cast<double>(p.width) * p.height);
}

double meanFrameDifference(const LumaPlane &a, const LumaPlane &b)
{
    if (!a.data || !b.data || a.width != b.width || a.height != b.height || a.width <= 0 || a.height <= 0)
        return 1.0;
    unsigned long long sum = 0;
    for (int y = 0; y < a.height; y++) {
        const uint8_t *ra = a.data + static_cast<ptrdiff_t>(y) * a.stride;
        const uint8_t *rb = b.data + static_cast<ptrdiff_t>(y) * b.stride;
        unsigned row = 0;
        for (int x = 0; x < a.width; x++)
            row += static_cast<unsigned>(std::abs(ra[x] - rb[x]));
        sum += row;
    }
    return static_cast<double>(sum) / (static_cast<double>(a.width) * a.height * 255.0);
}

/* abuffer -> ebur128 (metadata per 100 ms) -> sink, kept for the profile's
 * life so the short-term and integrated windows span chunks. */
struct ProfileContent::Graph {
    AVFilterGraph *graph = nullptr;
    AVFilterContext *src = nullptr, *sink = nullptr;
    int rate = 0, format = -1;
    AVChannelLayout layout{};
    long long next_pts = 0;

    ~Graph()
    {
        avfilter_graph_free(&graph);
        av_channel_layout_uninit(&layout);
    }
    bool matches(const AVFrame *f) const
    {
        return f->sample_rate == rate && f->format == format && av_channel_layout_compare(&f->ch_layout, &layout) == 0;
    }
    bool build(const AVFrame *f)
    {
        rate = f->sample_rate;
        format = f->format;
        if (av_channel_layout_copy(&layout, &f->ch_layout) < 0)
            return false;
        AVChannelLayout described{};
        if (layout.order == AV_CHANNEL_ORDER_UNSPEC)
            av_channel_layout_default(&described, layout.nb_channels);
        else
            av_channel_layout_copy(&described, &layout);
        char layoutText[128] = "";
        av_channel_layout_describe(&described, layoutText, sizeof layoutText);
        av_channel_layout_uninit(&described);
        const char *fmt = av_get_sample_fmt_name(static_cast<AVSampleFormat>(format));
        if (!fmt || rate <= 0)
            return false;
        char args[256];
        std::snprintf(args, sizeof args, "time_base=1/%d:sample_rate=%d:sample_fmt=%s:channel_layout=%s", rate, rate, fmt,
                      layoutText);
        graph = avfilter_graph_alloc();
        AVFilterContext *r128 = nullptr;
        if (!graph || avfilter_graph_create_filter(&src, avfilter_get_by_name("abuffer"), "in", args, nullptr, graph) < 0 ||
            avfilter_graph_create_filter(&r128, avfilter_get_by_name("ebur128"), "r128", "metadata=1", nullptr, graph) < 0 ||
            avfilter_graph_create_filter(&sink, avfilter_get_by_name("abuffersink"), "out", nullptr, nullptr, graph) < 0 ||
            avfilter_link(src, 0, r128, 0) < 0 || avfilter_link(r128, 0, sink, 0) < 0 ||
            avfilter_graph_config(graph, nullptr) < 0)
            return false;
        return true;
    }
};

void ProfileContent::Run::step(bool on, double dt)
{
    if (!on) {
        seconds = 0;
        credit = 0;
        return;
    }
    seconds += credit + dt;
    credit = 0;
    longest = std::max(longest, seconds);
}

void ProfileContent::Run::startChunk(double gap)
{
    longest = 0;
    credit = seconds > 0 ? gap : 0;
}

ProfileContent::ProfileContent(const Settings &s) : s_(s) {}
ProfileContent::~ProfileContent() = default;

void ProfileContent::beginChunk(double gap_seconds, bool restart)
{
    if (restart) {
        black_ = frozen_ = silent_ = loud_ = Run{};
        prev_.clear();
        prev_w_ = prev_h_ = 0;
    }
    double gap = gap_seconds > 0 ? gap_seconds : 0;
    for (Run *r : {&black_, &frozen_, &silent_, &loud_})
        r->startChunk(gap);
    cur_ = ChunkResult{};
    black_sum_ = 0;
}

void ProfileContent::picture(const LumaPlane &luma, double seconds)
{
    double share = blackShare(luma, s_.black_pixel);
    black_sum_ += share;
    const bool black = share >= s_.black_share;
    black_.step(black, seconds);

    /* A black picture does not change either: it is reported as black only. */
    bool same = false;
    if (!black && luma.width == prev_w_ && luma.height == prev_h_ && !prev_.empty()) {
        LumaPlane prev{prev_.data(), prev_w_, prev_w_, prev_h_, luma.full_range};
        same = meanFrameDifference(luma, prev) <= dbToLinear(s_.frozen_noise_db);
    }
    frozen_.step(same, seconds);
    prev_w_ = luma.width;
    prev_h_ = luma.height;
    prev_.resize(static_cast<size_t>(luma.width) * luma.height);
    for (int y = 0; y < luma.height; y++)
        std::memcpy(prev_.data() + static_cast<size_t>(y) * luma.width, luma.data + static_cast<ptrdiff_t>(y) * luma.stride,
                    luma.width);

    cur_.has_video = true;
    cur_.pictures++;
    cur_.video_seconds += seconds;
}

bool ProfileContent::audio(const AVFrame *frame)
{
    if (!frame || frame->sample_rate <= 0 || frame->nb_samples <= 0 || frame->ch_layout.nb_channels <= 0)
        return false;
    cur_.has_audio = true;
    cur_.audio_seconds += static_cast<double>(frame->nb_samples) / frame->sample_rate;
    return feedLoudness(frame);
}

bool ProfileContent::feedLoudness(const AVFrame *frame)
{
    if (graph_ && !graph_->matches(frame))
        graph_.reset(); /* a new sound format starts the windows afresh */
    if (!graph_) {
        graph_ = std::make_unique<Graph>();
        if (!graph_->build(frame)) {
            graph_.reset();
            return false;
        }
    }
    AVFrame *in = av_frame_clone(frame);
    if (!in)
        return false;
    /* Our own clock: chunks from different sources need not continue each
     * other's timestamps. */
    in->pts = graph_->next_pts;
    graph_->next_pts += frame->nb_samples;
    if (av_buffersrc_add_frame_flags(graph_->src, in, AV_BUFFERSRC_FLAG_KEEP_REF) < 0) {
        av_frame_free(&in);
        graph_.reset();
        return false;
    }
    av_frame_free(&in);
    AVFrame *out = av_frame_alloc();
    while (out && av_buffersink_get_frame(graph_->sink, out) >= 0) {
        silentSamples(out);
        double st = 0, m = 0, i = 0;
        if (metaNumber(out, "lavfi.r128.S", &st)) {
            cur_.have_loudness = true;
            cur_.short_term = st;
            if (metaNumber(out, "lavfi.r128.M", &m))
                cur_.momentary = m;
            if (metaNumber(out, "lavfi.r128.I", &i))
                cur_.integrated = i;
            bool outside = st > ABSOLUTE_GATE_LUFS && std::fabs(st - s_.loudness_target) > s_.loudness_tolerance;
            loud_.step(outside, static_cast<double>(out->nb_samples) / out->sample_rate);
        }
        av_frame_unref(out);
    }
    av_frame_free(&out);
    return true;
}

/* The loudness filter hands on packed doubles; silence is judged on them. */
void ProfileContent::silentSamples(const AVFrame *f)
{
    if (f->format != AV_SAMPLE_FMT_DBL || f->sample_rate <= 0)
        return;
    const double limit = dbToLinear(s_.silence_db);
    const int channels = f->ch_layout.nb_channels;
    const double *p = reinterpret_cast<const double *>(f->data[0]);
    const double dt = 1.0 / f->sample_rate;
    /* Runs of like samples are stepped at once. */
    int i = 0;
    while (i < f->nb_samples) {
        auto quiet = [&](int k) {
            for (int c = 0; c < channels; c++)
                if (std::fabs(p[static_cast<size_t>(k) * channels + c]) >= limit)
                    return false;
            return true;
        };
        bool q = quiet(i);
        int j = i + 1;
        while (j < f->nb_samples && quiet(j) == q)
            j++;
        silent_.step(q, (j - i) * dt);
        i = j;
    }
}

ChunkResult ProfileContent::finishChunk()
{
    ChunkResult r = cur_;
    if (r.pictures > 0)
        r.black_share = black_sum_ / r.pictures;
    r.black_seconds = black_.longest;
    r.frozen_seconds = frozen_.longest;
    r.silent_seconds = silent_.longest;
    r.loud_seconds = loud_.longest;
    auto reached = [](double run, double limit) { return run > 0 && run >= limit; };
    r.black = reached(r.black_seconds, s_.black_seconds);
    r.frozen = reached(r.frozen_seconds, s_.frozen_seconds);
    r.silent = reached(r.silent_seconds, s_.silent_seconds);
    r.loudness = reached(r.loud_seconds, s_.loudness_seconds);
    last_chunk_seconds_ = std::max(r.video_seconds, r.audio_seconds);
    return r;
}

} // namespace extractor
