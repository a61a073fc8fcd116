/* thumbnail.cpp - query parsing and image types for the thumbnail answer. */
#include "dashboard/thumbnail.h"

namespace dashboard {

namespace {

std::optional<int> decimal(std::string_view s)
{
    if (s.empty() || s.size() > 6)
        return std::nullopt;
    int v = 0;
    for (char c : s) {
        if (c < '0' || c > '9')
            return std::nullopt;
        v = v * 10 + (c - '0');
    }
    return v;
}

std::optional<long long> signedDecimal(std::string_view s)
{
    bool negative = !s.empty() && s[0] == '-';
    if (negative)
        s.remove_prefix(1);
    if (s.empty() || s.size() > 12)
        return std::nullopt;
    long long v = 0;
    for (char c : s) {
        if (c < '0' || c > '9')
            return std::nullopt;
        v = v * 10 + (c - '0');
    }
    return negative ? -v : v;
}

/* Calls each(name, value) for every name=value pair of a query string;
 * pieces without '=' are skipped. */
template <typename Each> void forEachQueryPair(std::string_view query, Each each)
{
    while (!query.empty()) {
        size_t amp = query.find('&');
        std::string_view pair = query.substr(0, amp);
        query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
        size_t eq = pair.find('=');
        if (eq != std::string_view::npos)
            each(pair.substr(0, eq), pair.substr(eq + 1));
    }
}

} // namespace

HistoryRequest parseHistoryQuery(std::string_view query)
{
    HistoryRequest r;
    forEachQueryPair(query, [&](std::string_view name, std::string_view value) {
        if (name == "engine")
            r.engine = decimal(value);
        else if (name == "channel")
            r.channel = decimal(value);
        else if (name == "since")
            r.since = signedDecimal(value);
    });
    if (r.engine && *r.engine == 0)
        r.engine.reset();
    return r;
}

std::optional<ThumbnailRequest> parseThumbnailQuery(std::string_view query)
{
    std::optional<int> engine, channel;
    forEachQueryPair(query, [&](std::string_view name, std::string_view value) {
        if (name == "engine")
            engine = decimal(value);
        else if (name == "channel")
            channel = decimal(value);
    });
    if (!engine || !channel || *engine == 0)
        return std::nullopt;
    return ThumbnailRequest{*engine, *channel};
}

const char *imageType(std::string_view head)
{
    if (head.size() >= 8 && head.substr(0, 8) == "\x89PNG\r\n\x1a\n")
        return "image/png";
    if (!head.empty() && head[0] == '<')
        return "image/svg+xml";
    return "image/jpeg";
}

} // namespace dashboard
