/* hds.cpp - one round of an HDS channel.
 *
 * The channel manifest is fetched and read into the profile round; every
 * profile's bootstrap (inline or fetched) is decoded into its work file and
 * chooses the fragment, the metadata goes beside the chunk for the FLV
 * conversion, and then each profile's fragment is downloaded. A profile
 * whose media element points to a second-stage manifest fetches and reads
 * that manifest itself every round. */
#include "hds.h"
#include "handlers.h"

#include "base64.h"
#include "channel.h"
#include "channels.h"
#include "chunks.h"
#include "engine.h"
#include "engine_context.h"
#include "http.h"
#include "manifest.h"
#include "profiles.h"
#include "status.h"
#include "urls.h"

#include "debug/print.h"
#include "engine_paths.h"
#include "file/unique_file.h"

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

namespace livemon {

namespace {

/* Writes the decoded Base64 text into a new file; false when it cannot be
 * created. report is printed once the file is open. */
bool writeDecoded(const std::string &path, const char *text, const char *report)
{
    UniqueFile f(std::fopen(path.c_str(), "w+"));
    if (!f)
        return false;
    report4("%s", report);
    std::vector<uint8_t> bytes = base64Decode(text ? text : "");
    if (!bytes.empty() && std::fwrite(bytes.data(), 1, bytes.size(), f.get()) != bytes.size())
        report1("Cannot write %s\n", path.c_str());
    return true;
}

/* Fetches the profile's bootstrap url into path; true when it came with
 * content (the profile's error tells why not). */
bool fetchBootstrap(Engine &eng, profile *p, const char *url, const std::string &path)
{
    std::string header = path + ".http";
    FetchResult r = fetch(eng, {.url = url,
                                .timeout = MANIFEST_TIMEOUT,
                                .bodyPath = path.c_str(),
                                .headerPath = header.c_str(),
                                .maxSize = HDS_MAX_BOOTSTRAP});
    keepFetchError(r, p);
    if (r.code == OTT_ERR_LARGE) {
        char text[STR_ALARMTXT];
        std::snprintf(text, sizeof text, HDS_TXT_LARGE_BOOTSTRAP_FMT, r.bodySize);
        setText(p->error, STR_ALARMTXT, text);
    }
    return r.received();
}

/* Bootstrap and metadata of a profile read from the channel manifest. The
 * profile's error is this round's bootstrap transfer error afterwards. */
void decodeProfileTexts(Engine &eng, channel *ch, profile *p, int slot)
{
    setProfileError(p, OTT_ERR_NONE, "");
    std::string bootstrap = vrl_pathf(PATH_OTT_PR_BOOTSTRAP_FMT, eng.engineNo, ch->id, slot);
    bool inlineBootstrap = p->bootstrapUrl.empty();
    if (inlineBootstrap && p->bootstrapB64) {
        if (writeDecoded(bootstrap, p->bootstrapB64->c_str(), "Decode bootstrapB64\n"))
            decodeBootstrap(bootstrap.c_str(), p);
    }
    setString(&p->bootstrapB64, nullptr);
    if (!inlineBootstrap) {
        report4("Decode bootstrapUrl\n");
        std::string url = p->bootstrapUrl;
        if (fetchBootstrap(eng, p, url.c_str(), bootstrap))
            decodeBootstrap(bootstrap.c_str(), p);
    }
    if (p->metadataB64)
        writeDecoded(vrl_pathf(PATH_OTT_PR_META_FMT, eng.engineNo, ch->id, slot), p->metadataB64->c_str(),
                     "Decode metadataB64\n");
    setString(&p->metadataB64, nullptr);
}

void downloadFragment(Engine &eng, profile *p)
{
    report4("parseProfile\n");
    std::string url = p->url;
    fetchChunk(eng, p, url.c_str(), 0, p->chunklength, p->chunklength);
}

/* A profile's error as one step of its round left it. */
struct ProfileError {
    int fail = 0;
    std::string text;
};

/* The fragment of a one-stage profile. Its bootstrap came with the channel
 * manifest before the profile's step began; when that transfer failed, the
 * failure stays the profile's error for the round: without the bootstrap
 * the fragment URL is only the media URL, and its outcome would hide the
 * cause. */
void downloadOneStageFragment(Engine &eng, profile *p, const ProfileError &bootstrap)
{
    downloadFragment(eng, p);
    if (bootstrap.fail != 0)
        setProfileError(p, bootstrap.fail, bootstrap.text.c_str());
}

} // namespace

int parseHdsManifest(Engine &eng, const char *path, channel *ch)
{
    ASSERT(path != nullptr && ch != nullptr);
    newProfileRound(ch);
    F4mDocument doc;
    if (!doc.load(path))
        return 1;
    mxml_node_t *root = doc.manifest();
    if (!root) {
        report1("Manifest not found!\n");
        return 1;
    }
    if (!readHdsMediaList(root, channelUrl(ch), [&eng, ch](profile *d) { AddProfile(eng, ch, d); }))
        return 1;
    report4("Master manifest parsed\n");
    profileRoundComplete(ch);
    for (int i = 0; i < MAX_PROFILES; i++) {
        profile *p = ch->profiles[i].get();
        if (p && p->inUse)
            decodeProfileTexts(eng, ch, p, i);
    }
    return 0;
}

int parseStage2Profile(Engine &eng, profile *p, channel *ch, int slot)
{
    ASSERT(p != nullptr && ch != nullptr);
    report4("parseStage2Profile\n");
    std::string manifest = vrl_pathf(PATH_OTT_PR_F4M_FMT, eng.engineNo, ch->id, slot);
    std::string header = vrl_pathf(PATH_OTT_PR_HTTP_FMT, eng.engineNo, ch->id, slot);
    FetchResult r = fetch(eng, {.url = p->url.c_str(),
                                .timeout = MANIFEST_TIMEOUT,
                                .bodyPath = manifest.c_str(),
                                .headerPath = header.c_str(),
                                .maxSize = ch->maxManifestSize});
    keepFetchError(r, p);
    p->manifestsize = r.bodySize;
    if (!r.received())
        return 1;

    F4mDocument doc;
    if (!doc.load(manifest.c_str()))
        return 1;
    mxml_node_t *root = doc.manifest();
    if (!root) {
        report1("Error, Second stage manifest not found!\n");
        setProfileError(p, OTT_ERR_CONTENT, HDS_TXT_MALFORMED);
        return 1;
    }
    std::string base = hdsManifestBase(p->url.c_str());
    if (mxml_node_t *baseUrl = mxmlFindElement(root, root, "baseURL", nullptr, nullptr, MXML_DESCEND)) {
        const char *text = f4mText(baseUrl);
        if (!text)
            report2("Error with baseURL!\n");
        else
            base = hdsApplyBaseUrl(base, text);
    }
    mxml_node_t *media = mxmlFindElement(root, root, "media", nullptr, nullptr, MXML_DESCEND);
    const char *url = media ? mxmlElementGetAttr(media, "url") : nullptr;
    if (!url) {
        report1(media ? "Error, Missing url for second stage media\n" : "Error, Missing second stage media\n");
        setProfileError(p, OTT_ERR_CONTENT, HDS_TXT_NO_MEDIA);
        return 1;
    }
    setString(&p->url, hdsMediaUrl(base, url).c_str());

    HdsBootstrapRef ref;
    if (resolveBootstrapInfo(p, root, media, &ref, base))
        return 1;
    std::string bootstrap = vrl_pathf(PATH_OTT_PR_BOOTSTRAP_FMT, eng.engineNo, ch->id, slot);
    if (!ref.url || ref.url->empty()) {
        if (!ref.text || !writeDecoded(bootstrap, ref.text->c_str(), "Decode bootstrapB64\n"))
            return 1;
    } else {
        report4("Decode bootstrapUrl\n");
        if (!fetchBootstrap(eng, p, ref.url->c_str(), bootstrap))
            return 1;
    }
    decodeBootstrap(bootstrap.c_str(), p);

    if (auto metadata = f4mJoinedText(mxmlFindElement(media, media, "metadata", nullptr, nullptr, MXML_DESCEND)))
        writeDecoded(vrl_pathf(PATH_OTT_PR_META_FMT, eng.engineNo, p->channel_id, p->profilenr), metadata->c_str(),
                     "Decode metadataB64\n");
    return 0;
}

HandlerResult processHdsChannel(Engine &eng, channel *ch)
{
    ASSERT(ch != nullptr);
    std::string manifest = vrl_pathf(PATH_OTT_CH_F4M_FMT, eng.engineNo, ch->id);
    if (!startChannelRound(eng, ch, PATH_OTT_CH_F4M_FMT, MANIFEST_TIMEOUT, true)) {
        writeStatus(eng, ch, STATUS_IDLE);
        return HandlerResult::Continue;
    }
    bool parsed = parseHdsManifest(eng, manifest.c_str(), ch) == 0;
    if (!parsed)
        setChannelError(ch, OTT_ERR_CONTENT, HDS_TXT_MALFORMED);
    /* Chunks of analysed profiles are stored as they are fetched. */
    selectAnalysedProfiles(ch);

    for (int i = 0; i < MAX_PROFILES; i++) {
        report4("Profile %d\n", i);
        profile *p = ch->profiles[i].get();
        if (!p || !p->inUse)
            break;
        if (channelListChanged(eng))
            return HandlerResult::ListReloaded;
        ProfileError bootstrap;
        if (parsed && p->stages != 2)
            bootstrap = {p->fail, p->error};
        startProfileStep(eng, ch, i);
        if (p->stages != 2)
            downloadOneStageFragment(eng, p, bootstrap);
        else if (parseStage2Profile(eng, p, ch, i) == 0)
            downloadFragment(eng, p);
        setManifestAge(p);
    }

    writeThumbsDocument(eng, ch);
    writeStatus(eng, ch, STATUS_IDLE);
    return HandlerResult::Continue;
}

} // namespace livemon
