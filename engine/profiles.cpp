/* profiles.cpp - profile rounds, chunk choice, realtime walk, sequence age. */
#include "profiles.h"

#include "channel.h"
#include "chunks.h"
#include "engine_context.h"
#include "status.h"
#include "urls.h"

#include "debug/print.h"
#include "system/timeutil.h"

#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <unistd.h>

namespace livemon {

namespace {

/* Takes over an owned text of the announced profile, if it has one. */
void takeOver(std::optional<std::string> *stored, std::optional<std::string> *announced)
{
    // Nothing announced leaves the stored text as it is, so a round that does not carry it keeps
    // the earlier one.
    if (!*announced)
        return;
    *stored = std::move(*announced);
    // A moved-from optional still counts as holding a value, so it is emptied here; otherwise a
    // second takeover would overwrite the stored text with a moved-from string.
    announced->reset();
}

// Zero, empty, Unread and Unknown mean "not announced" for the fields tested below, and the stored
// value then stays. A parser that needs a real zero stored has to write it itself after
// AddProfile(). Media type, backup, stages and bootstrap URL are copied whatever they hold.
void updateProfile(channel *ch, profile *p, profile *a)
{
    p->inUse = 1;
    p->old = 0;
    p->channel_id = ch->id;
    p->mediatype = a->mediatype;
    p->backup = a->backup;
    p->stages = a->stages;
    // Only 0 counts as unannounced: the -1 that the Smooth parser passes for a missing Bitrate is
    // stored.
    if (a->bitrate != 0)
        p->bitrate = a->bitrate;
    if (a->description[0])
        setText(p->description, STR_DESCRIPTION, a->description);
    if (!a->url.empty())
        setString(&p->url, a->url.c_str());
    if (!a->confurl.empty())
        setString(&p->confurl, a->confurl.c_str());
    /* Only HDS announces a bootstrap URL, and always, empty for an inline
     * bootstrap: the empty one has to replace a URL the profile had. */
    setString(&p->bootstrapUrl, a->bootstrapUrl.c_str());
    if (a->range[0])
        setText(p->range, STR_RANGE, a->range);
    takeOver(&p->bootstrapB64, &a->bootstrapB64);
    takeOver(&p->metadataB64, &a->metadataB64);
    if (a->chunklength != 0)
        p->chunklength = a->chunklength;
    if (a->targetlength != 0)
        p->targetlength = a->targetlength;
    if (a->sequence != 0)
        p->sequence = a->sequence;
    if (a->encryption != Encryption::Unread)
        p->encryption = a->encryption;
    if (a->streamtype != StreamType::Unknown)
        p->streamtype = a->streamtype;
    if (a->chunknr != 0)
        p->chunknr = a->chunknr;
    // The count starts a round at -1, so after three announcements it reads 2. It becomes a true
    // number of profiles only in profileRoundComplete().
    ch->profile_count++;
}

/* A new profile record for the slot. Profiles are numbered by slot as they
 * move, not only when the round completes: a parse that fails part-way
 * leaves the round open, and two profiles with one number would share
 * their work files. */
profile *newProfileAt(channel *ch, int slot)
{
    // Assigning here destroys a profile still held by the slot, so callers pass an empty slot or
    // one they mean to replace.
    ch->profiles[slot] = std::make_unique<profile>();
    profile *p = ch->profiles[slot].get();
    p->profilenr = slot;
    return p;
}

// Makes room at slot by moving the later profiles up one place: A, B, C with slot 1 becomes A,
// new, B, C. When the list is full, the profile in the last slot is dropped.
void insertProfile(channel *ch, int slot, profile *a)
{
    // Runs from the top down so that each profile moves into a place whose own occupant has
    // already moved on; the other direction would overwrite them.
    for (int i = MAX_PROFILES - 1; i > slot; i--) {
        ch->profiles[i] = std::move(ch->profiles[i - 1]);
        if (ch->profiles[i])
            ch->profiles[i]->profilenr = i;
    }
    updateProfile(ch, newProfileAt(ch, slot), a);
}

void normaliseSessionId(const SessionIdPatterns &ids, std::string *url)
{
    if (!url->empty())
        removeSessionId(ids, url);
}

/* Search from the newest entry towards the oldest. */
const ChunkEntry *findFromNewest(const ChunkList *list, int64_t sequence)
{
    // With repeated sequence numbers the entry nearest the end of the list wins.
    for (int i = list->count() - 1; i >= 0; i--)
        if ((*list)[i].sequence == sequence)
            return &(*list)[i];
    return nullptr;
}

void fetchEntry(Engine &eng, profile *p, const ChunkEntry *e, int wait)
{
    p->sequence = e->sequence;
    fetchChunk(eng, p, e->url.c_str(), wait, p->targetlength, p->chunklength);
}

} // namespace

// Marks the stored profiles as old instead of deleting them, so those announced again can be
// recognised and updated in place. Whatever is still old in profileRoundComplete() is removed
// there.
void newProfileRound(channel *ch)
{
    ASSERT(ch != nullptr);
    report4("newProfileRound\n");
    ch->chosenChunk = -1;
    ch->thumbs_ready = 0;
    // Stopping at the first empty slot relies on the list having no gaps: AddProfile() fills the
    // first free slot and profileRoundComplete() closes up the holes.
    for (const auto &p : ch->profiles) {
        if (!p)
            break;
        p->old = 1;
    }
    // Staying at -1 tells profileRoundComplete() that no profile was announced.
    ch->profile_count = -1;
}

// Walks the slots in order and inserts a new profile before the first one with a higher bitrate,
// so 1000 announced to 500 and 1500 lands in slot 1. Bitrate, description and confurl together
// identify a profile from an earlier round. Other code relies on this order, such as the choice of
// the thumbnail profile.
void AddProfile(Engine &eng, channel *ch, profile *a)
{
    ASSERT(ch != nullptr && a != nullptr);
    report1("AddProfile (bitrate: %d) (name: %s) (url: %s)\n", a->bitrate, a->description, a->confurl.c_str());
    for (int i = 0; i < MAX_PROFILES; i++) {
        profile *p = ch->profiles[i].get();
        if (!p)
            p = newProfileAt(ch, i);
        if (!p->inUse) {
            updateProfile(ch, p, a);
            return;
        }
        // Both sides are stripped before the comparison, or a session id that differs between
        // rounds would make a known profile look new. The stored one may still carry its id,
        // because a profile put into a fresh slot can be saved before reaching this point.
        normaliseSessionId(eng.sessionIds, &a->confurl);
        normaliseSessionId(eng.sessionIds, &p->confurl);
        if (p->bitrate > a->bitrate) {
            insertProfile(ch, i, a);
            return;
        }
        if (p->bitrate < a->bitrate)
            continue;
        if (std::strcmp(p->description, a->description) != 0)
            continue;
        if (p->confurl == a->confurl) {
            if (!p->old)
                report1("Something is fishy.. Should not readd same profile on the same pass (bitrate: %d) (name: %s)\n",
                        a->bitrate, a->description);
            p->old = 0;
            updateProfile(ch, p, a);
            return;
        }
        report1("Backup found! %s %s\n", p->confurl.c_str(), a->confurl.c_str());
        // The search goes on after flagging, so a backup can still match its own slot from the
        // last round, or be placed after the profile it doubles.
        a->backup = 1;
    }
    /* The list is full: the surplus keeps overwriting the last slot. */
    updateProfile(ch, ch->profiles[MAX_PROFILES - 1].get(), a);
}

// Closes up the list in place, keeping its order: with A, B and C where B is old, C moves to slot
// 1 and gets number 1. It has to run after the last AddProfile() of the round, since whatever is
// still marked old is deleted.
void profileRoundComplete(channel *ch)
{
    ASSERT(ch != nullptr);
    int w = 0;
    for (int i = 0; i < MAX_PROFILES; i++) {
        // Moving the profile out empties the slot, and a profile that is skipped is destroyed at
        // the end of the turn. The write position w cannot pass i, so no profile still to be
        // looked at is overwritten.
        std::unique_ptr<profile> p = std::move(ch->profiles[i]);
        if (!p || p->old)
            continue;
        p->profilenr = w;
        ch->profiles[w] = std::move(p);
        w++;
    }
    report4("profileRoundComplete: count: %d profilecount: %d name: %s\n", w, ch->profile_count, ch->name);
    // w replaces the running count, which began at -1 and also counts repeated announcements: five
    // distinct profiles leave 4 there but give 5 here.
    ch->profile_count = ch->profile_count == -1 ? 0 : w;
}

// Needs the final profile_count, so it belongs after profileRoundComplete().
void selectAnalysedProfiles(channel *ch)
{
    ASSERT(ch != nullptr);
    ch->round_thumb_profile = ch->thumb_profile;
    if (ch->round_thumb_profile == -1) {
        ch->round_thumb_profile = 0;
        // A thumb_profile of -1 leaves the choice to this search. Going down from the last slot
        // finds the video profile with the highest bitrate, as the list rises by bitrate; without
        // a video profile slot 0 stands.
        for (int i = ch->profile_count - 1; i >= 0; i--) {
            profile *p = ch->profiles[i].get();
            if (p && isVideoMediatype(p->mediatype)) {
                ch->round_thumb_profile = i;
                break;
            }
        }
    }
    if (ch->profile_count < 1)
        return;
    for (int i = 0; i < ch->profile_count && i < MAX_PROFILES; i++)
        ch->analyse[i] = ch->alignment || ch->thumb_profiles[i] || i == ch->round_thumb_profile;
}

// The first profile of a round finds chosenChunk at -1 and normally settles on its fallback; later
// profiles then find that number in their own lists. With fallback 120 present, the channel moves
// from -1 to 120 and the others look for 120 first.
std::optional<ChunkChoice> chooseChunk(channel *ch, profile *p, int64_t fallback)
{
    ASSERT(ch != nullptr && p != nullptr);
    const ChunkList *list = p->chunklist.get();
    if (!list)
        return std::nullopt;
    const ChunkEntry *e = findFromNewest(list, ch->chosenChunk);
    if (!e) {
        report4("Did not find chosen chunk %lld, falling back to: %lld\n", static_cast<long long>(ch->chosenChunk),
                static_cast<long long>(fallback));
        e = findFromNewest(list, fallback);
        if (e) {
            ch->chosenChunk = fallback;
        } else {
            report1("Both chosen and fallback chunk is missing from list\n");
            if (list->count() == 0)
                return std::nullopt;
            // Of five entries this takes index 3, and of a single entry index 0.
            e = &(*list)[list->count() >= 2 ? list->count() - 2 : 0];
            ch->chosenChunk = e->sequence;
        }
    }
    p->sequence = e->sequence;
    return ChunkChoice{e->url, e->sequence, p->targetlength, p->chunklength};
}

void fetchChoice(Engine &eng, profile *p, const ChunkChoice &choice)
{
    ASSERT(p != nullptr);
    fetchChunk(eng, p, choice.url.c_str(), 0, choice.targetlength, choice.chunklength);
}

void fetchChosenChunk(Engine &eng, channel *ch, profile *p, int64_t fallback)
{
    if (std::optional<ChunkChoice> choice = chooseChunk(ch, p, fallback))
        fetchChoice(eng, p, *choice);
}

namespace {

/* Starts the walk where the last round left off; false when the list lost
 * track of the last chunk fetched (the walk then restarts next round). */
bool resumeRealtime(channel *ch)
{
    // The list in slot 0 stands for all profiles. With last_downloaded at 0 there is nothing to
    // resume, and the walk picks its own starting chunk.
    profile *first = ch->profiles[0].get();
    if (ch->last_downloaded == 0 || !first || !first->chunklist)
        return true;
    const ChunkList *list = first->chunklist.get();
    // For example, last_downloaded 500 with a newest entry of 20 means the numbering started over.
    // Setting it to 0 lets the next round begin afresh instead of failing again.
    if (list->count() > 0 && ch->last_downloaded > list->newest().sequence) {
        setChannelError(ch, OTT_ERR_CONTENT, OTT_TXT_SEQ_BACKWARDS);
        report3("%s\n", OTT_TXT_SEQ_BACKWARDS);
        ch->last_downloaded = 0;
        return false;
    }
    if (!chunkListFind(list, ch->last_downloaded)) {
        setChannelError(ch, OTT_ERR_CONTENT, OTT_TXT_CHUNKS_LOST);
        report3("%s\n", OTT_TXT_CHUNKS_LOST);
        ch->last_downloaded = 0;
        return false;
    }
    // The walk starts on the chunk already fetched, which its comparison with last_downloaded
    // skips, and then steps to the one after it.
    ch->chosenChunk = ch->last_downloaded;
    return true;
}

/* Fetches the chunk of E for one analysed profile and hands it on. */
bool fetchRealtimeChunk(Engine &eng, channel *ch, profile *p, const ChunkEntry *e)
{
    fetchEntry(eng, p, e, 1);
    std::string path = storedChunkPath(eng, ch, p);
    // The stored file itself is the sign of success here; without it there is nothing to
    // descramble or make a thumbnail from.
    if (access(path.c_str(), R_OK) != 0) {
        report4("Waiting gave up, no ts-file found\n");
        return false;
    }
    if (needsDescrambling(p->encryption))
        descrambleChunk(eng, p);
    thumbnailChunk(eng, p, path);
    return true;
}

} // namespace

// Each turn of the outer loop takes one sequence number through the profiles, then steps to the
// next entry. With chunks 10 to 14 and last_downloaded 11, it skips 11, fetches 12 and 13, and
// leaves 14 until a newer chunk is listed.
void realtimeDownload(Engine &eng, channel *ch)
{
    ASSERT(ch != nullptr);
    if (!resumeRealtime(ch))
        return;
    for (;;) {
        bool fetched = false;
        bool throughAll = true;
        /* The chosen chunk in the list of the last profile looked at. */
        const ChunkList *list = nullptr;
        int at = -1;
        for (int slot = 0; slot < MAX_PROFILES; slot++) {
            profile *p = ch->profiles[slot].get();
            if (!p || !p->chunklist || p->chunklist->count() < 2)
                continue;
            writeStatus(eng, ch, slot);
            list = p->chunklist.get();
            if (ch->chosenChunk == -1)
                ch->chosenChunk = (*list)[list->count() - 2].sequence;
            at = list->find(ch->chosenChunk);
            if (at < 0) {
                setProfileError(p, OTT_ERR_CONTENT, OTT_TXT_NO_CHOSEN_CHUNK);
                report4("%s\n", OTT_TXT_NO_CHOSEN_CHUNK);
                throughAll = false;
                break;
            }
            const ChunkEntry *e = &(*list)[at];
            // The newest entry ends the pass for all profiles. As last_downloaded then stays put,
            // the chunk is taken up again in a later round.
            if (at == list->count() - 1) {
                report4("End of chunklist\n");
                throughAll = false;
                break;
            }
            // This test follows the list checks, so a profile that is not analysed can still end
            // the pass when its list lacks the chunk or ends with it.
            if (!ch->analyse[slot]) {
                report4("Skipping profile %d\n", slot);
                continue;
            }
            if (e->sequence <= ch->last_downloaded) {
                report4("Skipping %lld < %lld\n", static_cast<long long>(e->sequence),
                        static_cast<long long>(ch->last_downloaded));
                continue;
            }
            if (fetchRealtimeChunk(eng, ch, p, e))
                fetched = true;
        }
        // One stored file is enough to move on, provided no profile broke off the pass.
        if (throughAll && fetched && ch->chosenChunk > ch->last_downloaded) {
            report1("Downloaded chunk %lld for all profiles\n", static_cast<long long>(ch->chosenChunk));
            ch->last_downloaded = ch->chosenChunk;
        }
        if (ch->thumb)
            writeThumbsDocument(eng, ch);
        /* Moving on only to a higher number keeps a list with repeated or
         * falling sequence numbers from walking in circles. */
        if (at < 0 || at + 2 >= list->count() || (*list)[at + 1].sequence <= ch->chosenChunk)
            return;
        ch->chosenChunk = (*list)[at + 1].sequence;
        report4("Setting the chosenChunk to %lld\n", static_cast<long long>(ch->chosenChunk));
    }
}

// lastseen holds the time the current number was first seen, not the last call: sequence 40 seen
// at second 1000 and still there at 1012 gives age 12. A new number, a stream that is not live or
// a prevsequence of 0 restarts the age at 0.
void setManifestAge(profile *p)
{
    ASSERT(p != nullptr);
    report4("setManifestAge\n");
    for (;;) {
        int64_t now = monotonic_secs();
        if (p->prevsequence == 0 || p->prevsequence != p->sequence || p->streamtype != StreamType::Live) {
            p->prevsequence = p->sequence;
            p->sequence_age = 0;
            p->lastseen = now;
            break;
        }
        int64_t age = now - p->lastseen;
        if (age < 0) {
            p->prevsequence = 0; /* the clock went back: start the age afresh */
            // The second turn is sure to end the loop, because prevsequence is now 0 and takes the
            // first branch.
            continue;
        }
        p->sequence_age = static_cast<int>(age);
        break;
    }
    report4("Exit setManifestAge\n");
}

} // namespace livemon
