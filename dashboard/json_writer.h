/* json_writer.h - the snapshot as the JSON document the dashboard page reads. */
#pragma once

#include "dashboard/status_reader.h"

#include <string>
#include <string_view>

namespace dashboard {

/* {"taken":..., "engines":[{"engine":N, "channels":[...]}]}: each channel
 * with engine, id, readable, error, document_age_seconds, manifest_age, the
 * document's fields under their element names, thumbnail (a URL or null)
 * and profiles, each with its document fields. Fields missing from a
 * document, or numbers that do not parse, are null. */
std::string toJson(const Snapshot &s);

/* s as a JSON string literal; bytes that are not UTF-8 become U+FFFD. */
void appendJsonString(std::string &out, std::string_view s);

/* Where the page fetches a channel's thumbnail. */
std::string thumbnailUrl(const ChannelStatus &c);

} // namespace dashboard
