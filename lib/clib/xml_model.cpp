/* xml_model.cpp - documents, elements and attributes in memory.
 *
 * Elements keep children and attributes in pointer lists created on first
 * use; an element whose children list exists counts as having children even
 * when the list became empty. Attribute names are unique per element and a
 * re-set attribute moves to the end. */
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "clib/xml_private.h"

// A null error means the caller wants no message. Otherwise the buffer must hold XMLDOC_ERRLEN
// bytes; longer messages are cut and still terminated. Each call overwrites the one before, so the
// last message stands.
void xml_seterr(char *error, const char *fmt, ...)
{
    if (!error)
        return;
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(error, XMLDOC_ERRLEN, fmt, ap);
    va_end(ap);
}

/* ---- records ---- */

XMLNODE *xml_node_new(const char *name, size_t namelen)
{
    // Zeroed memory is what makes a new element valid: no text, no parent, and null lists, which
    // mean that no children or attributes were ever added.
    XMLNODE *n = static_cast<XMLNODE *>(calloc(1, sizeof(XMLNODE)));
    ASSERT(n != NULL);
    n->magic = NODE_MAGIC;
    // The name is taken by length because the parser passes a piece of a line that is not
    // terminated at the name's end.
    n->name = xml_strndup(name, namelen);
    return n;
}

// Takes over value_owned, which must come from malloc and be escaped already; the name is copied.
static XMLATTRIB *attrib_new(const char *name, char *value_owned)
{
    XMLATTRIB *a = static_cast<XMLATTRIB *>(calloc(1, sizeof(XMLATTRIB)));
    ASSERT(a != NULL);
    a->magic = ATTRIB_MAGIC;
    a->name = xml_strdup(name);
    a->value = value_owned;
    return a;
}

static void attrib_free(XMLATTRIB *a)
{
    XML_CHECK_ATTRIB(a);
    // Changed before the memory goes back, so the record no longer carries the mark of a live
    // attribute.
    a->magic = ATTRIB_MAGIC * 16;
    free(a->name);
    free(a->value);
    free(a);
}

// Does not unlink e from its parent; XMLDOC_DeleteElement does that first. Without recursive the
// children survive, still pointing at e as their parent, so the caller must take them over. The
// parser uses this to drop its temporary top element and keep the real root.
void xml_node_free(XMLNODE *e, bool recursive)
{
    XML_CHECK_NODE(e);
    if (recursive)
        for (int i = 0; i < xml_num_children(e); i++)
            xml_node_free(xml_child(e, i), true);
    for (int i = 0; i < xml_num_attribs(e); i++)
        attrib_free(xml_attrib(e, i));
    if (e->attributes)
        PLIST_Free(e->attributes, 0);
    if (e->children)
        PLIST_Free(e->children, 0);
    e->magic = NODE_MAGIC * 16;
    free(e->name);
    free(e->text);
    free(e);
}

XMLNODE *xml_child(const XMLNODE *e, int i)
{
    return static_cast<XMLNODE *>(PLIST_Get(e->children, i));
}

int xml_num_children(const XMLNODE *e)
{
    return PLIST_Num(e->children);
}

XMLATTRIB *xml_attrib(const XMLNODE *e, int i)
{
    return static_cast<XMLATTRIB *>(PLIST_Get(e->attributes, i));
}

int xml_num_attribs(const XMLNODE *e)
{
    return PLIST_Num(e->attributes);
}

// Names are compared exactly, including case. The result still belongs to the element and is gone
// once the attribute is set again or removed.
XMLATTRIB *xml_find_attrib(XMLNODE *e, const char *name)
{
    for (int i = 0; i < xml_num_attribs(e); i++) {
        XMLATTRIB *a = xml_attrib(e, i);
        XML_CHECK_ATTRIB(a);
        if (strcmp(a->name, name) == 0)
            return a;
    }
    return nullptr;
}

/* ---- documents ---- */

XMLDOC *XMLDOC_New(const char *docname)
{
    XMLDOC *d = static_cast<XMLDOC *>(calloc(1, sizeof(XMLDOC)));
    ASSERT(d != NULL);
    d->magic = DOC_MAGIC;
    d->docname = xml_strdup(docname ? docname : "");
    return d;
}

// Releases the whole tree, so element pointers obtained from the document are invalid afterwards.
void XMLDOC_Free(XMLDOC *d)
{
    XML_CHECK_DOC(d);
    if (d->root)
        xml_node_free(d->root, true);
    d->magic = DOC_MAGIC * 16;
    free(d->docname);
    free(d->stylesheet);
    free(d);
}

