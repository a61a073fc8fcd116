/* chunks.cpp - chunk download, decryption and hand-off.
 *
 * A chosen chunk is downloaded and measured; when the channel's chunks are
 * analysed it is stored in the state directory, decrypted in place (HLS
 * AES-128), given to trmeter, and handed to the thumbnail extractor: it gets
 * its hand-off name and an analysis job document is written beside it. The
 * extractor deletes each job when done; the job file is the handshake, so a
 * channel hands over its next set of chunks only once the previous set is
 * taken (outside realtime mode). */
#include "chunks.h"

#include "aes.h"
#include "channel.h"
#include "engine_context.h"
#include "external.h"
#include "http.h"
#include "profiles.h"

#include "clib/xmldoc.h"
#include "debug/print.h"
#include "engine_paths.h"

#include <chrono>
#include <cinttypes>
#include <climits>
#include <cstdio>
#include <cstring>
#include <sys/time.h>
#include <thread>
#include <unistd.h>

namespace livemon {

namespace {

constexpr int CHUNK_MAX_SIZE = 2147483647;
// Five steps make one second; waitForExtractor relies on this in its factor 5, so change both
// together.
constexpr int WAIT_STEP_MS = 200;

// The bounds are asserted before the lookup, and a profile is expected to belong to a channel
// still in the table.
channel *channelOf(Engine &eng, const profile *p)
{
    ASSERT(p != nullptr && p->channel_id >= 0 && p->channel_id < MAX_CHANNELS);
    channel *ch = eng.channelAt(p->channel_id);
    ASSERT(ch != nullptr);
    return ch;
}

// The one place that names a job file. writeAnalysisJob creates it, waitForExtractor and
// checkPendingJobs look for it, and writeThumbsDocument announces it, so they all have to agree on
// this path.
std::string analysisJobPath(Engine &eng, int channelId, int profileNr)
{
    return vrl_pathf(PATH_OTT_PR_ANALYSIS_FMT, eng.engineNo, channelId, profileNr);
}

bool exists(const std::string &path) { return access(path.c_str(), F_OK) == 0; }
bool readable(const std::string &path) { return access(path.c_str(), R_OK) == 0; }

/* Seconds on the monotonic clock: a download is timed on it, so a step of
 * the wall clock cannot make a fetch time negative or huge. */
double clockSeconds()
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

/* Truncates to int; rates that do not fit an int are shown as INT_MAX. */
int clampToInt(double v)
{
    // Written as a negation so that NaN, for which every comparison is false, also ends up as
    // INT_MAX. Converting a double outside the int range would be undefined, hence both checks
    // before the cast.
    if (!(v < static_cast<double>(INT_MAX)))
        return INT_MAX;
    if (v < static_cast<double>(INT_MIN))
        return INT_MIN;
    return static_cast<int>(v);
}

/* Waits for the extractor to take this profile's previous job, bounded by
 * the chunk length. False when the job is still there. */
bool waitForExtractor(const std::string &job, float chunklength)
{
    if (!exists(job))
        return true;
    report4("Waiting for tex to finish before downloading new chunk");
    // Stays one step short of the chunk length: 10 seconds give 49 tries of 200 ms, or 9.8
    // seconds. The fraction is cut off first, so 6.9 counts as 6, and a length below 1 gives -1
    // and no waiting at all.
    int tries = 5 * static_cast<int>(chunklength) - 1;
    for (int i = 0; i < tries && exists(job); i++) {
        report4(".");
        std::fflush(stdout);
        std::this_thread::sleep_for(std::chrono::milliseconds(WAIT_STEP_MS));
    }
    // Looks once more, because the loop may have ended on its last try just as the job was taken.
    if (exists(job)) {
        report4("Failed\n");
        return false;
    }
    report4("\n");
    return true;
}

// Replaces everything from the last dot: "x.ts" with ".thumb.ts" becomes "x.thumb.ts". A path
// without a dot simply gets the extension appended.
std::string withExtension(const std::string &path, const char *extension)
{
    size_t dot = path.rfind('.');
    return (dot == std::string::npos ? path : path.substr(0, dot)) + extension;
}

// path is changed in place so that thumbnailChunk writes the hand-off name, not the download name,
// into the job document.
void renameForHandOff(std::string &path, const char *extension)
{
    std::string to = withExtension(path, extension);
    if (std::rename(path.c_str(), to.c_str()) != 0)
        report1("Error renaming buffer. %s %s\n", path.c_str(), to.c_str());
    path = to;
}

/* The channel's thumbnail profile: configured, or the highest video profile. */
int thumbnailProfile(const channel *ch)
{
    if (ch->thumb_profile != -1)
        return ch->thumb_profile;
    // Highest means the largest index, not the largest bitrate, as the loop keeps the last video
    // profile it meets. Without one the result is -1, which equals no valid profile number.
    int chosen = -1;
    for (int i = 0; i < ch->profile_count && i < MAX_PROFILES; i++)
        if (ch->profiles[i] && isVideoMediatype(ch->profiles[i]->mediatype))
            chosen = i;
    return chosen;
}

/* The first analysed profile runs the pending-job check of the round. */
int firstAnalysedProfile(const channel *ch)
{
    for (int i = 0; i < ch->profile_count && i < MAX_PROFILES; i++)
        if (ch->analyse[i])
            return i;
    // With nothing analysed, profile 0 stands in.
    return 0;
}

// One pending job is enough to hold back the whole channel. The answer is kept in thumbs_ready for
// the other profiles of the round: were they to look again, the job just written for the first
// profile would pass for an unfinished one.
void checkPendingJobs(Engine &eng, channel *ch)
{
    ch->thumbs_ready = 1;
    for (int i = 0; i < ch->profile_count && i < MAX_PROFILES; i++) {
        if (exists(analysisJobPath(eng, ch->id, i))) {
            report3("Tex not finished with profile %d\n", i);
            ch->thumbs_ready = 0;
            return;
        }
    }
}

// Writes the number as a child element of root and, when info is given, also as an attribute
// there. 32 characters hold any 64-bit value with sign and terminator.
void addNumber(XMLNODE *root, XMLNODE *info, const char *name, long long value)
{
    char text[32];
    std::snprintf(text, sizeof text, "%lld", value);
    XMLDOC_SetElementText(XMLDOC_AddElement(root, name), text);
    if (info)
        XMLDOC_SetAttribute(info, name, text);
}

// The chunk_info attributes carry either the sequence (live) or the chunk number (VoD), whereas
// the elements under root carry both. chunk must already be the final file name, because it is
// what the document gives as path.
void writeAnalysisJob(Engine &eng, const channel *ch, const profile *p, const std::string &chunk)
{
    std::string job = analysisJobPath(eng, ch->id, p->profilenr);
    XMLDOC *doc = XMLDOC_New(job.c_str());
    XMLNODE *root = XMLDOC_SetRoot(doc, "analysis");
    XMLNODE *info = XMLDOC_AddElement(root, "chunk_info");
    const bool live = p->streamtype == StreamType::Live;
    const char *streamtype = live ? "Live" : "VoD";

    XMLDOC_SetAttribute(info, "engine_id", std::to_string(eng.engineNo).c_str());
    XMLDOC_SetAttribute(info, "channel_id", std::to_string(ch->id).c_str());
    XMLDOC_SetAttribute(info, "profile_id", std::to_string(p->profilenr).c_str());
    XMLDOC_SetAttribute(info, "profile_bitrate", std::to_string(p->bitrate).c_str());
    XMLDOC_SetAttribute(info, "profile_streamtype", streamtype);
    if (live)
        XMLDOC_SetAttribute(info, "profile_sequence", std::to_string(p->sequence).c_str());
    else
        XMLDOC_SetAttribute(info, "profile_chunknr", std::to_string(p->chunknr).c_str());

    addNumber(root, nullptr, "engine_id", eng.engineNo);
    addNumber(root, nullptr, "channel_id", ch->id);
    addNumber(root, nullptr, "profile_id", p->profilenr);
    XMLDOC_SetElementText(XMLDOC_AddElement(root, "profile_streamtype"), streamtype);
    addNumber(root, nullptr, "profile_chunknr", p->chunknr);
    addNumber(root, nullptr, "profile_sequence", p->sequence);
    XMLDOC_SetElementText(XMLDOC_AddElement(root, "path"), chunk.c_str());

    report4("Saving XML\n");
    char error[XMLDOC_ERRLEN] = "";
    // A failed save is only logged; the document is still released below.
    if (!XMLDOC_Save(doc, error, nullptr))
        report1("XMLDOC_Save: %s\n", error);
    report4("Closing XML\n");
    XMLDOC_Free(doc);
}

} // namespace

// True for values above None with the exception of Other. Aes128 is what descrambleChunk can
// handle; it also tries Drm and rejects the rest.
int needsDescrambling(Encryption encryption)
{
    int value = encryptionValue(encryption);
    return value > encryptionValue(Encryption::None) && value != encryptionValue(Encryption::Other);
}

// Downloads one chunk, records its figures in p and then fetches its key if it has one. Decryption
// and hand-off are left to postProcessChannel, which finds the files by their paths. The early
// returns leave p with different contents, so the order of the assignments matters.
void fetchChunk(Engine &eng, profile *p, const char *url, int wait, float targetlength, float chunklength)
{
    channel *ch = channelOf(eng, p);
    const int nr = p->profilenr;
    std::string chunk = storedChunkPath(eng, ch, p);
    std::string chunkHeader = vrl_pathf(PATH_OTT_PR_CHUNK_HTTP_FMT, eng.engineNo, ch->id, nr);
    std::string key = vrl_pathf(PATH_OTT_PR_KEY_FMT, eng.engineNo, ch->id, nr);
    std::string keyHeader = vrl_pathf(PATH_OTT_PR_KEY_HTTP_FMT, eng.engineNo, ch->id, nr);

    // Twice the chunk length, but at least 10 seconds: 4 seconds give 10, 6 seconds give 12.
    int timeout = chunklength < 5.0f ? 10 : static_cast<int>(2 * chunklength);
    report2("Fetching chunk: %s\n", url);

    const char *body = nullptr; /* not analysed: downloaded to nowhere */
    // The range of nr is tested before it indexes analyse. A chunk that is not stored is still
    // downloaded in full, since the figures below are taken from the transfer.
    if (ch->postprocess && nr >= 0 && nr < MAX_PROFILES && ch->analyse[nr]) {
        // Giving up here happens before anything in p is changed, so the profile keeps the figures
        // of its previous chunk.
        if (wait && !waitForExtractor(analysisJobPath(eng, ch->id, nr), chunklength))
            return;
        report4("Analysis..\n");
        body = chunk.c_str();
    }

    double t0 = clockSeconds();
    FetchResult r = fetch(eng, {.url = url,
                                .timeout = timeout,
                                .bodyPath = body,
                                .headerPath = chunkHeader.c_str(),
                                .maxSize = CHUNK_MAX_SIZE,
                                .range = p->range[0] ? p->range : nullptr});
    // Stored before the result is tested, so that the profile receives the outcome of a failed
    // transfer too.
    keepFetchError(r, p);
    if (!r.ok()) {
        /* What a failed transfer left (an error page, a part) is no chunk:
         * it is never decrypted, analysed or handed over. */
        if (body)
            unlink(body);
        return;
    }
    double elapsed = clockSeconds() - t0;
    p->fetchtime = static_cast<float>(elapsed);
    // Avoids dividing by zero; without a length, headroom and actualbitrate keep their earlier
    // values.
    if (chunklength > 0) {
        // Share of the playing time spent on the download, in percent: 2.5 seconds for a 10 second
        // chunk give 25, and above 100 the download is slower than playback.
        p->headroom = clampToInt(p->fetchtime / chunklength * 100);
        // Bits per second of playing time, not of transfer: 1,250,000 bytes over 10 seconds give
        // 1,000,000. The transfer rate goes into dlbitrate.
        p->actualbitrate = clampToInt(r.bodySize / chunklength * 8);
    }
    p->chunklength = chunklength;
    p->targetlength = targetlength;
    // An empty transfer counts as no chunk. The lengths assigned just above are taken back to 0,
    // and no key is fetched.
    if (r.bytes == 0) {
        p->size = 0;
        p->targetlength = 0;
        p->chunklength = 0;
        p->dlbitrate = 0;
        return;
    }
    p->size = r.bodySize;
    /* A loopback transfer can finish within the clock's resolution. */
    double seconds = p->fetchtime > 0 ? p->fetchtime : 1e-6;
    // The clamp matters for very short transfers: 1000 bytes in the assumed microsecond would be
    // 8,000,000,000 bits per second, which is stored as INT_MAX.
    p->dlbitrate = clampToInt(r.bytes / seconds * 8);

    // The key goes to the path that decryptChunk reads. Channels that are not analysed never
    // decrypt, so they skip this request.
    if (ch->postprocess && !p->keyurl.empty()) {
        report4("Fetching decryption key\n");
        FetchResult keyResult = fetch(eng, {.url = p->keyurl.c_str(),
                                            .timeout = timeout,
                                            .bodyPath = key.c_str(),
                                            .headerPath = keyHeader.c_str(),
                                            .maxSize = CHUNK_MAX_SIZE});
        keepFetchError(keyResult, p);
        // Also prevents the key of an earlier chunk, stored under the same name, from being used
        // for this one.
        if (!keyResult.ok())
            unlink(key.c_str()); /* likewise no key */
    }
    report4("Exiting fetchChunk\n");
}

// Returns 0 on success and -1 on failure. Key and IV are both checked before aesDecryptFile is
// called, so a missing key or a malformed IV leaves the chunk as it was downloaded.
int decryptChunk(Engine &eng, const char *path, profile *p)
{
    ASSERT(path != nullptr && p != nullptr);
    std::string keyPath = vrl_pathf(PATH_OTT_PR_KEY_FMT, eng.engineNo, p->channel_id, p->profilenr);
    unsigned char key[AES_KEY_BYTES];
    if (!readAesKey(keyPath.c_str(), key)) {
        report2("Unable to read decryption key %s\n", keyPath.c_str());
        return -1;
    }
    std::string ivText;
    // An IV given by the playlist takes precedence. Otherwise HLS defines the media sequence
    // number as the IV, so p->sequence must still be that of the stored chunk.
    if (p->iv && !p->iv->empty()) {
        ivText = *p->iv;
    } else {
        ivText = sequenceIvText(p->sequence);
        report4("Using chunk-number based IV: %s\n", ivText.c_str());
    }
    unsigned char iv[AES_IV_BYTES];
    if (!ivFromText(ivText.c_str(), iv)) {
        report2("Invalid IV %s\n", ivText.c_str());
        return -1;
    }
    if (!aesDecryptFile(path, key, iv))
        return -1;
    report4("Decryption successful!\n");
    return 0;
}

// Failure is logged and not passed on; postProcessChannel goes on with whatever file is there.
void descrambleChunk(Engine &eng, profile *p)
{
    ASSERT(p != nullptr);
    report4("Descrambling chunk!\n");
    /* DRM-protected chunks are tried as AES-128 too: they fail there, and
     * the report says so. */
    if (p->encryption != Encryption::Aes128 && p->encryption != Encryption::Drm) {
        report1("Unsupported crypto\n");
        return;
    }
    std::string chunk = vrl_pathf(PATH_OTT_PR_CHUNK_FMT, eng.engineNo, p->channel_id, p->profilenr, "ts");
    if (decryptChunk(eng, chunk.c_str(), p) != 0)
        report1("Failed to descramble chunk\n");
}

// path comes in as the download name and leaves as the hand-off name, so a caller must not reuse
// the old name afterwards. The steps are the pending check, the preparation for the channel type,
// the choice of profile and last the job document.
void thumbnailChunk(Engine &eng, profile *p, std::string &path)
{
    channel *ch = channelOf(eng, p);
    // Relies on postProcessChannel visiting the profiles in rising order, so that thumbs_ready is
    // renewed before the other profiles read it.
    if (p->profilenr == firstAnalysedProfile(ch))
        checkPendingJobs(eng, ch);
    if (!ch->thumbs_ready) {
        // Only HLS in realtime mode goes on despite unfinished jobs; other channel types wait even
        // then.
        if (eng.inRealtimeMode() && ch->type == ChannelType::Hls) {
            report4("We are in realtimemode, continuing even if profiles are out of sync.\n");
        } else {
            report4("Not in realtime-mode, lets wait for all profiles to have thumbnails.\n");
            return;
        }
    }
    report3("Doing thumbnailing\n");
    switch (ch->type) {
    case ChannelType::Hls:
        report4("Prepearing HLS\n");
        renameForHandOff(path, ".thumb.ts");
        break;
    case ChannelType::Hds: {
        report4("Decoding HDS -> FLV\n");
        std::string flv = withExtension(path, ".flv");
        // The converter reads the chunk together with the .meta file of the same base name and
        // writes the .flv, which then takes the chunk's place in the job.
        runExternal({vrl_path(PATH_F4FCONV), path, withExtension(path, ".meta"), flv});
        path = flv;
        report4("Decoding done.\n");
        break;
    }
    case ChannelType::Rtmp:
        report4("Prepearing RTMP\n");
        renameForHandOff(path, ".thumb.flv");
        break;
    case ChannelType::Dash:
        report4("Prepearing DASH\n");
        renameForHandOff(path, ".thumb.mp4");
        break;
    default:
        report2("Analysis not supported for this format");
        return;
    }

    int thumbProfile = thumbnailProfile(ch);
    report4("profile->profilenr = %d, channel->thumb_profile = %d\n", p->profilenr, thumbProfile);
    // Any one of three reasons is enough for a job: alignment, which needs every profile, a flag
    // from thumbnailProfiles, or being the channel's thumbnail profile. A chunk turned away here
    // has already been prepared above but gets no job.
    if (!ch->alignment && !ch->thumb_profiles[p->profilenr] && p->profilenr != thumbProfile) {
        report4("!channel->alignment && !channel->thumb_profiles[profile->profilenr] && "
                "profile->profilenr != channel->thumb_profile\n");
        return;
    }
    if (!isVideoMediatype(p->mediatype))
        return;
    // Comes last because the job file is the signal to the extractor: once it appears, the chunk
    // must be complete under its final name.
    writeAnalysisJob(eng, ch, p, path);
}

// The order is fixed by the files: decryption works in place and must precede both readers, and
// trmeter must run before thumbnailChunk, which may rename the chunk or switch to another file.
void postProcessChannel(Engine &eng, channel *ch)
{
    ASSERT(ch != nullptr);
    for (int i = 0; i < ch->profile_count && i < MAX_PROFILES; i++) {
        profile *p = ch->profiles[i].get();
        if (!p)
            continue;
        std::string chunk = vrl_pathf(PATH_OTT_PR_CHUNK_FMT, eng.engineNo, ch->id, i, chunkExtension(ch->type));
        // Readability is tested anew before each step, as the chunk may never have been stored or
        // may have been removed by fetchChunk after a failed transfer.
        if (readable(chunk) && ch->postprocess && needsDescrambling(p->encryption))
            descrambleChunk(eng, p);
        if (readable(chunk) && ch->etr) {
            if (ch->type == ChannelType::Hls) {
                report3("Doing ETR analysis\n");
                runExternal({vrl_path(PATH_TRMETER), chunk});
            } else {
                report2("Unable to do ETR analysis on non HLS channel\n");
            }
        }
        if (readable(chunk) && ch->thumb)
            thumbnailChunk(eng, p, chunk);
    }
}

void writeThumbsDocument(Engine &eng, channel *ch)
{
    ASSERT(ch != nullptr);
    // Must come first, since the loop below reads the selection from ch->analyse and
    // ch->round_thumb_profile.
    selectAnalysedProfiles(ch);
    std::string path = vrl_pathf(PATH_OTT_CH_THUMBS_FMT, eng.engineNo, ch->id);
    XMLDOC *doc = XMLDOC_New(path.c_str());
    XMLNODE *root = XMLDOC_SetRoot(doc, "thumbs");
    for (int i = 0; i < ch->profile_count && i < MAX_PROFILES; i++) {
        profile *p = ch->profiles[i].get();
        report4("Should I extract profile: %d? ", i);
        if (!ch->analyse[i]) {
            report4("no...\n");
            continue;
        }
        report4("yes\n");
        if (!p || !isVideoMediatype(p->mediatype))
            continue;
        XMLNODE *e = XMLDOC_AddElement(root, "path");
        // Names the place where the job will appear; the file need not exist yet, as
        // postProcessChannel creates it only after a chunk has been fetched.
        XMLDOC_SetElementText(e, analysisJobPath(eng, ch->id, i).c_str());
        XMLDOC_SetAttribute(e, "profile_id", std::to_string(i).c_str());
        // At most one entry is marked, because round_thumb_profile holds a single index.
        XMLDOC_SetAttribute(e, "selected", i == ch->round_thumb_profile ? "true" : "false");
        XMLDOC_SetAttribute(e, "encryption", needsDescrambling(p->encryption) ? "true" : "false");
    }
    char error[XMLDOC_ERRLEN] = "";
    if (!XMLDOC_Save(doc, error, nullptr))
        report1("XMLDOC_Save: %s\n", error);
    XMLDOC_Free(doc);
}

} // namespace livemon
