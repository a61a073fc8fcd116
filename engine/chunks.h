/* chunks.h - chunk download, decryption and hand-off to the thumbnail
 * extractor. */
#pragma once

#include "channel.h"

#include <string>

namespace livemon {

struct Engine;
struct channel;
struct profile;

/* Downloads one chunk for the profile and updates its measurements; wait:
 * first wait for the extractor to take the profile's previous job. */
void fetchChunk(Engine &eng, profile *p, const char *url, int wait, float targetlength, float chunklength);
/* After a channel's round: decryption, trmeter, thumbnail hand-off. */
void postProcessChannel(Engine &eng, channel *ch);
/* Renames or converts the stored chunk and writes its analysis job; path is
 * rewritten to the new name. */
void thumbnailChunk(Engine &eng, profile *p, std::string &path);
void descrambleChunk(Engine &eng, profile *p);
/* 0 on success. */
int decryptChunk(Engine &eng, const char *path, profile *p);
/* True for encryption whose document value is above 1 and not 4. */
int needsDescrambling(Encryption encryption);
void writeThumbsDocument(Engine &eng, channel *ch);

} // namespace livemon
