/* thumbnail.h - one channel's thumbnail for the dashboard page, and the
 * queries of the answers that select channels (thumb, history, CSV). */
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace dashboard {

struct ThumbnailRequest {
    int engine = 0;
    int channel = 0;
};

/* "engine=<n>&channel=<m>" in any order, other parameters ignored. Only
 * plain decimal numbers are taken: the query never becomes a path. */
std::optional<ThumbnailRequest> parseThumbnailQuery(std::string_view query);

struct HistoryRequest {
    std::optional<int> engine;     /* 1 and up */
    std::optional<int> channel;    /* 0 and up */
    std::optional<long long> since; /* epoch seconds, or negative: that many seconds back */
};

/* "engine=<n>&channel=<m>&since=<t>", each optional, in any order; a value
 * that is not a plain decimal number (since: with an optional '-') is
 * taken as absent. */
HistoryRequest parseHistoryQuery(std::string_view query);

/* The content type of an image by its first bytes (the extractor's
 * thumbnails are JPEG; PNG and SVG are recognised too). */
const char *imageType(std::string_view head);

} // namespace dashboard
