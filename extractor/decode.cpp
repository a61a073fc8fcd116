#include "decode.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <memory>
#include <unistd.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavformat/avio.h>
#include <libavutil/imgutils.h>
#include <libavutil/pixdesc.h>
#include <libswscale/swscale.h>
}

namespace extractor {

namespace {

constexpr int IO_BUFFER = 32768;
constexpr double DEFAULT_PICTURE_SECONDS = 0.04;

struct FormatCloser {
    void operator()(AVFormatContext *c) const { avformat_close_input(&c); }
};
struct CodecCloser {
    void operator()(AVCodecContext *c) const { avcodec_free_context(&c); }
};
struct FrameFree {
    void operator()(AVFrame *f) const { av_frame_free(&f); }
};
struct PacketFree {
    void operator()(AVPacket *p) const { av_packet_free(&p); }
};
struct SwsFree {
    void operator()(SwsContext *s) const { sws_freeContext(s); }
};
struct IoFree {
    void operator()(AVIOContext *io) const
    {
        if (io)
            av_freep(&io->buffer);
        avio_context_free(&io);
    }
};
using FramePtr = std::unique_ptr<AVFrame, FrameFree>;
using CodecPtr = std::unique_ptr<AVCodecContext, CodecCloser>;

/* The initialisation segment and the chunk read as one file. */
struct Memory {
    const std::string *parts[2];
    int64_t pos = 0;
    int64_t size() const { return static_cast<int64_t>(parts[0]->size() + parts[1]->size()); }
};

int readMemory(void *opaque, uint8_t *buf, int want)
{
    Memory *m = static_cast<Memory *>(opaque);
    int got = 0;
    while (got < want && m->pos < m->size()) {
        int64_t first = static_cast<int64_t>(m->parts[0]->size());
        const std::string &part = m->pos < first ? *m->parts[0] : *m->parts[1];
        int64_t at = m->pos < first ? m->pos : m->pos - first;
        int n = static_cast<int>(std::min<int64_t>(want - got, static_cast<int64_t>(part.size()) - at));
        std::memcpy(buf + got, part.data() + at, n);
        got += n;
        m->pos += n;
    }
    return got > 0 ? got : AVERROR_EOF;
}

int64_t seekMemory(void *opaque, int64_t offset, int whence)
{
    Memory *m = static_cast<Memory *>(opaque);
    int64_t base = 0;
    switch (whence & ~AVSEEK_FORCE) {
    case AVSEEK_SIZE:
        return m->size();
    case SEEK_SET:
        break;
    case SEEK_CUR:
        base = m->pos;
        break;
    case SEEK_END:
        base = m->size();
        break;
    default:
        return AVERROR(EINVAL);
    }
    int64_t to = base + offset;
    if (to < 0 || to > m->size())
        return AVERROR(EINVAL);
    m->pos = to;
    return to;
}

std::string avError(int code)
{
    char text[AV_ERROR_MAX_STRING_SIZE] = "";
    av_strerror(code, text, sizeof text);
    return text;
}

const char *demuxerName(Container kind)
{
    switch (kind) {
    case Container::Ts:
        return "mpegts";
    case Container::Flv:
        return "flv";
    case Container::Mp4:
        return "mov";
    }
    return "mov";
}

CodecPtr openDecoder(const AVStream *st, std::string *error)
{
    const AVCodec *codec = avcodec_find_decoder(st->codecpar->codec_id);
    if (!codec) {
        *error = std::string("no decoder for codec ") + avcodec_get_name(st->codecpar->codec_id);
        return nullptr;
    }
    CodecPtr c(avcodec_alloc_context3(codec));
    if (!c || avcodec_parameters_to_context(c.get(), st->codecpar) < 0) {
        *error = "cannot set up the decoder";
        return nullptr;
    }
    c->thread_count = 1; /* one channel per core: threads only add overhead */
    c->pkt_timebase = st->time_base;
    int rc = avcodec_open2(c.get(), codec, nullptr);
    if (rc < 0) {
        *error = std::string("cannot open decoder ") + codec->name + ": " + avError(rc);
        return nullptr;
    }
    return c;
}

bool isPlanarLuma(const AVFrame *f)
{
    const AVPixFmtDescriptor *d = av_pix_fmt_desc_get(static_cast<AVPixelFormat>(f->format));
    return d && !(d->flags & (AV_PIX_FMT_FLAG_RGB | AV_PIX_FMT_FLAG_PAL)) && d->nb_components >= 1 &&
           d->comp[0].plane == 0 && d->comp[0].depth == 8 && d->comp[0].step == 1 && d->comp[0].shift == 0;
}

bool isFullRange(const AVFrame *f)
{
    switch (f->format) {
    case AV_PIX_FMT_YUVJ420P:
    case AV_PIX_FMT_YUVJ422P:
    case AV_PIX_FMT_YUVJ444P:
    case AV_PIX_FMT_GRAY8:
        return true;
    default:
        return f->color_range == AVCOL_RANGE_JPEG;
    }
}

struct VideoSide {
    CodecPtr codec;
    double picture_seconds = DEFAULT_PICTURE_SECONDS;
    std::unique_ptr<SwsContext, SwsFree> gray;
    std::vector<uint8_t> gray_buf;
    bool thumb_done = false;
    int decoded = 0;
};

void onPicture(VideoSide &v, const AVFrame *f, ProfileContent &content, const std::string &jpeg, int width, Decoded &out)
{
    v.decoded++;
    out.width = f->width;
    out.height = f->height;
    if (!v.thumb_done && !jpeg.empty()) {
        v.thumb_done = true;
        std::string why;
        out.thumbnail = writeJpeg(jpeg, f, width, &why);
        if (!out.thumbnail && out.error.empty())
            out.error = "thumbnail: " + why;
    }
    LumaPlane luma;
    if (isPlanarLuma(f)) {
        luma = {f->data[0], f->linesize[0], f->width, f->height, isFullRange(f)};
    } else {
        v.gray.reset(sws_getCachedContext(v.gray.release(), f->width, f->height, static_cast<AVPixelFormat>(f->format),
                                          f->width, f->height, AV_PIX_FMT_GRAY8, SWS_POINT, nullptr, nullptr, nullptr));
        if (!v.gray)
            return;
        v.gray_buf.resize(static_cast<size_t>(f->width) * f->height);
        uint8_t *dst[1] = {v.gray_buf.data()};
        int stride[1] = {f->width};
        sws_scale(v.gray.get(), f->data, f->linesize, 0, f->height, dst, stride);
        luma = {v.gray_buf.data(), f->width, f->width, f->height, true};
    }
    content.picture(luma, v.picture_seconds);
}

} // namespace

bool writeJpeg(const std::string &path, const AVFrame *f, int width, std::string *error)
{
    if (f->width <= 0 || f->height <= 0) {
        *error = "picture without size";
        return false;
    }
    int w = std::max(2, width & ~1);
    int h = std::max(2, static_cast<int>(static_cast<int64_t>(w) * f->height / f->width) & ~1);
    std::unique_ptr<SwsContext, SwsFree> sws(sws_getContext(f->width, f->height, static_cast<AVPixelFormat>(f->format), w,
                                                            h, AV_PIX_FMT_YUVJ420P, SWS_BICUBIC, nullptr, nullptr, nullptr));
    FramePtr small(av_frame_alloc());
    if (!sws || !small) {
        *error = "cannot scale the picture";
        return false;
    }
    small->format = AV_PIX_FMT_YUVJ420P;
    small->width = w;
    small->height = h;
    if (av_frame_get_buffer(small.get(), 0) < 0) {
        *error = "out of memory";
        return false;
    }
    sws_scale(sws.get(), f->data, f->linesize, 0, f->height, small->data, small->linesize);

    const AVCodec *mjpeg = avcodec_find_encoder(AV_CODEC_ID_MJPEG);
    CodecPtr enc(mjpeg ? avcodec_alloc_context3(mjpeg) : nullptr);
    if (!enc) {
        *error = "no JPEG encoder";
        return false;
    }
    enc->width = w;
    enc->height = h;
    enc->pix_fmt = AV_PIX_FMT_YUVJ420P;
    enc->color_range = AVCOL_RANGE_JPEG;
    enc->time_base = AVRational{1, 25};
    enc->flags |= AV_CODEC_FLAG_QSCALE;
    enc->global_quality = FF_QP2LAMBDA * 3;
    small->quality = enc->global_quality;
    small->pts = 0;
    AVPacket *pkt = av_packet_alloc();
    std::unique_ptr<AVPacket, PacketFree> holder(pkt);
    if (!pkt || avcodec_open2(enc.get(), mjpeg, nullptr) < 0 || avcodec_send_frame(enc.get(), small.get()) < 0 ||
        avcodec_receive_packet(enc.get(), pkt) < 0) {
        *error = "JPEG encoding failed";
        return false;
    }
    std::string tmp = path + ".tmp";
    FILE *out = std::fopen(tmp.c_str(), "wb");
    if (!out) {
        *error = "cannot write " + tmp;
        return false;
    }
    bool ok = std::fwrite(pkt->data, 1, pkt->size, out) == static_cast<size_t>(pkt->size);
    ok = std::fclose(out) == 0 && ok;
    if (!ok || std::rename(tmp.c_str(), path.c_str()) != 0) {
        unlink(tmp.c_str());
        *error = "cannot write " + path;
        return false;
    }
    return true;
}

Decoded decodeChunk(const ChunkInput &input, ProfileContent &content, const std::string &jpeg, int thumb_width)
{
    Decoded out;
    out.error = checkContainer(input.kind, reinterpret_cast<const uint8_t *>(input.data.data()), input.data.size());
    if (out.error == "empty chunk" || out.error.rfind("garbage", 0) == 0)
        return out;
    std::string framing = out.error; /* a cut-off chunk is still decoded as far as it goes */
    out.error.clear();

    Memory mem{{&input.init, &input.data}};
    uint8_t *buffer = static_cast<uint8_t *>(av_malloc(IO_BUFFER));
    std::unique_ptr<AVIOContext, IoFree> io(
        buffer ? avio_alloc_context(buffer, IO_BUFFER, 0, &mem, readMemory, nullptr, seekMemory) : nullptr);
    if (!io) {
        av_free(buffer);
        out.error = "out of memory";
        return out;
    }
    AVFormatContext *raw = avformat_alloc_context();
    if (!raw) {
        out.error = "out of memory";
        return out;
    }
    raw->pb = io.get();
    raw->flags |= AVFMT_FLAG_CUSTOM_IO;
    int rc = avformat_open_input(&raw, nullptr, av_find_input_format(demuxerName(input.kind)), nullptr);
    if (rc < 0) {
        out.error = framing.empty() ? "unreadable chunk: " + avError(rc) : framing;
        return out;
    }
    std::unique_ptr<AVFormatContext, FormatCloser> fmt(raw);
    if (avformat_find_stream_info(fmt.get(), nullptr) < 0 && fmt->nb_streams == 0) {
        out.error = framing.empty() ? "no streams in chunk" : framing;
        return out;
    }

    std::string videoError, audioError;
    VideoSide video;
    int vi = av_find_best_stream(fmt.get(), AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
    if (vi >= 0) {
        AVStream *st = fmt->streams[vi];
        out.video_codec = avcodec_get_name(st->codecpar->codec_id);
        video.codec = openDecoder(st, &videoError);
        AVRational rate = st->avg_frame_rate.num > 0 ? st->avg_frame_rate : st->r_frame_rate;
        if (rate.num > 0 && rate.den > 0 && av_q2d(rate) < 1000)
            video.picture_seconds = 1.0 / av_q2d(rate);
    } else {
        videoError = "no video stream";
    }
    CodecPtr audio;
    int ai = av_find_best_stream(fmt.get(), AVMEDIA_TYPE_AUDIO, -1, -1, nullptr, 0);
    if (ai >= 0) {
        out.audio_codec = avcodec_get_name(fmt->streams[ai]->codecpar->codec_id);
        audio = openDecoder(fmt->streams[ai], &audioError);
    }
    if (!video.codec && !audio) {
        out.error = framing.empty() ? videoError : framing;
        return out;
    }

    FramePtr frame(av_frame_alloc());
    std::unique_ptr<AVPacket, PacketFree> pkt(av_packet_alloc());
    if (!frame || !pkt) {
        out.error = "out of memory";
        return out;
    }
    int badPackets = 0;
    auto drain = [&](AVCodecContext *c, bool isVideo) {
        while (avcodec_receive_frame(c, frame.get()) >= 0) {
            if (isVideo)
                onPicture(video, frame.get(), content, jpeg, thumb_width, out);
            else
                content.audio(frame.get());
            av_frame_unref(frame.get());
        }
    };
    auto feed = [&](AVCodecContext *c, bool isVideo, const AVPacket *p) {
        if (avcodec_send_packet(c, p) < 0)
            badPackets++;
        drain(c, isVideo);
    };
    std::string readError;
    for (;;) {
        rc = av_read_frame(fmt.get(), pkt.get());
        if (rc < 0) {
            if (rc != AVERROR_EOF)
                readError = avError(rc);
            break;
        }
        if (pkt->stream_index == vi && video.codec)
            feed(video.codec.get(), true, pkt.get());
        else if (pkt->stream_index == ai && audio)
            feed(audio.get(), false, pkt.get());
        av_packet_unref(pkt.get());
    }
    if (video.codec)
        feed(video.codec.get(), true, nullptr);
    if (audio)
        feed(audio.get(), false, nullptr);

    if (!framing.empty())
        out.error = framing;
    else if (!videoError.empty())
        out.error = videoError;
    else if (video.decoded == 0)
        out.error = badPackets > 0 ? "undecodable pictures" : "no picture in chunk";
    else if (!readError.empty())
        out.error = "broken chunk: " + readError;
    return out;
}

Decoded decodeSmoothFragment(const SmoothLevel &level, const std::string &data, ProfileContent &content,
                             const std::string &jpeg, int thumb_width)
{
    Decoded out;
    std::vector<Sample> samples;
    if (data.empty()) {
        out.error = "empty chunk";
        return out;
    }
    if (!fragmentSamples(reinterpret_cast<const uint8_t *>(data.data()), data.size(), &samples, &out.error))
        return out;
    std::string fourcc = level.fourcc;
    for (char &c : fourcc)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    const bool isVideo = fourcc == "H264" || fourcc == "AVC1" || fourcc == "DAVC";
    const bool isAudio = fourcc == "AACL" || fourcc == "AACH" || fourcc == "MP4A";
    std::string extradata;
    if (isVideo) {
        if (!avcConfigFromAnnexB(level.codec_private, &extradata, &out.error))
            return out;
    } else if (isAudio) {
        extradata = level.codec_private;
    } else {
        out.error = "no decoder for FourCC " + level.fourcc;
        return out;
    }
    const AVCodec *codec = avcodec_find_decoder(isVideo ? AV_CODEC_ID_H264 : AV_CODEC_ID_AAC);
    CodecPtr c(codec ? avcodec_alloc_context3(codec) : nullptr);
    if (!c) {
        out.error = "no decoder for FourCC " + level.fourcc;
        return out;
    }
    c->extradata = static_cast<uint8_t *>(av_mallocz(extradata.size() + AV_INPUT_BUFFER_PADDING_SIZE));
    if (!c->extradata) {
        out.error = "out of memory";
        return out;
    }
    std::memcpy(c->extradata, extradata.data(), extradata.size());
    c->extradata_size = static_cast<int>(extradata.size());
    c->thread_count = 1;
    if (isAudio) {
        c->sample_rate = level.sampling_rate;
        av_channel_layout_default(&c->ch_layout, level.channels > 0 ? level.channels : 2);
    } else {
        c->width = level.width;
        c->height = level.height;
    }
    int rc = avcodec_open2(c.get(), codec, nullptr);
    if (rc < 0) {
        out.error = std::string("cannot open decoder ") + codec->name + ": " + avError(rc);
        return out;
    }
    out.video_codec = isVideo ? codec->name : "";
    out.audio_codec = isAudio ? codec->name : "";
    VideoSide video;
    if (isVideo && !samples.empty() && samples[0].duration > 0 && level.timescale > 0)
        video.picture_seconds = static_cast<double>(samples[0].duration) / static_cast<double>(level.timescale);
    FramePtr frame(av_frame_alloc());
    std::unique_ptr<AVPacket, PacketFree> pkt(av_packet_alloc());
    if (!frame || !pkt) {
        out.error = "out of memory";
        return out;
    }
    int bad = 0;
    auto drain = [&] {
        while (avcodec_receive_frame(c.get(), frame.get()) >= 0) {
            if (isVideo)
                onPicture(video, frame.get(), content, jpeg, thumb_width, out);
            else
                content.audio(frame.get());
            av_frame_unref(frame.get());
        }
    };
    int64_t pts = 0;
    for (const Sample &s : samples) {
        if (av_new_packet(pkt.get(), static_cast<int>(s.size)) < 0) {
            out.error = "out of memory";
            return out;
        }
        std::memcpy(pkt->data, data.data() + s.offset, s.size);
        pkt->pts = pkt->dts = pts;
        pts += s.duration;
        if (s.key)
            pkt->flags |= AV_PKT_FLAG_KEY;
        if (avcodec_send_packet(c.get(), pkt.get()) < 0)
            bad++;
        av_packet_unref(pkt.get());
        drain();
    }
    avcodec_send_packet(c.get(), nullptr);
    drain();
    if (isVideo && video.decoded == 0)
        out.error = bad > 0 ? "undecodable pictures" : "no picture in chunk";
    return out;
}

} // namespace extractor
