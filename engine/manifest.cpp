/* manifest.cpp - the top manifest of a channel's round. */
#include "manifest.h"

#include "channel.h"
#include "engine.h"
#include "engine_context.h"
#include "http.h"
#include "status.h"

#include "engine_paths.h"

#include <string>

namespace livemon {

int startChannelRound(Engine &eng, channel *ch, const char *bodyFmt, int timeout, bool followRedirects)
{
    writeStatus(eng, ch, STATUS_ROUND_STARTED);
    setChannelError(ch, OTT_ERR_NONE, "");
    std::string body = vrl_pathf(bodyFmt, eng.engineNo, ch->id);
    std::string header = vrl_pathf(PATH_OTT_CH_HTTP_FMT, eng.engineNo, ch->id);
    int bodySize = 0, headerSize = 0;
    int got = fetchUrl(eng, ch->url->c_str(), timeout, body.c_str(), header.c_str(), ch->alarmtxt, &ch->alarmid, &bodySize,
                       &headerSize, ch->maxManifestSize, followRedirects ? &*ch->url : nullptr, nullptr);
    ch->manifestSize = bodySize;
    return got;
}

void startProfileStep(Engine &eng, channel *ch, int slot)
{
    profile *p = ch->profiles[slot].get();
    writeStatus(eng, ch, slot);
    setProfileError(p, OTT_ERR_NONE, "");
    p->headroom = 0;
    p->dlbitrate = 0;
    p->actualbitrate = 0;
    p->size = 0;
    p->fetchtime = 0;
}

} // namespace livemon
