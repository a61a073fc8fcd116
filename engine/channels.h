/* channels.h - the channel list and the channel table.
 *
 * The device writes one channel list for all engines; each engine takes the
 * channels of its engine number into its channel table. The list is parsed
 * again only when its crc attribute changed, and each parse rewrites the
 * thumbs index for the thumbnail extractor.
 *
 * Only the round loop takes the list up, between channels and in the wait;
 * a format handler only asks whether it changed, so no record is freed or
 * replaced while a handler holds it. */
#pragma once

namespace livemon {

struct Engine;

/* 1 when the list was parsed in this call, or when its file vanished and
 * the channels in use were released; 0 otherwise. Called by the round loop
 * only (engine.cpp). */
int reloadChannelList(Engine &eng);

/* Whether reloadChannelList would answer 1 now: the file is gone while
 * channels are in use, or it carries a new crc (or none was parsed yet) and
 * reads as a document. Changes nothing; format handlers ask it before each
 * profile and stop their round when it answers true. */
bool channelListChanged(const Engine &eng);

/* Deletes the work files of exactly one channel: its status document and
 * every file starting with "ott_ch_" and the id followed by "." or "_". */
void deleteChannelFiles(const Engine &eng, int id);

} // namespace livemon
