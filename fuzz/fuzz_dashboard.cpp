/* The dashboard's outside inputs: the thumbnail query from the web server,
 * and channel and profile names from the channel list that end up in JSON
 * strings and Prometheus label values. Both outputs must stay valid UTF-8
 * with no raw control characters, whatever the bytes. The history's query
 * and the public form of addresses too. */
#include "dashboard/json_writer.h"
#include "dashboard/prometheus_writer.h"
#include "dashboard/thumbnail.h"
#include "algo/utf8.h"

#include <cstdint>
#include <cstdlib>
#include <string>

namespace {

void checkText(const std::string &out, bool newlines_allowed)
{
    for (size_t i = 0; i < out.size();) {
        size_t n = utf8Length(out, i);
        if (n == 0)
            std::abort();
        unsigned char c = static_cast<unsigned char>(out[i]);
        if (n == 1 && c < 0x20 && !(newlines_allowed && c == '\n') && c != '\t')
            std::abort();
        i += n;
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::string text(reinterpret_cast<const char *>(data), size);

    if (auto q = dashboard::parseThumbnailQuery(text); q && (q->engine <= 0 || q->channel < 0))
        std::abort();

    if (auto h = dashboard::parseHistoryQuery(text);
        (h.engine && *h.engine <= 0) || (h.channel && *h.channel < 0))
        std::abort();
    /* A shown address keeps no user information, query or fragment. */
    std::string shown = dashboard::publicAddress(text);
    if (shown.find_first_of("?#") != std::string::npos)
        std::abort();
    if (size_t scheme = shown.find("://"); scheme != std::string::npos &&
        shown.substr(scheme + 3, shown.find('/', scheme + 3) - scheme - 3).find('@') != std::string::npos)
        std::abort();

    std::string json;
    dashboard::appendJsonString(json, text);
    checkText(json, false);

    dashboard::Snapshot s;
    s.engines.push_back({1, {}});
    dashboard::ChannelStatus c;
    c.engine = 1;
    c.readable = true;
    for (size_t i = 0; i < dashboard::channelFields().size(); i++)
        c.values.push_back({true, text, 0});
    for (int p = 0; p < 2; p++) {
        dashboard::ProfileStatus ps;
        for (size_t i = 0; i < dashboard::profileFields().size(); i++)
            ps.values.push_back({true, text, 1});
        c.profiles.push_back(ps);
    }
    s.engines[0].channels.push_back(c);
    checkText(dashboard::toJson(s), true);
    std::string metrics = dashboard::toMetrics(s);
    checkText(metrics, true);
    /* Every sample line ends its labels with '}' followed by one value. */
    for (size_t at = 0; at < metrics.size();) {
        size_t end = metrics.find('\n', at);
        std::string line = metrics.substr(at, end - at);
        if (!line.empty() && line[0] != '#' && line.find("} ") == std::string::npos)
            std::abort();
        at = end + 1;
    }
    return 0;
}
