/* handlers.h - the format handlers and manifest tests of the engine.
 *
 * processChannel() detects a channel's manifest type and calls the handler
 * of that type. A handler runs one round of the channel and returns 1 only
 * when the channel list was reloaded under it (the round loop then ends its
 * pass over the channels), else 0. */
#pragma once

struct channel;

int processHlsChannel(channel *ch);
int processSmoothChannel(channel *ch);
int processHdsChannel(channel *ch);
int processRtmpChannel(channel *ch);
int processDashChannel(channel *ch);

/* Manifest tests on a fetched file; nonzero on a match. */
int isHlsManifest(const char *path);
int isSmoothManifest(const char *path);
int isHdsManifest(const char *path);
int isDashManifest(const char *path);
