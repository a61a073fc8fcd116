/* xml_testutil.h - small helpers shared by the XML document tests. */
#pragma once

#include <memory>
#include <string>

#include "clib/xmldoc.h"

namespace xmltest {

struct DocDeleter {
    void operator()(XMLDOC *d) const { XMLDOC_Free(d); }
};
using Doc = std::unique_ptr<XMLDOC, DocDeleter>;

inline Doc new_doc(const char *name = "doc.xml")
{
    return Doc(XMLDOC_New(name));
}

/* The tree in one line, stored forms: name[a=v,b=w]{text}(child;child).
 * A children list that exists but is empty shows as "()". */
inline std::string dump(const XMLNODE *e)
{
    std::string s = e->name;
    if (PLIST_Num(e->attributes) > 0) {
        s += "[";
        for (int i = 0; i < PLIST_Num(e->attributes); i++) {
            auto *a = static_cast<XMLATTRIB *>(PLIST_Get(e->attributes, i));
            s += (i ? "," : "") + std::string(a->name) + "=" + a->value;
        }
        s += "]";
    }
    if (e->text)
        s += "{" + std::string(e->text) + "}";
    if (e->children) {
        s += "(";
        for (int i = 0; i < PLIST_Num(e->children); i++)
            s += (i ? ";" : "") + dump(static_cast<XMLNODE *>(PLIST_Get(e->children, i)));
        s += ")";
    }
    return s;
}

/* Parses text into a new document; ok and error tell how it went. */
struct Parsed {
    Doc doc;
    int ok = 0;
    std::string error;
};

inline Parsed parse(const std::string &text, int skip_check = 1, int raw = 0)
{
    Parsed p{new_doc(), 0, {}};
    char error[XMLDOC_ERRLEN];
    p.ok = XMLDOC_OpenEx(p.doc.get(), text.c_str(), error, skip_check, raw);
    p.error = error;
    return p;
}

/* The document's text as saved, with its crc; "" without one. */
inline std::string text_of(XMLDOC *d, const char *release = nullptr)
{
    char *t = XMLDOC_GetText(d, release);
    if (!t)
        return "";
    std::string s(t);
    free(t);
    return s;
}

} // namespace xmltest
