/* channels.h - the channel list and the channel table.
 *
 * The device writes one channel list for all engines; each engine takes the
 * channels of its engine number into its channel table. The list is parsed
 * again only when its crc attribute changed, and each parse rewrites the
 * thumbs index for the thumbnail extractor.
 *
 * A reload never frees a record: channels the list no longer names, and
 * the old record of a channel whose name or address changed, move to the
 * engine's released records, which the round loop frees once the handler
 * that asked for the reload has returned. */
#pragma once

namespace livemon {

struct Engine;

/* 1 when the list was parsed in this call, or when its file vanished and
 * the channels in use were released; 0 otherwise. Format handlers call it
 * before each profile and stop their round when it answers 1. */
int reloadChannelList(Engine &eng);

/* Deletes the work files of exactly one channel: its status document and
 * every file starting with "ott_ch_" and the id followed by "." or "_". */
void deleteChannelFiles(const Engine &eng, int id);

} // namespace livemon
