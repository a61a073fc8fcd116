/* channel.cpp - record allocation, owned texts and the channel table. */
#include "channel.h"

#include "engine_context.h"

#include "debug/print.h"
#include "engine_paths.h"

#include <cstdlib>
#include <cstring>

const char channelTypeNames[CHANNEL_TYPE_COUNT][14] = {
    "Unknown", "HLS", "Smoothstream", "HDS", "RTMP", "DASH",
};

const char *channelTypeName(int type)
{
    if (type < 0 || type >= CHANNEL_TYPE_COUNT)
        return channelTypeNames[CHANNEL_UNKNOWN];
    return channelTypeNames[type];
}

namespace {

struct ErrorMeaning {
    int code;
    const char *meaning;
};

constexpr ErrorMeaning kErrorMeanings[] = {
    {OTT_ERR_NONE, "no error"},
    {OTT_ERR_LARGE, "response larger than the size limit"},
    {OTT_ERR_TIMEOUT, "transfer timed out"},
    {OTT_ERR_RESOLVE, "host or proxy name cannot be resolved"},
    {OTT_ERR_CONNECT, "connection or network interface failed"},
    {OTT_ERR_SEND, "protocol not supported, or sending failed"},
    {OTT_ERR_RECEIVE, "receiving or writing failed, bad content encoding"},
    {OTT_ERR_NOTHING, "the server sent nothing"},
    {OTT_ERR_TRANSFER, "malformed URL, HTTP error, other transfer error"},
    {OTT_ERR_REDIRECT, "redirection status or too many redirections"},
    {OTT_ERR_CLIENT, "client error status"},
    {OTT_ERR_SERVER, "server error status"},
    {OTT_ERR_CONTENT, "manifest content, chunk sequence or disk space problem"},
    {OTT_ERR_FORMAT, "manifest format not recognised or capture failed"},
};

} // namespace

const char *ottErrorMeaning(int code)
{
    for (const auto &e : kErrorMeanings)
        if (e.code == code)
            return e.meaning;
    return "unknown error code";
}

void setString(char **field, const char *text, int limit)
{
    ASSERT(field != nullptr);
    ASSERT(limit > 0);
    char *copy = nullptr;
    if (text) {
        size_t n = strnlen(text, static_cast<size_t>(limit - 1));
        copy = static_cast<char *>(std::malloc(n + 1));
        ASSERT(copy != nullptr);
        std::memcpy(copy, text, n);
        copy[n] = '\0';
    }
    std::free(*field);
    *field = copy;
}

void setText(char *field, int capacity, const char *text)
{
    ASSERT(field != nullptr && capacity > 0);
    if (!text)
        text = "";
    size_t n = strnlen(text, static_cast<size_t>(capacity - 1));
    std::memmove(field, text, n);
    field[n] = '\0';
}

void setChannelError(channel *ch, int code, const char *text)
{
    ASSERT(ch != nullptr);
    ch->alarmid = code;
    setText(ch->alarmtxt, STR_ALARMTXT, text);
}

void setProfileError(profile *p, int code, const char *text)
{
    ASSERT(p != nullptr);
    p->fail = code;
    setText(p->error, STR_ALARMTXT, text);
}

profile *newProfile()
{
    auto *p = static_cast<profile *>(std::calloc(1, sizeof(profile)));
    ASSERT(p != nullptr);
    return p;
}

void freeProfile(profile *p)
{
    if (!p)
        return;
    std::free(p->url);
    std::free(p->confurl);
    std::free(p->bootstrapUrl);
    std::free(p->bootstrapB64);
    std::free(p->metadataB64);
    std::free(p->keyurl);
    std::free(p->iv);
    chunkListFree(p->chunklist);
    std::free(p);
}

channel *newChannel()
{
    auto *ch = static_cast<channel *>(std::calloc(1, sizeof(channel)));
    ASSERT(ch != nullptr);
    return ch;
}

/* Profiles normally fill the slots without gaps; every slot is visited so a
 * gap left by a failed round cannot leak what lies after it. */
static void releaseContents(channel *ch)
{
    for (auto &p : ch->profiles) {
        freeProfile(p);
        p = nullptr;
    }
    std::free(ch->url);
    ch->url = nullptr;
}

void freeChannel(channel *ch)
{
    if (!ch)
        return;
    releaseContents(ch);
    std::free(ch);
}

void resetChannel(channel *ch)
{
    ASSERT(ch != nullptr);
    int generation = ch->generation;
    releaseContents(ch);
    std::memset(ch, 0, sizeof *ch);
    ch->generation = generation + 1;
}

void dropChannelSlot(Engine &eng, int id)
{
    ASSERT(id >= 0 && id < MAX_CHANNELS);
    ChannelPtr &slot = eng.channels[static_cast<size_t>(id)];
    if (slot)
        eng.released.push_back(std::move(slot));
}

void releaseDroppedChannels(Engine &eng)
{
    eng.released.clear();
}

const char *chunkExtension(int type)
{
    switch (type) {
    case CHANNEL_HLS:
        return "ts";
    case CHANNEL_HDS:
        return "f4f";
    case CHANNEL_RTMP:
        return "flv";
    default:
        return "mp4";
    }
}

std::string storedChunkPath(const Engine &eng, const channel *ch, const profile *p)
{
    ASSERT(ch != nullptr && p != nullptr);
    return vrl_pathf(PATH_OTT_PR_CHUNK_FMT, eng.engineNo, ch->id, p->profilenr, chunkExtension(ch->type));
}
