/* xml_compare.cpp - comparison of a reference ("original") element tree with
 * a new one, stopping at the first difference and describing it.
 *
 * terncon uses it to redraw only when the configuration it receives differs
 * from the one on screen. Option bits select what counts (XMLCMP_ in
 * xmldoc.h): children, attributes, values, subset mode, strict order. An
 * element "has attributes" when it holds at least one; it "has children"
 * when its children list exists, as everywhere in the library. */
#include <cstring>
#include <string>

#include "clib/xml_private.h"

/* "parent/name", or "name" for an element without parent. */
static std::string where(const XMLNODE *e)
{
    // Messages name an element by its direct parent only, so "b" under "a" gives "a/b" however
    // deep "a" lies. The result is a temporary string, so callers use its c_str() only inside the
    // call that formats the message.
    if (!e->parent)
        return e->name;
    return std::string(e->parent->name) + "/" + e->name;
}

static bool has_attributes(const XMLNODE *e)
{
    return xml_num_attribs(e) > 0;
}

static XMLATTRIB *first_named(const XMLNODE *e, const char *name)
{
    for (int i = 0; i < xml_num_attribs(e); i++) {
        XMLATTRIB *a = xml_attrib(e, i);
        XML_CHECK_ATTRIB(a);
        if (strcmp(a->name, name) == 0)
            return a;
    }
    return nullptr;
}

// Checks run from cheap to detailed: presence, then count, then each attribute by name, so order
// within the list does not matter. With XMLCMP_SUBSET, e2 may lack attributes of e1 but may not
// bring new ones; otherwise the two sets of names must agree.
static int compare_attributes(XMLNODE *e1, XMLNODE *e2, int bits, char *error)
{
    bool subset = bits & XMLCMP_SUBSET;
    if (subset && has_attributes(e2) && !has_attributes(e1)) {
        xml_seterr(error, "There are unmatched attributes for element '%s' in the new XML-tree",
                   where(e2).c_str());
        return 0;
    }
    if (!subset && has_attributes(e1) != has_attributes(e2)) {
        xml_seterr(error,
                   "Not both '%s' elements contain attributes in the new and the original XML-tree",
                   where(e1).c_str());
        return 0;
    }
    // In subset mode an e2 without attributes passes here, whatever e1 holds.
    if (!has_attributes(e1) || !has_attributes(e2))
        return 1;
    if (!subset && xml_num_attribs(e1) != xml_num_attribs(e2)) {
        xml_seterr(error, "Number of attributes mismatch for element '%s'", where(e1).c_str());
        return 0;
    }
    int matched = 0;
    for (int i = 0; i < xml_num_attribs(e1); i++) {
        XMLATTRIB *a1 = xml_attrib(e1, i);
        XML_CHECK_ATTRIB(a1);
        XMLATTRIB *a2 = first_named(e2, a1->name);
        if (a2) {
            // Values are compared in their stored, escaped form. Without XMLCMP_VALUES an equal
            // name is enough.
            if ((bits & XMLCMP_VALUES) && strcmp(a1->value, a2->value) != 0) {
                xml_seterr(error, "Attribute values (%s and %s) mismatch for element '%s'",
                           a1->value, a2->value, where(e1).c_str());
                return 0;
            }
            matched++;
        } else if (!subset) {
            xml_seterr(error, "Attributes missing in new XML-tree for element '%s'",
                       where(e1).c_str());
            return 0;
        }
    }
    // Names are unique per element, so matched is the number of e2's attributes known to e1. If e1
    // has a, b, c and e2 has a, x, then matched is 1 and 2 > 1 reports the extra one.
    if (subset && xml_num_attribs(e2) > matched) {
        xml_seterr(error, "New document contains additional attributes for element '%s'",
                   where(e1).c_str());
        return 0;
    }
    return 1;
}

/* Names, text and attributes of the two elements themselves. */
static int compare_element(XMLNODE *e1, XMLNODE *e2, int bits, char *error)
{
    XML_CHECK_NODE(e1);
    XML_CHECK_NODE(e2);
    if (strcmp(e1->name, e2->name) != 0) {
        if (e1->parent && e2->parent)
            xml_seterr(error,
                       "The element-name differs (%s/%s and %s/%s) between the new and original XML-tree",
                       e1->parent->name, e1->name, e2->parent->name, e2->name);
        else
            xml_seterr(error,
                       "The element-name differs (%s and %s) between the new and original XML-tree",
                       e1->name, e2->name);
        return 0;
    }
    // Text counts only when both elements hold some; if either has none, this test is passed over.
    if ((bits & XMLCMP_VALUES) && e1->text && e2->text && strcmp(e1->text, e2->text) != 0) {
        xml_seterr(error, "Text value for element '%s' differs between new and original XML-tree",
                   where(e1).c_str());
        return 0;
    }
    // Both bits skip the attributes here. They differ one level down, where compare_children
    // clears XMLCMP_NO_TOP_ATTRIBUTES but passes XMLCMP_NO_ATTRIBUTES on.
    if (bits & (XMLCMP_NO_ATTRIBUTES | XMLCMP_NO_TOP_ATTRIBUTES))
        return 1;
    return compare_attributes(e1, e2, bits, error);
}

