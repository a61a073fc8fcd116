/* xml_find.cpp - path search over an element tree, with wildcards.
 *
 * A path is a list of name patterns separated by slashes; '?' matches one
 * character and '*' any run. Without a start element the first pattern must
 * match the root; with one it is matched against the start's children. */
#include <cstring>

#include "clib/xml_private.h"
#include "file/filetest.h"

int XMLDOC_WildcardMatch(const char *str, const char *pattern)
{
    return wildcard_match(str, pattern);
}

/* Matches e against path; adds matches to found (or stops at the first when
 * found is nullptr and returns it). */
static XMLNODE *match_path(XMLNODE *e, const char *path, PLIST *found)
{
    XML_CHECK_NODE(e);
    while (*path == '/')
        path++;
    const char *end = strchr(path, '/');
    size_t seglen = end ? static_cast<size_t>(end - path) : strlen(path);
    if (!wildcard_match_len(e->name, strlen(e->name), path, seglen))
        return nullptr;
    const char *rest = path + seglen;
    if (*rest == '\0' || strcmp(rest, "/") == 0) {
        if (found)
            PLIST_Add(found, e);
        return e;
    }
    for (int i = 0; i < xml_num_children(e); i++) {
        XMLNODE *m = match_path(xml_child(e, i), rest, found);
        if (m && !found)
            return m;
    }
    return nullptr;
}

static XMLNODE *search(XMLDOC *d, XMLNODE *start, const char *path, PLIST *found)
{
    if (!path || !*path)
        return nullptr;
    if (start)
        XML_CHECK_NODE(start);
    else
        XML_CHECK_DOC(d);
    XMLNODE *top = start ? start : d->root;
    if (!top)
        return nullptr;
    if (strcmp(path, "/") == 0) {
        if (found)
            PLIST_Add(found, top);
        return top;
    }
    if (!start)
        return match_path(top, path, found);
    for (int i = 0; i < xml_num_children(start); i++) {
        XMLNODE *m = match_path(xml_child(start, i), path, found);
        if (m && !found)
            return m;
    }
    return nullptr;
}

XMLNODE *XMLDOC_FindElement(XMLDOC *d, XMLNODE *start, const char *path)
{
    return search(d, start, path, nullptr);
}

int XMLDOC_FindElements(XMLDOC *d, XMLNODE *start, const char *path, PLIST *list)
{
    search(d, start, path, list);
    return PLIST_Num(list) > 0;
}

void XMLDOC_FilterByAttribute(PLIST *list, const char *attribute, const char *pattern)
{
    char value[MAXLLEN];
    for (int i = PLIST_Num(list) - 1; i >= 0; i--) {
        XMLNODE *e = static_cast<XMLNODE *>(PLIST_Get(list, i));
        if (!XMLDOC_GetAttribute(e, attribute, value, sizeof value) ||
            !XMLDOC_WildcardMatch(value, pattern))
            PLIST_Remove(list, i, 0);
    }
}
