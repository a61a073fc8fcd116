/* detect.cpp - manifest tests used by the type detection of a channel.
 *
 * HLS and HDS are recognised from the head of the file as text; Smooth
 * Streaming and DASH manifests are loaded with Mini-XML and searched for
 * their top element anywhere in the document. */
#include "handlers.h"
#include "xmlmanifest.h"
#include "file/unique_file.h"

#include <cstdio>
#include <cstring>
#include <memory>
#include <mxml.h>

namespace livemon {

namespace {

constexpr size_t HEAD_BYTES = 255;
/* Domain of the F4M manifest namespace. */
constexpr const char *F4M_NAMESPACE_DOMAIN = "ns.adobe.com";

/* Whether the first 255 bytes of the file hold needle. */
bool headContains(const char *path, const char *needle)
{
    UniqueFile f(std::fopen(path, "rb"));
    if (!f)
        return false;
    char head[HEAD_BYTES + 1];
    size_t n = std::fread(head, 1, HEAD_BYTES, f.get());
    size_t len = std::strlen(needle);
    for (size_t i = 0; i + len <= n; i++)
        if (std::memcmp(head + i, needle, len) == 0)
            return true;
    return false;
}

struct TreeDeleter {
    void operator()(mxml_node_t *n) const { mxmlDelete(n); }
};

/* Loads the file below a container element (so the declaration and the
 * root are both below one node) and looks for element name under it; the
 * search starts after the container, which itself never matches. */
bool xmlHoldsElement(const char *path, const char *name)
{
    UniqueFile f(std::fopen(path, "rb"));
    if (!f)
        return false;
    std::unique_ptr<mxml_node_t, TreeDeleter> top(loadBelowTop(f.get(), MXML_OPAQUE_CALLBACK));
    if (!top)
        return false;
    return mxmlFindElement(top.get(), top.get(), name, nullptr, nullptr, MXML_DESCEND) != nullptr;
}

} // namespace

int isHlsManifest(const char *path)
{
    return headContains(path, "#EXTM3U");
}

int isSmoothManifest(const char *path)
{
    return xmlHoldsElement(path, "SmoothStreamingMedia");
}

int isHdsManifest(const char *path)
{
    return headContains(path, F4M_NAMESPACE_DOMAIN);
}

int isDashManifest(const char *path)
{
    return xmlHoldsElement(path, "MPD");
}

} // namespace livemon
