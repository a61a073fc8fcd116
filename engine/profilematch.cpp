/* profilematch.cpp - the stored profile of an announcement. */
#include "profilematch.h"

#include "channel.h"
#include "urls.h"

#include "debug/print.h"

#include <cstring>
#include <string>

namespace livemon {

namespace {

/* The URL as the profile rounds compare it: without its session id. */
std::string sessionFree(const SessionIdPatterns &ids, const std::string &url)
{
    // Works on a copy, so the caller's URL keeps its session id.
    std::string copy;
    setString(&copy, url.c_str());
    removeSessionId(ids, &copy);
    return copy;
}

} // namespace

profile *findStoredProfile(const SessionIdPatterns &ids, channel *ch, const profile *announced)
{
    ASSERT(ch != nullptr && announced != nullptr);
    std::string wanted = sessionFree(ids, announced->confurl);
    for (const auto &slot : ch->profiles) {
        profile *p = slot.get();
        // Slots may be empty or out of use; data left in an unused one must not match.
        if (!p || !p->inUse)
            continue;
        // The cheap comparisons come first, so URLs are copied and stripped only for likely
        // candidates.
        if (p->bitrate != announced->bitrate || std::strcmp(p->description, announced->description) != 0)
            continue;
        // Both sides are stripped, so a profile announced again under a new session id still
        // matches. The first match wins and stays owned by ch.
        if (sessionFree(ids, p->confurl) == wanted)
            return p;
    }
    return nullptr;
}

int rememberedChunkNr(const SessionIdPatterns &ids, channel *ch, const profile *announced)
{
    // A result of 0 can also mean a stored profile whose chunknr is 0.
    const profile *p = findStoredProfile(ids, ch, announced);
    return p ? p->chunknr : 0;
}

} // namespace livemon
