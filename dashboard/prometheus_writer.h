/* prometheus_writer.h - the snapshot in the Prometheus text exposition format.
 *
 * One gauge family per measured figure, named in Prometheus style with its
 * base unit (seconds, bytes, ratios instead of percent; bit rates become
 * bytes per second, as promtool's lint asks for base units). Channel
 * families carry the identity labels engine and channel only; the name,
 * type and public address are in livemon_channel_info alone (queries join
 * it with group_left). Profile families add profile (the profile's name; a
 * name repeated within a channel gets "#<slot>" appended, so no two series
 * collide). The rounds started are a counter. Every
 * document, readable or not, has livemon_status_document_readable and
 * livemon_status_document_age_seconds, so a broken or stalled engine shows. */
#pragma once

#include "dashboard/status_reader.h"

#include <string>
#include <string_view>
#include <vector>

namespace dashboard {

std::string toMetrics(const Snapshot &s);

/* The HELP and TYPE lines that open a metric family. */
void appendMetricHead(std::string &out, std::string_view name, const char *help, const char *type = "gauge");

/* The profile label of each profile of c: its name, made unique. The
 * analysis families use it too, so a profile's series share one identity. */
std::vector<std::string> profileLabels(const ChannelStatus &c);

} // namespace dashboard