XMLNODE *XMLDOC_SetRoot(XMLDOC *d, const char *name)
{
    XML_CHECK_DOC(d);
    // A document gets its root once; a second call stops here instead of losing the first tree.
    ASSERT(!d->root);
    d->root = xml_node_new(name, strlen(name));
    return d->root;
}

XMLNODE *XMLDOC_GetRoot(XMLDOC *d)
{
    XML_CHECK_DOC(d);
    return d->root;
}

void XMLDOC_SetStylesheet(XMLDOC *d, const char *href)
{
    XML_CHECK_DOC(d);
    // The old value is released before href is copied, so href must not point to the document's
    // own stylesheet.
    free(d->stylesheet);
    d->stylesheet = href ? xml_strdup(href) : nullptr;
}

XMLDOC *XMLDOC_Copy(XMLDOC *d, const char *docname)
{
    XML_CHECK_DOC(d);
    XMLDOC *c = XMLDOC_New(docname ? docname : d->docname);
    if (d->root) {
        // The new root is made from the name, then the branch copy with withTop 0 clones the
        // children below it.
        XMLNODE *root = XMLDOC_SetRoot(c, d->root->name);
        XMLDOC_AddBranchCopy(root, d->root, 0);
    }
    return c;
}

/* ---- elements ---- */

static void refuse_text_parent(const char *op, const XMLNODE *parent)
{
    // An element holds either text or children. This guards the side that adds children, set_text
    // the other; op only names the caller in the printed line.
    if (parent->text) {
        printf("%s: Parent(%s:%s) already has text - cannot have both text and children\n",
               op, parent->name, parent->text);
        ASSERT_FAIL("element with text cannot take children");
    }
}

static void append_child(XMLNODE *parent, XMLNODE *child)
{
    // Creating the list is what turns the element into one with children, so it waits until there
    // is a child to add.
    if (!parent->children)
        parent->children = PLIST_New(10);
    PLIST_Add(parent->children, child);
    child->parent = parent;
}

// With a null parent the element stands alone and belongs to the caller, who can hand it to
// XMLDOC_AttachElement later or release it with XMLDOC_DeleteElement.
XMLNODE *XMLDOC_AddElement(XMLNODE *parent, const char *name)
{
    if (parent) {
        XML_CHECK_NODE(parent);
        refuse_text_parent("AddElement", parent);
    }
    XMLNODE *n = xml_node_new(name, strlen(name));
    if (parent)
        append_child(parent, n);
    return n;
}

// Ownership of e passes to parent. e must not contain parent, or the tree would become a ring and
// recursive walks would not end.
void XMLDOC_AttachElement(XMLNODE *parent, XMLNODE *e)
{
    XML_CHECK_NODE(parent);
    XML_CHECK_NODE(e);
    refuse_text_parent("AttachElement", parent);
    if (e->parent) {
        printf("AttachElement: Element(%s) already has parent(%s)!\n", e->name, e->parent->name);
        ASSERT_FAIL("element already has a parent");
    }
    append_child(parent, e);
}

// Sets the copy's parent pointer but does not enter it in that parent's list; the caller does
// that.
static XMLNODE *deep_copy(XMLNODE *src, XMLNODE *parent)
{
    XML_CHECK_NODE(src);
    XMLNODE *c = xml_node_new(src->name, strlen(src->name));
    c->parent = parent;
    if (src->text) {
        c->text = xml_strdup(src->text);
    } else if (src->children) {
        int n = xml_num_children(src);
        // An empty children list is recreated too, so the copy still counts as having children; n
        // + 1 keeps the size at least 1.
        c->children = PLIST_New(n + 1);
        for (int i = 0; i < n; i++)
            PLIST_Add(c->children, deep_copy(xml_child(src, i), c));
    }
    if (src->attributes) {
        int n = xml_num_attribs(src);
        c->attributes = PLIST_New(n + 1);
        /* Stored values are already escaped: copied as they are. */
        for (int i = 0; i < n; i++) {
            XMLATTRIB *a = xml_attrib(src, i);
            XML_CHECK_ATTRIB(a);
            PLIST_Add(c->attributes, attrib_new(a->name, xml_strdup(a->value)));
        }
    }
    return c;
}

