/* fuzz_xml.cpp - libFuzzer target for the XML document parser.
 *
 * The first input byte picks the mode (bit 0: skip the UTF-8 check, bit 1:
 * raw texts); the rest is the document text. Whatever parses must then
 * survive what programs do with a tree: searching it, comparing it with
 * itself (which must find it equal), writing it out and parsing that text
 * again. */
#include <cstdint>
#include <cstdlib>
#include <string>

#include "clib/xmldoc.h"

static int count_elements(XMLNODE *e)
{
    int n = 1;
    for (int i = 0; i < PLIST_Num(e->children); i++)
        n += count_elements(static_cast<XMLNODE *>(PLIST_Get(e->children, i)));
    return n;
}

static void exercise(XMLDOC *d)
{
    XMLNODE *root = XMLDOC_GetRoot(d);
    char error[XMLDOC_ERRLEN];
    if (!XMLDOC_CompareTrees(root, root, error))
        abort();
    /* Unordered matching is exponential on deep runs of same-named
     * children; keep it to trees of configuration size. */
    if (count_elements(root) <= 64 &&
        !XMLDOC_CompareElements(root, root, XMLCMP_CHILDREN | XMLCMP_VALUES, error))
        abort();

    PLIST *found = PLIST_New(0);
    XMLDOC_FindElements(d, nullptr, "/*/*", found);
    XMLDOC_FindElements(d, root, "?*/*", found);
    XMLDOC_FilterByAttribute(found, "id", "*1*");
    PLIST_Free(found, 0);

    char path[256];
    XMLDOC_GetXpath(root, path, sizeof path);
    XMLDOC_ElementCrc(root);

    char *text = XMLDOC_GetText(d, "fuzz");
    if (text) {
        XMLDOC *again = XMLDOC_New("again.xml");
        XMLDOC_OpenRaw(again, text, error);
        XMLDOC_Free(again);
        free(text);
    }
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size == 0)
        return 0;
    int mode = data[0];
    std::string text(reinterpret_cast<const char *>(data + 1), size - 1);
    XMLDOC *d = XMLDOC_New("fuzz.xml");
    char error[XMLDOC_ERRLEN];
    XMLDOC_OpenEx(d, text.c_str(), error, mode & 1, (mode >> 1) & 1);
    if (XMLDOC_GetRoot(d))
        exercise(d);
    XMLDOC_Free(d);
    return 0;
}
