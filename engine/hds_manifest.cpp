/* hds_manifest.cpp - reading F4M manifests into profile descriptions.
 *
 * A channel manifest lists media elements; each becomes a profile that
 * either names its fragments directly (url) or a second-stage manifest of
 * its own (href). Bootstrap and DRM references are resolved here against
 * the bootstrapInfo and drmAdditionalHeader elements of the same document.
 * Nothing here transfers or touches the channel's profile table. */
#include "hds.h"

#include "channel.h"
#include "urls.h"
#include "xmlmanifest.h"

#include "debug/print.h"
#include "file/unique_file.h"

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <strings.h>

namespace livemon {

namespace {

/* encryption of an HDS profile: clear, or protected by a DRM header. */
constexpr Encryption HDS_ENC_CLEAR = Encryption::Other;
constexpr Encryption HDS_ENC_DRM = Encryption::Drm;

// Passing start as both node and limit keeps the search inside its subtree. A null attr accepts an
// element whatever its attributes.
mxml_node_t *findBelow(mxml_node_t *start, const char *name, const char *attr = nullptr,
                       const char *value = nullptr)
{
    return mxmlFindElement(start, start, name, attr, value, MXML_DESCEND);
}

/* The next element of that name after node, still below root. */
mxml_node_t *findNext(mxml_node_t *node, mxml_node_t *root, const char *name)
{
    // Resumes from node in document order, going into its children first, so nested elements of
    // that name are found too.
    return mxmlFindElement(node, root, name, nullptr, nullptr, MXML_DESCEND);
}

/* A bootstrapInfo element in force: its url, or its inline text. */
void takeBootstrapElement(mxml_node_t *info, const std::string &base, HdsBootstrapRef *ref)
{
    const char *url = mxmlElementGetAttr(info, "url");
    if (url) {
        // Text from an earlier element stays in ref here, which is why users of ref look at url
        // before text.
        ref->url = hdsMediaUrl(base, url);
        return;
    }
    // An empty but present url marks the bootstrap as inline; an absent one means no bootstrapInfo
    // has been met yet.
    ref->url = std::string();
    ref->text = f4mJoinedText(info);
}

StreamType streamTypeOf(mxml_node_t *root)
{
    const char *text = f4mText(findBelow(root, "streamType"));
    if (!text)
        return StreamType::Unknown;
    // Only the prefix counts and case is ignored, so "LiveEvent" is live. The value is
    // provisional: chooseHdsFragment replaces it from the bootstrap's live flag.
    if (strncasecmp(text, "live", 4) == 0)
        return StreamType::Live;
    if (strncasecmp(text, "recorded", 8) == 0)
        return StreamType::Vod;
    return StreamType::Unknown;
}

/* kbit/s of a bitrate attribute, kept small enough to scale to bit/s. */
int kbpsOf(const char *attr)
{
    if (!attr)
        return 0;
    long v = std::strtol(attr, nullptr, 10);
    // The limit is 2147483, so the caller's multiplication by 1000 gives at most 2147483000, which
    // fits an int. An attribute of "3000000" is held at that limit, and one without leading digits
    // gives 0.
    if (v > INT_MAX / 1000)
        return INT_MAX / 1000;
    if (v < INT_MIN / 1000)
        return INT_MIN / 1000;
    return static_cast<int>(v);
}

} // namespace

F4mDocument::~F4mDocument()
{
    if (top_)
        mxmlDelete(top_);
}

bool F4mDocument::load(const char *path)
{
    UniqueFile f(std::fopen(path, "rb"));
    if (!f)
        return false;
    load(f.get());
    return true;
}

void F4mDocument::load(FILE *stream)
{
    if (top_)
        mxmlDelete(top_);
    /* Nothing of a file with a syntax error is used. */
    top_ = loadBelowTop(stream, MXML_TEXT_CALLBACK);
}

mxml_node_t *F4mDocument::manifest() const
{
    return top_ ? findBelow(top_, "manifest") : nullptr;
}

const char *f4mText(mxml_node_t *element)
{
    if (!element)
        return nullptr;
    // The pointer belongs to the document's tree and dies with it, so callers copy what they keep.
    return mxmlGetText(element, nullptr);
}

std::optional<std::string> f4mJoinedText(mxml_node_t *element)
{
    if (!element)
        return std::nullopt;
    // Stays unset until a word is met, so an element without text differs from one with a text.
    std::optional<std::string> joined;
    for (mxml_node_t *c = mxmlGetFirstChild(element); c; c = mxmlGetNextSibling(c)) {
        if (mxmlGetType(c) != MXML_TEXT)
            continue;
        const char *word = mxmlGetText(c, nullptr);
        if (!word)
            continue;
        if (!joined)
            joined.emplace();
        joined->append(word);
        // The word that crosses the limit is cut, not dropped: with 65530 characters held, a word
        // of 10 adds its first 6 and the loop ends.
        if (joined->size() >= static_cast<size_t>(HDS_MAX_B64_TEXT)) {
            joined->resize(HDS_MAX_B64_TEXT);
            break;
        }
    }
    return joined;
}

int resolveBootstrapInfo(profile *target, mxml_node_t *root, mxml_node_t *media, HdsBootstrapRef *ref,
                         const std::string &base)
{
    ASSERT(target != nullptr && root != nullptr && media != nullptr && ref != nullptr);
    const char *infoId = mxmlElementGetAttr(media, "bootstrapInfoId");
    if (infoId) {
        mxml_node_t *info = findBelow(root, "bootstrapInfo", "id", infoId);
        if (!info) {
            report1("Error, Referenced bootstrapInfo missing!\n");
            setProfileError(target, OTT_ERR_CONTENT, HDS_TXT_NO_BOOTSTRAP);
            return 1;
        }
        takeBootstrapElement(info, base, ref);
        // Recorded on the profile only; the bootstrap just taken stays in use and the DRM
        // references are still resolved.
        if (!mxmlElementGetAttr(info, "profile")) {
            report2("Warning, Missing required attribute: profile\n");
            setProfileError(target, OTT_ERR_CONTENT, HDS_TXT_MISSING_ATTRIBUTE);
        }
    } else {
        // Without an id, the elements that have none themselves apply to the whole document, and
        // the last of them wins. If there are none, ref keeps what the previous media element left
        // in it.
        for (mxml_node_t *info = findBelow(root, "bootstrapInfo"); info; info = findNext(info, root, "bootstrapInfo"))
            if (!mxmlElementGetAttr(info, "id"))
                takeBootstrapElement(info, base, ref);
    }

    target->encryption = HDS_ENC_CLEAR;
    const char *drmId = mxmlElementGetAttr(media, "drmAdditionalHeaderId");
    if (drmId) {
        // Only the presence of the header matters; its content is not read.
        if (!findBelow(root, "drmAdditionalHeader", "id", drmId)) {
            report1("Error, Referenced drmAdditionalHeader missing!\n");
            setProfileError(target, OTT_ERR_CONTENT, HDS_TXT_DRM_MISSING);
            return 1;
        }
        target->encryption = HDS_ENC_DRM;
        return 0;
    }
    // Headers without an id protect media that names none. A second one marks the profile with an
    // error, but the result is still 0 and the profile stays encrypted.
    int global = 0;
    for (mxml_node_t *drm = findBelow(root, "drmAdditionalHeader"); drm; drm = findNext(drm, root, "drmAdditionalHeader")) {
        if (mxmlElementGetAttr(drm, "id"))
            continue;
        target->encryption = HDS_ENC_DRM;
        if (++global > 1) {
            report1("Warning, duplicate global drmAdditionalHeader!\n");
            setProfileError(target, OTT_ERR_CONTENT, HDS_TXT_DUPLICATE_TAGS);
        }
    }
    return 0;
}

// Builds one temporary profile per media element in document order. base is fixed before the loop,
// while ref and metadata live across it, so an element can inherit them from an earlier one.
bool readHdsMediaList(mxml_node_t *root, const char *channelUrl, const std::function<void(profile *)> &add)
{
    ASSERT(root != nullptr);
    std::string base = hdsManifestBase(channelUrl);
    StreamType streamtype = streamTypeOf(root);
    if (mxml_node_t *baseUrl = findBelow(root, "baseURL")) {
        const char *text = f4mText(baseUrl);
        if (!text)
            std::fputs("Error with baseurl!", stdout);
        else
            base = hdsApplyBaseUrl(base, text);
    }

    mxml_node_t *media = findBelow(root, "media");
    if (!media) {
        report1("Error, no url found!\n");
        return false;
    }
    HdsBootstrapRef ref;
    std::optional<std::string> metadata;
    for (bool first = true; media; media = findNext(media, root, "media"), first = false) {
        const char *url = mxmlElementGetAttr(media, "url");
        const char *href = mxmlElementGetAttr(media, "href");
        const char *bitrate = mxmlElementGetAttr(media, "bitrate");
        // Replaced only when this element has metadata text of its own; otherwise the previous
        // element's metadata applies to it as well.
        if (auto text = f4mJoinedText(findBelow(media, "metadata")))
            metadata = std::move(text);

        auto d = std::make_unique<profile>();
        std::string mediaUrl;
        // href wins when both attributes are present. Such a profile skips resolveBootstrapInfo,
        // so ref passes unchanged to the next element; parseStage2Profile resolves its references
        // later from its own manifest.
        if (href) {
            mediaUrl = hdsMediaUrl(base, href);
            d->stages = 2;
        } else if (url) {
            mediaUrl = hdsMediaUrl(base, url);
            // A missing reference ends the whole reading, although earlier profiles have already
            // been handed to add.
            if (resolveBootstrapInfo(d.get(), root, media, &ref, base))
                return false;
            d->stages = 1;
        } else {
            // Having neither attribute is malformed only for the first element. Later it just ends
            // the list: if the third of four lacks both, two profiles are kept and the fourth is
            // not looked at.
            if (first) {
                report1("Error, no url found!\n");
                return false;
            }
            break;
        }

        int kbps = kbpsOf(bitrate);
        // A bitrate of "2500" is stored as 2500000. A missing one is stored as -1, which keeps it
        // apart from a stated 0, though both are described as "0 kbps".
        d->bitrate = bitrate ? kbps * 1000 : -1;
        char description[STR_DESCRIPTION];
        std::snprintf(description, sizeof description, "%d kbps", kbps);
        setText(d->description, STR_DESCRIPTION, description);
        d->mediatype = HDS_MEDIATYPE;
        d->streamtype = streamtype;
        setString(&d->url, mediaUrl.c_str());
        // Both start as the media URL, but url is rewritten once a fragment is chosen, with
        // segment and fragment appended.
        setString(&d->confurl, mediaUrl.c_str());
        /* A second-stage profile takes its bootstrap from its own manifest:
         * one carried over from an earlier media element would choose a
         * fragment twice per round. */
        bool inline_ = d->stages == 1 && ref.url && ref.url->empty();
        // decodeProfileTexts fetches a nonempty URL and takes an empty one to mean inline text, so
        // second-stage profiles get neither URL nor text here.
        setString(&d->bootstrapUrl, d->stages == 1 && ref.url ? ref.url->c_str() : "");
        if (inline_ && ref.text)
            setString(&d->bootstrapB64, ref.text->c_str(), HDS_MAX_B64_TEXT);
        if (metadata)
            setString(&d->metadataB64, metadata->c_str(), HDS_MAX_B64_TEXT);
        // The profile is destroyed at the end of this pass, so add must copy or move out what it
        // needs and not keep the pointer.
        add(d.get());
    }
    return true;
}

} // namespace livemon
