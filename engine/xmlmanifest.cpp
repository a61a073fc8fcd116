/* xmlmanifest.cpp - Mini-XML loading and lookups for manifests. */
#include "xmlmanifest.h"

#include "debug/print.h"
#include "file/unique_file.h"

#include <cctype>
#include <cfloat>
#include <climits>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <memory>

namespace livemon {

namespace {

/* Mini-XML's complaints about a broken manifest are diagnostics, not errors
 * of the engine. */
void reportXmlError(const char *message)
{
    report3("XML: %s\n", message);
}

/* Mini-XML lets a close tag of the top's name end the top itself; what
 * the file holds after it then belongs to no node and is never released.
 * No close tag can name an element whose name holds a space. */
constexpr const char *TOP_NAME = "manifest file";

bool isNamed(mxml_node_t *node, const char *name)
{
    if (mxmlGetType(node) != MXML_ELEMENT)
        return false;
    const char *n = mxmlGetElement(node);
    return n && std::strcmp(n, name) == 0;
}

} // namespace

ManifestXml::~ManifestXml()
{
    if (top_)
        mxmlDelete(top_);
}

mxml_node_t *loadBelowTop(FILE *stream, mxml_load_cb_t cb)
{
    ASSERT(stream != nullptr);
    mxml_node_t *top = mxmlNewElement(MXML_NO_PARENT, TOP_NAME);
    ASSERT(top != nullptr);
    /* On a syntax error Mini-XML releases only the first node it made; the
     * rest hangs below the top and goes with it. */
    if (!mxmlLoadFile(top, stream, cb)) {
        mxmlDelete(top);
        return nullptr;
    }
    return top;
}

bool ManifestXml::load(const char *path)
{
    if (top_) {
        mxmlDelete(top_);
        top_ = nullptr;
    }
    UniqueFile f(std::fopen(path, "rb"));
    if (!f)
        return false;
    mxmlSetErrorCallback(reportXmlError);
    top_ = loadBelowTop(f.get(), MXML_OPAQUE_CALLBACK);
    return top_ != nullptr;
}

const char *xmlAttr(mxml_node_t *element, const char *name)
{
    return element ? mxmlElementGetAttr(element, name) : nullptr;
}

bool xmlHasAttr(mxml_node_t *element, const char *name)
{
    return xmlAttr(element, name) != nullptr;
}

mxml_node_t *xmlFirstChild(mxml_node_t *parent, const char *name)
{
    if (!parent)
        return nullptr;
    for (mxml_node_t *n = mxmlGetFirstChild(parent); n; n = mxmlGetNextSibling(n))
        if (isNamed(n, name))
            return n;
    return nullptr;
}

mxml_node_t *xmlNextChild(mxml_node_t *child, const char *name)
{
    for (mxml_node_t *n = child ? mxmlGetNextSibling(child) : nullptr; n; n = mxmlGetNextSibling(n))
        if (isNamed(n, name))
            return n;
    return nullptr;
}

mxml_node_t *xmlLastChild(mxml_node_t *parent, const char *name)
{
    mxml_node_t *last = nullptr;
    for (mxml_node_t *n = xmlFirstChild(parent, name); n; n = xmlNextChild(n, name))
        last = n;
    return last;
}

mxml_node_t *xmlFirstBelow(mxml_node_t *start, const char *name)
{
    return start ? mxmlFindElement(start, start, name, nullptr, nullptr, MXML_DESCEND) : nullptr;
}

mxml_node_t *xmlNextBelow(mxml_node_t *previous, mxml_node_t *start, const char *name)
{
    return previous ? mxmlFindElement(previous, start, name, nullptr, nullptr, MXML_DESCEND) : nullptr;
}

mxml_node_t *xmlLastBelow(mxml_node_t *start, const char *name)
{
    mxml_node_t *last = nullptr;
    for (mxml_node_t *n = xmlFirstBelow(start, name); n; n = xmlNextBelow(n, start, name))
        last = n;
    return last;
}

std::string xmlFirstWord(mxml_node_t *element)
{
    if (!element)
        return "";
    for (mxml_node_t *n = mxmlGetFirstChild(element); n; n = mxmlGetNextSibling(n)) {
        if (mxmlGetType(n) != MXML_OPAQUE)
            continue;
        const char *text = mxmlGetOpaque(n);
        if (!text)
            return "";
        while (*text && std::isspace(static_cast<unsigned char>(*text)))
            text++;
        const char *end = text;
        while (*end && !std::isspace(static_cast<unsigned char>(*end)))
            end++;
        return std::string(text, end);
    }
    return "";
}

int64_t manifestDecimal(const char *text)
{
    return text ? std::strtoll(text, nullptr, 10) : 0;
}

uint64_t manifestUnsigned(const char *text)
{
    return text ? std::strtoull(text, nullptr, 10) : 0;
}

int manifestInt(const char *text)
{
    int64_t v = manifestDecimal(text);
    if (v > INT_MAX)
        return INT_MAX;
    if (v < INT_MIN)
        return INT_MIN;
    return static_cast<int>(v);
}

float manifestSeconds(double seconds)
{
    if (seconds > FLT_MAX)
        return FLT_MAX;
    if (seconds < -FLT_MAX)
        return -FLT_MAX;
    return static_cast<float>(seconds);
}

} // namespace livemon
