/* rtmp.cpp - the RTMP channel handler.
 *
 * An RTMP channel has no manifest and one profile. Once a round the stream
 * is captured for at most 10 seconds or 5 MiB; the capture gives the
 * download rate and, when the channel's chunks are post-processed, is kept
 * as the profile's stored chunk for the hand-off. */
#include "channel.h"
#include "chunks.h"
#include "engine_context.h"
#include "handlers.h"
#include "http.h"
#include "status.h"

#include "debug/print.h"
#include "engine_paths.h"

#include <chrono>
#include <climits>
#include <cstdint>
#include <memory>
#include <unistd.h>

namespace livemon {

namespace {

constexpr int RTMP_CAPTURE_SECS = 10;
constexpr int RTMP_CAPTURE_BYTES = 5242880;

/* Slot 0 as a fresh profile for this round's capture. */
profile *freshRtmpProfile(channel *ch)
{
    ch->profiles[0] = std::make_unique<profile>();
    profile *p = ch->profiles[0].get();
    p->inUse = 1;
    p->channel_id = ch->id;
    p->profilenr = 0;
    setText(p->description, STR_DESCRIPTION, "RTMP Stream");
    p->mediatype = MediaType::Variant;
    p->encryption = Encryption::Other;
    p->streamtype = ch->rtmpLive ? StreamType::Live : StreamType::Vod;
    return p;
}

/* Microseconds on the monotonic clock, which wall clock steps leave alone. */
int64_t nowMicros()
{
    return std::chrono::duration_cast<std::chrono::microseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

} // namespace

HandlerResult processRtmpChannel(Engine &eng, channel *ch)
{
    ASSERT(ch != nullptr);
    writeStatus(eng, ch, STATUS_ROUND_STARTED);
    setChannelError(ch, OTT_ERR_NONE, "");
    ch->profile_count = 1;
    profile *p = freshRtmpProfile(ch);

    std::string capture = vrl_pathf(PATH_OTT_PR_CHUNK_FMT, eng.engineNo, ch->id, 0, "flv");
    const char *body = ch->postprocess ? capture.c_str() : nullptr;
    int64_t t0 = nowMicros();
    int got = fetchStream(eng, channelUrl(ch), RTMP_CAPTURE_SECS, body, p->error, &p->fail, RTMP_CAPTURE_BYTES, ch->rtmpLive);
    if (got < 0 && body)
        unlink(body); /* a failed capture is never handed over */
    if (got >= 0) {
        int64_t us = nowMicros() - t0;
        float elapsed = static_cast<float>(static_cast<int32_t>(us) / 1000000.0);
        p->size = got;
        p->fetchtime = elapsed;
        double rate = elapsed > 0 ? got / elapsed * 8.0 : 0.0;
        p->dlbitrate = rate < INT_MAX ? static_cast<int>(rate) : INT_MAX;
        if (ch->thumb)
            writeThumbsDocument(eng, ch);
    }
    writeStatus(eng, ch, STATUS_IDLE);
    return HandlerResult::Continue;
}

} // namespace livemon
