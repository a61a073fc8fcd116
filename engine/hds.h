/* hds.h - the handler of HTTP Dynamic Streaming channels.
 *
 * An HDS presentation is an F4M manifest whose media elements are the
 * profiles, plus a bootstrap box per profile that says which fragments
 * exist and when. Once a round the handler reads the manifest (following a
 * second-stage manifest where a media element points to one), decodes each
 * profile's bootstrap, picks the fragment to test (the one holding the
 * current media time when live, the next in order on demand) and then
 * downloads it as "<media url>Seg<n>-Frag<m>"; the readers only fetch what
 * they need to read (second-stage manifest, bootstrap), never the fragment. Each profile's metadata is decoded next
 * to its chunk so that a stored fragment can be turned into FLV.
 *
 * The pieces are split by what they need: hds_manifest.cpp reads manifests
 * (Mini-XML only), hds_bootstrap.cpp chooses fragments (box module only),
 * hds.cpp runs the round (transfers, profile rounds, status). */
#pragma once

#include "channel.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <mxml.h>
#include <optional>
#include <string>

struct BootstrapInfo;

namespace livemon {

struct Engine;
struct channel;
struct profile;

/* Codes and texts of manifest content errors. */
inline constexpr const char *HDS_TXT_MALFORMED = "Malformed manifest";
inline constexpr const char *HDS_TXT_NO_BOOTSTRAP = "No bootstrap present";
inline constexpr const char *HDS_TXT_MISSING_ATTRIBUTE = "Missing required attribute";
inline constexpr const char *HDS_TXT_DRM_MISSING = "Referenced DRM missing";
inline constexpr const char *HDS_TXT_DUPLICATE_TAGS = "Duplicate tags";
inline constexpr const char *HDS_TXT_NO_MEDIA = "No media present";
inline constexpr const char *HDS_TXT_LARGE_BOOTSTRAP_FMT = "Too large bootstrap file (%d bytes)";

inline constexpr MediaType HDS_MEDIATYPE = MediaType::Variant;
/* Largest bootstrap transferred or decoded, and largest Base64 text kept. */
inline constexpr int HDS_MAX_BOOTSTRAP = 65536;
inline constexpr int HDS_MAX_B64_TEXT = 65536;

/* Reads the channel manifest at path into the channel's profiles and
 * decodes their bootstraps and metadata; 0, or 1 when it is malformed. */
int parseHdsManifest(Engine &eng, const char *path, channel *ch);
/* Fetches and reads the second-stage manifest of the profile in slot, then
 * its bootstrap; 0 when the profile's fragment URL is ready for the handler
 * to download, 1 on a failure. */
int parseStage2Profile(Engine &eng, profile *p, channel *ch, int slot);

/* ---- manifests (hds_manifest.cpp) ---- */

/* A loaded F4M file; released with the object. */
class F4mDocument {
public:
    F4mDocument() = default;
    ~F4mDocument();
    F4mDocument(const F4mDocument &) = delete;
    F4mDocument &operator=(const F4mDocument &) = delete;

    /* false when the file cannot be opened. A file Mini-XML cannot read
     * loads as an empty document (no manifest element), also when only its
     * end is broken. */
    bool load(const char *path);
    /* The same from an open stream, read to its end. */
    void load(FILE *stream);
    /* The manifest element anywhere in the file, or none. */
    mxml_node_t *manifest() const;

private:
    mxml_node_t *top_ = nullptr;
};

/* The element's text: its first whitespace-separated word, or none. */
const char *f4mText(mxml_node_t *element);
/* Every word of the element's text joined without separators (Base64
 * texts wrapped over lines), at most HDS_MAX_B64_TEXT characters, or none
 * when it has no text. */
std::optional<std::string> f4mJoinedText(mxml_node_t *element);

/* Bootstrap reference carried from one media element to the next. */
struct HdsBootstrapRef {
    std::optional<std::string> url;  /* resolved URL; "" when inline */
    std::optional<std::string> text; /* inline Base64 bootstrap */
};

/* Resolves the bootstrap and DRM references of media into ref and the
 * target's encryption; errors into the target's error/fail. 0, or 1 when a
 * referenced element is missing. */
int resolveBootstrapInfo(profile *target, mxml_node_t *root, mxml_node_t *media, HdsBootstrapRef *ref,
                         const std::string &base);

/* Reads the media elements of a channel manifest below root into profile
 * descriptions handed to add (which may take the Base64 texts). channelUrl
 * is where the manifest came from. False when the manifest is malformed. */
bool readHdsMediaList(mxml_node_t *root, const char *channelUrl, const std::function<void(profile *)> &add);

/* ---- bootstraps (hds_bootstrap.cpp) ---- */

/* Reads at most HDS_MAX_BOOTSTRAP bytes of the file and chooses the
 * fragment; 0, or 1 when the file cannot be opened. */
int decodeBootstrap(const char *path, profile *p);
/* Chooses the profile's fragment from an abst box: streamtype, sequence,
 * url with "Seg%u-Frag%u" appended, chunklength and, on demand, chunknr. */
int chooseHdsFragment(const uint8_t *bytes, size_t length, profile *p);
/* The segment holding fragment ordinal n (1-based) by the segment run
 * tables; false when no table has entries. */
bool hdsSegmentOfOrdinal(const BootstrapInfo &info, uint64_t n, uint32_t *segment);

} // namespace livemon
