/* pending_chunks.cpp - stand-ins for chunk download and hand-off until the
 * real module lands (it replaces this file). fetchChunk only reports the
 * chunk it was asked for; nothing is stored or handed on. */
#include "chunks.h"

#include "channel.h"
#include "profiles.h"

#include "debug/print.h"

void fetchChunk(profile *p, const char *url, int wait, float targetlength, float chunklength)
{
    (void)wait;
    report2("Fetching chunk: %s\n", url);
    p->chunklength = chunklength;
    p->targetlength = targetlength;
}

void postProcessChannel(channel *ch)
{
    (void)ch;
}

void thumbnailChunk(profile *p, std::string &path)
{
    (void)p;
    (void)path;
}

void descrambleChunk(profile *p)
{
    (void)p;
    report4("Descrambling chunk!\n");
}

int decryptChunk(const char *path, profile *p)
{
    (void)path;
    (void)p;
    return 1;
}

int needsDescrambling(int encryption)
{
    return encryption > ENC_NONE && encryption != ENC_OTHER;
}

void writeThumbsDocument(channel *ch)
{
    selectAnalysedProfiles(ch);
}