XMLNODE *XMLDOC_AddBranchCopy(XMLNODE *parent, XMLNODE *branch, int withTop)
{
    XML_CHECK_NODE(parent);
    XML_CHECK_NODE(branch);
    refuse_text_parent("AddBranchCopy", parent);
    if (withTop) {
        // The copy is complete before it is linked in, so branch may be parent itself or one of
        // its ancestors.
        XMLNODE *c = deep_copy(branch, parent);
        append_child(parent, c);
        return c;
    }
    // Here branch must not be parent: the count is read anew at each step and every append would
    // raise it. No single new element stands for the result, hence the null return.
    for (int i = 0; i < xml_num_children(branch); i++)
        append_child(parent, deep_copy(xml_child(branch, i), parent));
    return nullptr;
}

void XMLDOC_DeleteElement(XMLNODE *e)
{
    XML_CHECK_NODE(e);
    if (e->parent) {
        ASSERT(e->parent->children != NULL);
        // Unlinking comes first, so the parent never keeps a pointer to released memory. Its list
        // stays even when this was the last child, and the parent then still refuses text.
        int ix = PLIST_Find(e->parent->children, e);
        ASSERT(ix != -1);
        PLIST_Remove(e->parent->children, ix, 0);
    }
    xml_node_free(e, true);
}

// Takes over owned, which is escaped or null to clear the text; shown serves only the message. An
// existing but empty children list refuses text as well.
static void set_text(XMLNODE *e, char *owned, const char *shown)
{
    if (e->children) {
        printf("SetElementText: Node (%s:%s) already has children - cannot have both text and children\n",
               e->name, shown);
        free(owned);
        ASSERT_FAIL("element with children cannot take text");
    }
    free(e->text);
    e->text = owned;
}

void XMLDOC_SetElementText(XMLNODE *e, const char *text)
{
    XML_CHECK_NODE(e);
    // Every ampersand is escaped, so "a&lt;" is stored as "a&amp;lt;" and reads back unchanged.
    // Null removes the text, while "" is stored as an empty text and keeps children out.
    set_text(e, text ? xml_escape(text, false) : nullptr, text ? text : "");
}

void XMLDOC_SetElementTextRaw(XMLNODE *e, const char *escaped)
{
    XML_CHECK_NODE(e);
    set_text(e, escaped ? xml_strdup(escaped) : nullptr, escaped ? escaped : "");
}

int XMLDOC_GetElementText(XMLNODE *e, char *buf, int size)
{
    XML_CHECK_NODE(e);
    // An element with neither text nor children reads as empty text; one with children fails
    // below.
    if (!e->text && !e->children && size > 0) {
        buf[0] = '\0';
        return 1;
    }
    if (!e->text)
        return 0;
    size_t len = xml_unescaped_length(e->text);
    // The length excludes the terminator: stored "a&amp;b" unescapes to 3 characters and needs a
    // size of 4. On failure buf is left untouched.
    if (size <= 0 || len >= static_cast<size_t>(size))
        return 0;
    xml_unescape_to(e->text, buf);
    return 1;
}

int XMLDOC_GetElementName(XMLNODE *e, char *buf, int size)
{
    XML_CHECK_NODE(e);
    size_t len = strlen(e->name);
    if (size <= 0 || len >= static_cast<size_t>(size))
        return 0;
    memcpy(buf, e->name, len + 1);
    return 1;
}

/* ---- attributes ---- */

void XMLDOC_SetAttribute(XMLNODE *e, const char *name, const char *value)
{
    XMLDOC_SetAttributeEx(e, name, value, 1);
}

// name and value must not point into the attribute being replaced, because it is released before
// they are copied.
void XMLDOC_SetAttributeEx(XMLNODE *e, const char *name, const char *value, int literal)
{
    XML_CHECK_NODE(e);
    ASSERT(name != NULL);
    if (!e->attributes)
        e->attributes = PLIST_New(10);
    for (int i = xml_num_attribs(e) - 1; i >= 0; i--) {
        XMLATTRIB *a = xml_attrib(e, i);
        XML_CHECK_ATTRIB(a);
        if (strcmp(a->name, name) == 0) {
            PLIST_Remove(e->attributes, i, 0);
            attrib_free(a);
        }
    }
    // With literal 0 ampersands stay as they are, for input that already holds entities: "a&lt;b"
    // is kept, while literal 1 stores "a&amp;lt;b". Quotes and angle brackets are escaped either
    // way.
    char *stored = xml_escape(value ? value : "", literal == 0);
    PLIST_Add(e->attributes, attrib_new(name, stored));
}

