/* hls.h - HLS master and media playlists.
 *
 * processHlsChannel() (handlers.h) drives an HLS channel through its round;
 * the two parsers are its steps and are exposed for the tests. */
#pragma once

struct channel;
struct profile;

/* Reads a master playlist into the channel's profiles (AddProfile per
 * variant and per alternative audio or subtitle rendition). A faulty line
 * ends the parse with code 2670 and its text on the channel. */
void parseMasterPlaylist(const char *path, channel *ch);

/* Reads one media playlist into the profile: chunk list, sequence, stream
 * type, encryption, key URI and IV, lengths, byte range; in normal mode the
 * chosen segment is fetched. A faulty line ends the parse with code 2670 and
 * its text on the profile. */
void parseMediaPlaylist(const char *path, profile *p, const char *url);
