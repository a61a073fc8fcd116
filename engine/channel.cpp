/* channel.cpp - record allocation, owned texts and the channel table. */
#include "channel.h"

#include "engine_context.h"

#include "debug/print.h"
#include "engine_paths.h"

#include <cstring>

namespace livemon {

const char channelTypeNames[CHANNEL_TYPE_COUNT][14] = {
    "Unknown", "HLS", "Smoothstream", "HDS", "RTMP", "DASH",
};

const char *channelTypeName(ChannelType type)
{
    int t = static_cast<int>(type);
    if (t < 0 || t >= CHANNEL_TYPE_COUNT)
        return channelTypeNames[static_cast<int>(ChannelType::Unknown)];
    return channelTypeNames[t];
}

int encryptionValue(Encryption encryption)
{
    if (encryption == Encryption::Drm)
        return static_cast<int>(Encryption::Aes128);
    return static_cast<int>(encryption);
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

namespace {

/* text cut to limit - 1 characters, as a copy: text may lie inside the
 * field it is about to replace. */
std::string cutCopy(const char *text, int limit)
{
    ASSERT(limit > 0);
    return std::string(text, strnlen(text, static_cast<size_t>(limit - 1)));
}

} // namespace

void setString(std::string *field, const char *text, int limit)
{
    ASSERT(field != nullptr);
    if (text)
        *field = cutCopy(text, limit);
    else
        field->clear();
}

void setString(std::optional<std::string> *field, const char *text, int limit)
{
    ASSERT(field != nullptr);
    if (text)
        *field = cutCopy(text, limit);
    else
        field->reset();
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

std::unique_ptr<channel> makeChannel(int id, const char *name, int generation)
{
    ASSERT(id >= 0 && id < MAX_CHANNELS);
    auto ch = std::make_unique<channel>();
    ch->inUse = true;
    ch->id = id;
    ch->profile_count = -1;
    ch->maxManifestSize = DEFAULT_MAX_MANIFEST_SIZE;
    ch->thumb_profile = -1;
    ch->generation = generation;
    setText(ch->name, STR_NAME, name);
    return ch;
}

void resetChannel(channel *ch)
{
    ASSERT(ch != nullptr);
    int generation = ch->generation;
    *ch = channel();
    ch->generation = generation + 1;
}

void dropChannelSlot(Engine &eng, int id)
{
    ASSERT(id >= 0 && id < MAX_CHANNELS);
    eng.channels[static_cast<size_t>(id)].reset();
}

const char *chunkExtension(ChannelType type)
{
    switch (type) {
    case ChannelType::Hls:
        return "ts";
    case ChannelType::Hds:
        return "f4f";
    case ChannelType::Rtmp:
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

} // namespace livemon
