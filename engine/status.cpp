/* status.cpp - writes a channel's status document.
 *
 * Root "stream" with the channel's values, one "profile" element per
 * occupied profile slot, an encryption summary and the round's progress.
 * The element order is fixed: readers outside this program rely on it. */
#include "status.h"

#include "channel.h"
#include "engine_context.h"

#include "clib/xmldoc.h"
#include "engine_paths.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>

namespace livemon {

namespace {

constexpr int VALUE_LEN = 1024;

/* Texts come from manifests, the channel list and libcurl; a document
 * cannot hold a line break, so one becomes a space rather than costing the
 * channel its whole document. */
void addText(XMLNODE *parent, const char *name, const char *text)
{
    const char *value = text ? text : "";
    std::string line;
    if (std::strpbrk(value, "\r\n")) {
        line = value;
        for (char &c : line)
            if (c == '\r' || c == '\n')
                c = ' ';
        value = line.c_str();
    }
    XMLDOC_SetElementText(XMLDOC_AddElement(parent, name), value);
}

void addValue(XMLNODE *parent, const char *name, const char *fmt, ...) __attribute__((format(printf, 3, 4)));
void addValue(XMLNODE *parent, const char *name, const char *fmt, ...)
{
    char value[VALUE_LEN];
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(value, sizeof value, fmt, ap);
    va_end(ap);
    addText(parent, name, value);
}

const char *flag(bool on)
{
    return on ? "true" : "false";
}

void addProfile(XMLNODE *parent, const profile *p, bool active)
{
    XMLNODE *e = XMLDOC_AddElement(parent, "profile");
    addValue(e, "name", p->backup ? "%s backup" : "%s", p->description);
    addValue(e, "bitrate", "%d", p->bitrate);
    addValue(e, "alarmid", "%d", p->fail);
    addText(e, "alarmtxt", p->error);
    addText(e, "url", p->url.c_str());
    addValue(e, "actual_bitrate", "%d", p->actualbitrate);
    addValue(e, "size", "%d", p->size);
    addValue(e, "streamtype", "%d", static_cast<int>(p->streamtype));
    addValue(e, "mediatype", "%d", static_cast<int>(p->mediatype));
    addValue(e, "targetlength", "%f", static_cast<double>(p->targetlength));
    addValue(e, "chunklength", "%f", static_cast<double>(p->chunklength));
    addValue(e, "dlbitrate", "%d", p->dlbitrate);
    addValue(e, "fetchtime", "%f", static_cast<double>(p->fetchtime));
    addValue(e, "manifestSize", "%d", p->manifestsize);
    addValue(e, "headroom", "%d", p->headroom);
    addValue(e, "encryption", "%d", encryptionValue(p->encryption));
    addValue(e, "sequence", "%lld", static_cast<long long>(p->sequence));
    addValue(e, "sequence_age", "%d", p->sequence_age);
    addText(e, "active", flag(active));
}

/* -1 without profiles, the common value when all agree, 3 when they mix;
 * a later profile whose playlist was not read yet (0) changes nothing. */
int encryptionSummary(const channel *ch)
{
    int summary = -1;
    for (const auto &p : ch->profiles) {
        if (!p)
            continue;
        int value = encryptionValue(p->encryption);
        if (summary == -1)
            summary = value;
        else if (value != summary && value != 0)
            summary = encryptionValue(Encryption::Mixed);
    }
    return summary;
}

int progress(const channel *ch, int active)
{
    if (active >= 0 && ch->profile_count > 0)
        return active * 100 / ch->profile_count;
    return 0;
}

} // namespace

void writeStatus(Engine &eng, channel *ch, int active)
{
    if (!ch)
        return;
    std::string path = vrl_pathf(PATH_OTT_STATUS_FMT, eng.engineNo, ch->id);
    XMLDOC *doc = XMLDOC_New(path.c_str());
    XMLNODE *root = XMLDOC_SetRoot(doc, "stream");
    addValue(root, "profile_count", "%d", ch->alarmid != 0 ? -1 : ch->profile_count);
    addValue(root, "roundcount", "%d", eng.roundcount);
    addText(root, "active", flag(active != STATUS_IDLE));
    addText(root, "name", ch->name);
    addText(root, "url", channelUrl(ch));
    addText(root, "type", channelTypeName(ch->type));
    addValue(root, "alarmid", "%d", ch->alarmid);
    addText(root, "alarmtxt", ch->alarmtxt);
    addValue(root, "roundTime", "%d", eng.roundTime);
    addValue(root, "manifestSize", "%d", ch->manifestSize);
    XMLNODE *profiles = XMLDOC_AddElement(root, "profiles");
    for (int i = 0; i < MAX_PROFILES; i++)
        if (const profile *p = ch->profiles[i].get())
            addProfile(profiles, p, i == active);
    addValue(root, "encryption", "%d", encryptionSummary(ch));
    addValue(root, "progress", "%d", progress(ch, active));
    char error[XMLDOC_ERRLEN] = "";
    if (!XMLDOC_Save(doc, error, nullptr))
        std::printf("XMLDOC_Save: %s\n", error);
    XMLDOC_Free(doc);
}

} // namespace livemon
