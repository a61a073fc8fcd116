/* fuzz_xml.cpp - libFuzzer target for the XML document parser.
 *
 * The first input byte picks the mode (bit 0: skip the UTF-8 check, bit 1:
 * raw texts); the rest is the document text. Whatever parses must then
 * survive what programs do with a tree: searching it, comparing it with
 * itself (which must find it equal), writing it out and parsing that text
 * again, which must give the same tree. */
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "clib/xmldoc.h"

static int count_elements(XMLNODE *e)
{
    int n = 1;
    for (int i = 0; i < PLIST_Num(e->children); i++)
        n += count_elements(static_cast<XMLNODE *>(PLIST_Get(e->children, i)));
    return n;
}

static bool same_text(const char *a, const char *b)
{
    return std::strcmp(a ? a : "", b ? b : "") == 0;
}

/* Names, stored texts and values, in order; an emptied children list is
 * written as a leaf and reads back as none. */
static bool same_tree(XMLNODE *a, XMLNODE *b)
{
    if (std::strcmp(a->name, b->name) != 0 || !same_text(a->text, b->text))
        return false;
    int na = PLIST_Num(a->attributes), nb = PLIST_Num(b->attributes);
    if (na != nb)
        return false;
    for (int i = 0; i < na; i++) {
        auto *x = static_cast<XMLATTRIB *>(PLIST_Get(a->attributes, i));
        auto *y = static_cast<XMLATTRIB *>(PLIST_Get(b->attributes, i));
        if (std::strcmp(x->name, y->name) != 0 || std::strcmp(x->value, y->value) != 0)
            return false;
    }
    int ca = PLIST_Num(a->children), cb = PLIST_Num(b->children);
    if (ca != cb)
        return false;
    for (int i = 0; i < ca; i++)
        if (!same_tree(static_cast<XMLNODE *>(PLIST_Get(a->children, i)),
                       static_cast<XMLNODE *>(PLIST_Get(b->children, i))))
            return false;
    return true;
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

    /* Whatever the writer gives out opens again, both ways, as the same
     * tree. */
    char *text = XMLDOC_GetText(d, "fuzz");
    if (text) {
        for (int raw = 0; raw <= 1; raw++) {
            XMLDOC *again = XMLDOC_New("again.xml");
            if (!XMLDOC_OpenEx(again, text, error, 1, raw) || !same_tree(root, XMLDOC_GetRoot(again)))
                abort();
            XMLDOC_Free(again);
        }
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
