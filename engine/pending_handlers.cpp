/* pending_handlers.cpp - stand-ins for the format handlers not built yet.
 *
 * Each one runs the part every handler starts with: the channel is marked
 * in progress, its error cleared and its manifest fetched again, so the
 * status document shows the detected type, the manifest size and any
 * transfer error, with no profiles. A format's real handler replaces its
 * stand-in here (delete the function). */
#include "handlers.h"

#include "channel.h"
#include "engine.h"
#include "http.h"
#include "status.h"

#include "debug/print.h"
#include "system/paths.h"

#include <string>

namespace {

int reportDetectedOnly(channel *ch, bool fetchManifest)
{
    writeStatus(ch, STATUS_ROUND_STARTED);
    if (fetchManifest && ch->url) {
        setChannelError(ch, OTT_ERR_NONE, "");
        std::string header = vrl_pathf(PATH_OTT_CH_HTTP_FMT, engineNo, ch->id);
        int bodySize = 0;
        int headerSize = 0;
        fetchUrl(ch->url, MANIFEST_TIMEOUT, nullptr, header.c_str(), ch->alarmtxt, &ch->alarmid, &bodySize,
                 &headerSize, ch->maxManifestSize, nullptr, nullptr);
        ch->manifestSize = bodySize;
    }
    report2("No handler for %s channels yet\n", channelTypeName(ch->type));
    writeStatus(ch, STATUS_IDLE);
    return 0;
}

} // namespace

int processHlsChannel(channel *ch)
{
    return reportDetectedOnly(ch, true);
}

int processRtmpChannel(channel *ch)
{
    return reportDetectedOnly(ch, false);
}