// Returns 0 both for a missing attribute and for a buffer that is too small; XMLDOC_HasAttribute
// tells the two apart.
int XMLDOC_GetAttribute(XMLNODE *e, const char *name, char *buf, int size)
{
    XML_CHECK_NODE(e);
    XMLATTRIB *a = xml_find_attrib(e, name);
    if (!a)
        return 0;
    size_t len = xml_unescaped_length(a->value);
    if (size <= 0 || len >= static_cast<size_t>(size))
        return 0;
    xml_unescape_to(a->value, buf);
    return 1;
}

// The caller releases the result with free(); there is no size limit, and null means the attribute
// is absent.
char *XMLDOC_GetAttributeCopy(XMLNODE *e, const char *name)
{
    XML_CHECK_NODE(e);
    XMLATTRIB *a = xml_find_attrib(e, name);
    return a ? xml_unescape(a->value) : nullptr;
}

int XMLDOC_HasAttribute(XMLNODE *e, const char *name)
{
    XML_CHECK_NODE(e);
    return xml_find_attrib(e, name) != nullptr;
}

void XMLDOC_RemoveAttribute(XMLNODE *e, const char *name)
{
    XML_CHECK_NODE(e);
    for (int i = 0; i < xml_num_attribs(e); i++) {
        XMLATTRIB *a = xml_attrib(e, i);
        XML_CHECK_ATTRIB(a);
        if (strcmp(a->name, name) == 0) {
            PLIST_Remove(e->attributes, i, 0);
            attrib_free(a);
            // Stopping at the first hit is enough as names are unique, and it ends the loop before
            // the shifted list is read again.
            return;
        }
    }
}

/* ---- tree queries ---- */

int XMLDOC_HasChildren(XMLNODE *e)
{
    XML_CHECK_NODE(e);
    return e->children != nullptr;
}

// Adds to whatever list already holds. The elements still belong to the tree.
void XMLDOC_GetChildren(XMLNODE *e, PLIST *list)
{
    XML_CHECK_NODE(e);
    for (int i = 0; i < xml_num_children(e); i++)
        PLIST_Add(list, xml_child(e, i));
}

void XMLDOC_ReverseChildren(XMLNODE *e)
{
    XML_CHECK_NODE(e);
    int n = xml_num_children(e);
    // Swaps from the ends inwards: with 5 children 0 and 4, then 1 and 3 change places, and the
    // middle one stays.
    for (int i = 0; i < n / 2; i++) {
        printf("swapping %d and %d\n", i, n - 1 - i);
        PLIST_Swap(e->children, i, n - 1 - i);
    }
}

XMLNODE *XMLDOC_GetParent(XMLNODE *e)
{
    XML_CHECK_NODE(e);
    return e->parent;
}

int XMLDOC_GetXpath(XMLNODE *e, char *buf, int size)
{
    XML_CHECK_NODE(e);
    // Counts the leading slash and one slash after each name. For "b" under "a" that is 3 + 2 = 5
    // for "/a/b/", so size must be at least 6 with the terminator.
    size_t need = strlen(e->name) + 2;
    for (XMLNODE *a = e->parent; a; a = a->parent)
        need += strlen(a->name) + 1;
    if (size <= 0 || need >= static_cast<size_t>(size))
        return 0;
    /* Filled from the end: each name followed by its slash, the root by "/". */
    size_t pos = need;
    buf[pos] = '\0';
    for (XMLNODE *a = e; a; a = a->parent) {
        size_t len = strlen(a->name);
        buf[--pos] = '/';
        pos -= len;
        memcpy(buf + pos, a->name, len);
    }
    buf[--pos] = '/';
    ASSERT(pos == 0);
    return 1;
}

static int children_kind_is(XMLNODE *e, const char *kind)
{
    char buf[30];
    // A value too long for buf makes XMLDOC_GetAttribute return 0 and so counts as a different
    // kind, as does a missing attribute.
    return XMLDOC_GetAttribute(e, "xmlChildren", buf, sizeof buf) && strcmp(buf, kind) == 0;
}

int XMLDOC_IsList(XMLNODE *e)
{
    return children_kind_is(e, "list");
}

int XMLDOC_IsDynList(XMLNODE *e)
{
    return children_kind_is(e, "dynList");
}
