/* xmlmanifest.h - reading XML manifests (Smooth Streaming, DASH) with Mini-XML.
 *
 * A manifest is loaded below a top element the reader creates, so the XML
 * declaration and the document's root are siblings under one node that can
 * be searched as a whole. Lookups come in two kinds: direct children of an
 * element, or anywhere below it (document order). A file that does not load
 * is the manifest's fault, never the engine's: load() answers false. No
 * load leaves memory behind, whatever the file holds.
 * Also the number readings the manifest parsers share. */
#pragma once

#include <mxml.h>

#include <cstdint>
#include <cstdio>
#include <string>

namespace livemon {

/* Loads the stream below a new top element (cb as for mxmlLoadFile); the
 * top, or nullptr when the stream is not well-formed XML. The caller
 * deletes the top. */
mxml_node_t *loadBelowTop(FILE *stream, mxml_load_cb_t cb);

class ManifestXml {
public:
    ManifestXml() = default;
    ~ManifestXml();
    ManifestXml(const ManifestXml &) = delete;
    ManifestXml &operator=(const ManifestXml &) = delete;

    /* Loads path below a new top element; false when the file cannot be
     * opened or is not well-formed XML. */
    bool load(const char *path);
    mxml_node_t *top() const { return top_; }

private:
    mxml_node_t *top_ = nullptr;
};

/* Attribute value, or nullptr when absent (or element is nullptr). */
const char *xmlAttr(mxml_node_t *element, const char *name);
bool xmlHasAttr(mxml_node_t *element, const char *name);

/* Direct children named name. */
mxml_node_t *xmlFirstChild(mxml_node_t *parent, const char *name);
mxml_node_t *xmlNextChild(mxml_node_t *child, const char *name);
mxml_node_t *xmlLastChild(mxml_node_t *parent, const char *name);

/* Elements named name anywhere below start, in document order. */
mxml_node_t *xmlFirstBelow(mxml_node_t *start, const char *name);
mxml_node_t *xmlNextBelow(mxml_node_t *previous, mxml_node_t *start, const char *name);
mxml_node_t *xmlLastBelow(mxml_node_t *start, const char *name);

/* The element's text as a reader of words sees it: the first
 * whitespace-separated word of its first text child; empty when none. */
std::string xmlFirstWord(mxml_node_t *element);

/* Numbers as manifests give them: leading decimal digits, saturated at the
 * ends of the type's range rather than wrapping. */
int64_t manifestDecimal(const char *text);
uint64_t manifestUnsigned(const char *text);
int manifestInt(const char *text);
/* Seconds as a profile stores them, clamped to the range of float. */
float manifestSeconds(double seconds);

} // namespace livemon
