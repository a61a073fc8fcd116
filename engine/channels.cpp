/* channels.cpp - takes up the channel list into the channel table. */
#include "channels.h"

#include "channel.h"
#include "engine.h"
#include "engine_context.h"

#include "clib/plist.h"
#include "clib/xmldoc.h"
#include "debug/print.h"
#include "file/filetest.h"
#include "engine_paths.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <system_error>

namespace livemon {

namespace {

constexpr int ATTR_LEN = 1024; /* a value this long or longer counts as absent */

// Leaves value untouched when the attribute is absent, so a caller must test the result before
// using it. size is the limit handed to XMLDOC_GetAttribute and must not exceed ATTR_LEN, because
// buf is exactly that large.
bool getAttr(XMLNODE *e, const char *name, std::string &value, int size = ATTR_LEN)
{
    char buf[ATTR_LEN];
    if (!XMLDOC_GetAttribute(e, name, buf, size))
        return false;
    value = buf;
    return true;
}

/* Leading decimal number; a text without digits counts as 0. */
int leadingInt(const char *text, const char **end = nullptr)
{
    char *stop = nullptr;
    errno = 0;
    // strtol answers LONG_MAX or LONG_MIN on overflow, which the two range checks below turn into
    // the nearest int. With a 64-bit long, "3000000000" is read as it stands and then returned as
    // 2147483647.
    long v = std::strtol(text, &stop, 10);
    // Without digits stop equals text, which is how readThumbnailProfiles tells "no number here"
    // from a real 0.
    if (end)
        *end = stop;
    if (v > INT_MAX)
        return INT_MAX;
    if (v < INT_MIN)
        return INT_MIN;
    return static_cast<int>(v);
}

// absent stands in only for a missing attribute. One that is present but has no digits gives 0, so
// sleep="abc" yields 0 and not DEFAULT_SLEEP.
int intAttr(XMLNODE *e, const char *name, int absent)
{
    std::string v;
    return getAttr(e, name, v) ? leadingInt(v.c_str()) : absent;
}

// Compares the first four characters only, and case matters: "true" and "true " set the flag,
// while "True", "1" and a missing attribute leave it false.
bool flagAttr(XMLNODE *e, const char *name)
{
    std::string v;
    return getAttr(e, name, v) && v.compare(0, 4, "true") == 0;
}

// The mask keeps the low 31 bits, so the cast yields 0 to 2147483647 and a first generation is
// never negative.
int randomGeneration(Engine &eng)
{
    return static_cast<int>(eng.generations() & 0x7fffffff);
}

// Must run before the channel elements are taken up: takeUpChannel may overwrite the realtime mode
// set here with a channel's own mode, and the reverse order would lose that.
void readListAttributes(Engine &eng, XMLNODE *root)
{
    std::string v;
    setText(eng.userAgent, STR_USERAGENT, getAttr(root, "userAgent", v) ? v.c_str() : DEFAULT_USER_AGENT);
    setText(eng.device, STR_DEVICE, getAttr(root, "device", v) ? v.c_str() : "");
    eng.sleepTime = intAttr(root, "sleep", DEFAULT_SLEEP);
    /* Conformance checks: absent values keep the defaults, fewer than one
     * round counts as one. */
    const ConformanceSettings defaults;
    // The lower bound also catches text without digits: conformanceRaise="abc" reads as 0 and
    // becomes 1.
    eng.conformance.raiseRounds = std::max(1, intAttr(root, "conformanceRaise", defaults.raiseRounds));
    eng.conformance.clearRounds = std::max(1, intAttr(root, "conformanceClear", defaults.clearRounds));
    // Unlike the round counts, a margin of 0 is accepted; negative values are raised to it.
    eng.conformance.bitrateMarginPercent =
        std::max(0, intAttr(root, "conformanceBitrateMargin", defaults.bitrateMarginPercent));
    if (getAttr(root, "mode", v)) {
        eng.realtimeConfigured = eng.realtimeActive = leadingInt(v.c_str());
        report1("Realtime global mode: %d\n", eng.realtimeConfigured);
    } else {
        report1("Realtime global mode: undefined\n");
        eng.realtimeConfigured = eng.realtimeActive = 0;
    }
}

/* "0,2,150": numbers each optionally followed by one comma, up to the end
 * or the first place where no number can be read; 0..99 set their flag. */
bool readThumbnailProfiles(channel *ch, const std::string &text)
{
    // Tells whether at least one flag was set. For "0,2,150" profiles 0 and 2 are flagged and 150
    // is skipped, giving true; "150" alone gives false, and readChannelFlags then does not switch
    // thumbnails on.
    bool any = false;
    const char *s = text.c_str();
    while (*s) {
        const char *end = nullptr;
        int n = leadingInt(s, &end);
        // Nothing was consumed, so going on would loop forever on the same character. In "1,,2"
        // the second comma ends the reading here and profile 2 stays unflagged.
        if (end == s)
            break;
        if (n >= 0 && n < MAX_PROFILES) {
            ch->thumb_profiles[n] = 1;
            any = true;
        }
        s = end;
        if (*s == ',')
            s++;
    }
    return any;
}

// The entry points to the document that writeThumbsDocument later saves under the same path
// format, so both must keep using PATH_OTT_CH_THUMBS_FMT with the same engine and channel numbers.
void addThumbsEntry(const Engine &eng, XMLNODE *index, const channel *ch, int id)
{
    std::string doc = vrl_pathf(PATH_OTT_CH_THUMBS_FMT, eng.engineNo, id);
    XMLNODE *e = XMLDOC_AddElement(index, "path");
    XMLDOC_SetElementText(e, doc.c_str());
    XMLDOC_SetAttribute(e, "generation", std::to_string(ch->generation).c_str());
    XMLDOC_SetAttribute(e, "channel", std::to_string(id).c_str());
    report4("Adding %s to ottthumbs\n", doc.c_str());
}

// Runs on an existing record as well as a new one, so it assigns nearly every setting outright to
// clear what an earlier list left. The exception is type: it is written only for the RTMP flags
// and otherwise keeps its value until detectChannelType is called.
void readChannelFlags(channel *ch, XMLNODE *e)
{
    ch->maxManifestSize = intAttr(e, "maxManifestSize", DEFAULT_MAX_MANIFEST_SIZE);
    if (flagAttr(e, "rtmp"))
        ch->type = ChannelType::Rtmp;
    if (flagAttr(e, "rtmpLive")) {
        ch->type = ChannelType::Rtmp;
        ch->rtmpLive = 1;
    } else {
        ch->rtmpLive = 0;
    }
    ch->etr = flagAttr(e, "etr");
    ch->thumb = flagAttr(e, "thumb");
    // postprocess is what makes fetchChunk store chunks and postProcessChannel work on them. It is
    // derived first from the plain flags; alignment and thumbnailProfiles below can only switch it
    // on, so they have to come after this line.
    ch->postprocess = ch->etr || ch->thumb;
    // -1 means no profile was configured; thumbnailProfile in chunks.cpp then picks one itself.
    ch->thumb_profile = intAttr(e, "thumbProfile", -1);
    ch->alignment = flagAttr(e, "alignment");
    if (ch->alignment)
        ch->thumb = ch->postprocess = 1;
    /* Checks stay on unless the list says conformance="false". */
    std::string conformance;
    ch->conformance = !(getAttr(e, "conformance", conformance) && conformance.compare(0, 5, "false") == 0);
    // readThumbnailProfiles only sets flags, so without this a profile removed from the list would
    // stay flagged in a record that is kept.
    std::memset(ch->thumb_profiles, 0, sizeof ch->thumb_profiles);
    std::string list;
    if (getAttr(e, "thumbnailProfiles", list) && !list.empty() && readThumbnailProfiles(ch, list))
        ch->thumb = ch->postprocess = 1;
}

/* Takes up one channel element; false stops the take-up of the rest. */
bool takeUpChannel(Engine &eng, XMLNODE *e, bool seen[MAX_CHANNELS], XMLNODE *thumbsIndex)
{
    // The list serves several engines, so a foreign element is passed over and not treated as an
    // error. A missing attribute counts as engine 0.
    if (intAttr(e, "engine", 0) != eng.engineNo)
        return true;
    std::string v;
    // The mode belongs to the engine, not to the channel: each element of this engine that carries
    // one overwrites the last, so the final one read stays in force.
    if (getAttr(e, "mode", v)) {
        eng.realtimeConfigured = eng.realtimeActive = leadingInt(v.c_str());
        report1("Realtime specific mode: %d\n", eng.realtimeConfigured);
    }
    // Elements after this one stay unmarked in seen, and reloadChannelList releases every unmarked
    // id.
    if (!getAttr(e, "id", v)) {
        err(">>> Missing 'id' attribute\n");
        return false;
    }
    int id = leadingInt(v.c_str());
    // Guards the indexing of seen and eng.channels below. Only this element is skipped; the
    // following ones are still taken up.
    if (id < 0 || id >= MAX_CHANNELS) {
        report1("ERROR: channel id=%d is out of bounds!\n", id);
        return true;
    }
    std::string name;
    if (!getAttr(e, "name", name, STR_NAME)) {
        err(">>> Missing 'name' attribute\n");
        return false;
    }
    // Marked before the address is looked at, so that a channel without address keeps its record
    // and its error status instead of being released by reloadChannelList.
    seen[id] = true;
    ChannelPtr &slot = eng.channels[static_cast<size_t>(id)];
    if (!slot)
        slot = makeChannel(id, name.c_str(), randomGeneration(eng));
    channel *ch = slot.get();
    /* The id is the record's own from the start: whatever follows writes
     * this channel's documents and files, never those of channel 0. A
     * reset record starts afresh in a new record with the next generation. */
    auto reset = [&] {
        // The generation has to be read before the slot is dropped, as ch refers to the old
        // record. ch is then pointed at the new one, because the code after a reset goes on
        // writing through it.
        int generation = ch->generation;
        dropChannelSlot(eng, id);
        slot = makeChannel(id, name.c_str(), generation + 1);
        ch = slot.get();
    };
    ch->id = id;
    if (name != ch->name)
        reset();
    std::string address;
    if (!getAttr(e, "address", address)) {
        err(">>> Missing 'url' attribute\n");
        /* Kept as a channel without address: reported in its own status
         * document, never polled with an address it no longer has. */
        if (ch->url)
            reset();
        ch->inUse = 1;
        // A count of -1 keeps loops running from 0 to profile_count, such as those in chunks.cpp,
        // from visiting any profile.
        ch->profile_count = -1;
        setChannelError(ch, OTT_ERR_TRANSFER, OTT_TXT_NO_ADDRESS);
        return false;
    }
    // A changed address counts as a different stream and gets a fresh record; an unchanged one
    // keeps the record and its generation, so taking up the same list entry again does not restart
    // the channel.
    if (ch->url && address != *ch->url)
        reset();
    else if (!ch->url)
        setChannelError(ch, OTT_ERR_NONE, ""); /* no longer without address */
    // Comes after the possible reset so that the address lands in the record that stays in the
    // table.
    setString(&ch->url, address.c_str(), STR_URL);
    readChannelFlags(ch, e);
    // ch->thumb is final only after readChannelFlags, since alignment or thumbnailProfiles may
    // have switched it on.
    if (ch->thumb)
        addThumbsEntry(eng, thumbsIndex, ch, id);
    ch->inUse = 1;
    ch->profile_count = -1;
    ch->id = id;
    report1("Adding channel %s with url %s\n", ch->name, ch->url->c_str());
    // Called last, when the record already holds its address, flags and id.
    detectChannelType(eng, id);
    return true;
}

void takeUpList(Engine &eng, XMLDOC *list, XMLNODE *thumbsIndex, bool seen[MAX_CHANNELS])
{
    XMLNODE *root = XMLDOC_GetRoot(list);
    if (!root)
        return;
    readListAttributes(eng, root);
    PLIST *elements = PLIST_New(MAX_CHANNELS);
    XMLDOC_FindElements(list, nullptr, "/channel_list/ottChannel", elements);
    if (PLIST_Num(elements) == 0)
        err("Document has no child 'channel_list/ottChannel'\n");
    for (int i = 0; i < PLIST_Num(elements); i++)
        if (!takeUpChannel(eng, static_cast<XMLNODE *>(PLIST_Get(elements, i)), seen, thumbsIndex))
            break;
    PLIST_Free(elements, 0);
}

// The character after the number is part of each test, so that id 1 does not match the files of id
// 12: "ott1." fits "ott1.xml" but not "ott12.xml", and "ott_ch_1_" is kept apart from
// "ott_ch_12_".
bool isChannelFile(const std::string &name, int id)
{
    std::string status = "ott" + std::to_string(id) + ".";
    std::string work = "ott_ch_" + std::to_string(id);
    if (name.compare(0, status.size(), status) == 0)
        return true;
    if (name == "analysis_" + std::to_string(id) + "_conformance.xml")
        return true;
    return name.size() > work.size() && name.compare(0, work.size(), work) == 0 &&
           (name[work.size()] == '.' || name[work.size()] == '_');
}

bool anyChannel(const Engine &eng)
{
    for (const ChannelPtr &ch : eng.channels)
        if (ch)
            return true;
    return false;
}

/* A list with this crc is parsed: always until one was, then only when it
 * carries a crc other than the last parse's. */
bool crcWanted(const Engine &eng, uint32_t crc)
{
    // With a last crc of 5, a 7 asks for a parse, while 5 and 0 do not.
    return !eng.listParsed || (crc != 0 && crc != eng.listCrc);
}

} // namespace

void deleteChannelFiles(const Engine &eng, int id)
{
    namespace fs = std::filesystem;
    std::error_code ec;
    fs::path dir = vrl_pathf(PATH_OTT_STATE_FMT, eng.engineNo);
    // The error_code forms report failures without throwing. A directory that cannot be opened
    // ends the loop at once; a file that cannot be removed does not, because increment sets ec
    // anew before it is tested.
    for (fs::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        if (it->is_regular_file(ec) && isChannelFile(it->path().filename().string(), id))
            fs::remove(it->path(), ec);
    }
}

bool channelListChanged(const Engine &eng)
{
    std::string path = vrl_path(PATH_CHANNEL_LIST);
    if (!is_regular_file(path.c_str()))
        return anyChannel(eng);
    // The crc is compared first, so the whole document is opened only when there is something to
    // decide.
    if (!crcWanted(eng, XMLDOC_ReadFileCrc(path.c_str())))
        return false;
    /* A list that does not read leaves the table as it is (the take-ups
     * retry it); it must not end every pass at the first profile. */
    XMLDOC *list = XMLDOC_New(path.c_str());
    char error[XMLDOC_ERRLEN] = "";
    bool readable = XMLDOC_Open(list, nullptr, error) != 0;
    XMLDOC_Free(list);
    return readable;
}

int reloadChannelList(Engine &eng)
{
    std::string path = vrl_path(PATH_CHANNEL_LIST);
    if (!is_regular_file(path.c_str())) {
        // Asked before clearEngineState, since the answer is about the channels held until now.
        bool released = anyChannel(eng);
        clearEngineState(eng);
        makeStateDir(eng);
        err("No ott master xml-file found!\n");
        // Forgetting the parse makes crcWanted accept the next list whatever its crc, even one
        // equal to that of the vanished file.
        eng.listParsed = false;
        eng.listCrc = 0;
        return released ? 1 : 0;
    }
    uint32_t crc = XMLDOC_ReadFileCrc(path.c_str());
    if (!crcWanted(eng, crc))
        return 0;
    report1("XML changed, parsing it..\n");
    XMLDOC *list = XMLDOC_New(path.c_str());
    char error[XMLDOC_ERRLEN] = "";
    if (!XMLDOC_Open(list, nullptr, error)) {
        err("Unable to read the ott master xml-file %s: %s\n", path.c_str(), error);
        XMLDOC_Free(list);
        return 0;
    }
    // Recorded only once the document has opened. The failure path above leaves both values alone,
    // so the next call tries the same file again.
    eng.listCrc = crc;
    eng.listParsed = true;

    std::string indexPath = vrl_pathf(PATH_OTT_THUMBS_INDEX_FMT, eng.engineNo);
    XMLDOC *index = XMLDOC_New(indexPath.c_str());
    XMLNODE *indexRoot = XMLDOC_SetRoot(index, "channels");
    bool seen[MAX_CHANNELS] = {};
    takeUpList(eng, list, indexRoot, seen);
    // Saved after the take-up has added its entries. Without any thumbnail channel the index is
    // still rewritten, with no entries, which replaces those of an earlier list.
    if (!XMLDOC_Save(index, error, nullptr))
        std::printf("XMLDOC_Save: %s\n", error);
    XMLDOC_Free(index);
    XMLDOC_Free(list);

    // Covers every id, not just those with a record, so files left in the state directory for an
    // id that is not in use are removed too.
    for (int id = 0; id < MAX_CHANNELS; id++) {
        if (seen[id])
            continue;
        deleteChannelFiles(eng, id);
        dropChannelSlot(eng, id);
    }
    return 1;
}

} // namespace livemon