/* Children matched by name and content, in any order. */
static int compare_children(XMLNODE *e1, XMLNODE *e2, int bits, char *error)
{
    bool subset = bits & XMLCMP_SUBSET;
    // The list kind is read from e1 alone, so the original decides how freely the children may
    // vary.
    bool list = XMLDOC_IsList(e1);
    bool dyn_list = XMLDOC_IsDynList(e1);
    bool c1 = e1->children != nullptr, c2 = e2->children != nullptr;
    if (!subset && c1 != c2) {
        xml_seterr(error, "Not both '%s' elements contain children", where(e1).c_str());
        return 0;
    }
    // In subset mode an original without children still accepts new ones if it is marked as a list
    // or dynamic list.
    if (subset && c2 && !c1 && !list && !dyn_list) {
        xml_seterr(error, "Element '%s' in the XML-tree contains children while the original does not",
                   where(e2).c_str());
        return 0;
    }
    if (!c1 || !c2)
        return 1;
    int n1 = xml_num_children(e1), n2 = xml_num_children(e2);
    // The count must agree outside subset mode even for lists. For a dynamic list it is the only
    // thing checked about the children, as the loop below is skipped.
    if (!subset && n1 != n2) {
        xml_seterr(error, "Number of children differs for element '%s'", where(e1).c_str());
        return 0;
    }
    int matched = 0;
    if (!dyn_list) {
        int child_bits = bits & ~XMLCMP_NO_TOP_ATTRIBUTES;
        for (int i = 0; i < n1; i++) {
            XMLNODE *k1 = xml_child(e1, i);
            XML_CHECK_NODE(k1);
            bool named = false, equal = false;
            // Several children may share a name, so the search goes on past unequal namesakes
            // until one compares equal. A failed candidate has already written to error by then,
            // so error can hold a message although the result is 1; callers must go by the return
            // value.
            for (int j = 0; j < n2 && !equal; j++) {
                XMLNODE *k2 = xml_child(e2, j);
                XML_CHECK_NODE(k2);
                if (strcmp(k1->name, k2->name) != 0)
                    continue;
                named = true;
                equal = XMLDOC_CompareElements(k1, k2, child_bits, error);
            }
            if (equal) {
                matched++;
            } else if (named) {
                return 0; /* the message of the last failed comparison stands */
            } else if (!subset) {
                xml_seterr(error, "Element '%s/%s' is missing in the new XML-tree", e1->name,
                           k1->name);
                return 0;
            }
        }
    }
    // Lists may grow: children of e2 without a counterpart are accepted. For other elements in
    // subset mode, e1 with a, b and e2 with b, c gives matched 1 and n2 2, which fails below.
    if (!subset || list || dyn_list)
        return 1;
    if (n2 > matched) {
        xml_seterr(error,
                   "Element '%s' of the new XML-tree contains child-elements not present in the original",
                   where(e1).c_str());
        return 0;
    }
    return 1;
}

/* Children strictly pairwise, in order. */
static int compare_children_ordered(XMLNODE *e1, XMLNODE *e2, char *error)
{
    bool c1 = e1->children != nullptr, c2 = e2->children != nullptr;
    if (c1 != c2) {
        xml_seterr(error, "Not both %s elements contain children", e1->name);
        return 0;
    }
    if (!c1)
        return 1;
    int n = xml_num_children(e1);
    if (n != xml_num_children(e2)) {
        xml_seterr(error, "Number of children differs for element '%s'", e1->name);
        return 0;
    }
    // The loop goes through XMLDOC_CompareTrees, which takes no option bits, so below this level
    // values and attributes count whatever the first caller asked for.
    for (int i = 0; i < n; i++)
        if (!XMLDOC_CompareTrees(xml_child(e1, i), xml_child(e2, i), error))
            return 0;
    return 1;
}

// Recursive entry for the unordered comparison: compare_children calls back here for each pair of
// equal name. Returns 1 for equal and 0 at a difference. XMLCMP_ORDERED has an effect only
// together with XMLCMP_CHILDREN, and it leaves the other bits in force for e1 and e2 themselves
// only.
int XMLDOC_CompareElements(XMLNODE *e1, XMLNODE *e2, int bits, char *error)
{
    if (!compare_element(e1, e2, bits, error))
        return 0;
    if (!(bits & XMLCMP_CHILDREN))
        return 1;
    if (bits & XMLCMP_ORDERED)
        return compare_children_ordered(e1, e2, error);
    return compare_children(e1, e2, bits, error);
}

// Strict comparison with fixed options: values and attributes count at every level, and children
// must agree in number and position.
int XMLDOC_CompareTrees(XMLNODE *e1, XMLNODE *e2, char *error)
{
    if (!compare_element(e1, e2, XMLCMP_VALUES, error))
        return 0;
    return compare_children_ordered(e1, e2, error);
}
