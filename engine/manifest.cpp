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

bool startChannelRound(Engine &eng, channel *ch, const char *bodyFmt, int timeout, bool followRedirects)
{
    writeStatus(eng, ch, STATUS_ROUND_STARTED);
    // Cleared before the fetch because keepFetchError leaves the record alone on success; an error
    // from an earlier round would otherwise outlive a good one.
    setChannelError(ch, OTT_ERR_NONE, "");
    std::string body = vrl_pathf(bodyFmt, eng.engineNo, ch->id);
    std::string header = vrl_pathf(PATH_OTT_CH_HTTP_FMT, eng.engineNo, ch->id);
    // ch->url must be set, as it is dereferenced unchecked.
    FetchResult r = fetch(eng, {.url = ch->url->c_str(),
                                .timeout = timeout,
                                .bodyPath = body.c_str(),
                                .headerPath = header.c_str(),
                                .maxSize = ch->maxManifestSize,
                                .effectiveUrl = followRedirects ? &*ch->url : nullptr});
    keepFetchError(r, ch);
    // Stored for failures too: a 404 page leaves its own size here, and 0 means that no response
    // came.
    ch->manifestSize = r.bodySize;
    return r.received();
}

void startProfileStep(Engine &eng, channel *ch, int slot)
{
    // The slot must hold a profile: p is used without a null check. The same number tells
    // writeStatus which step is active.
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
