/* xml_private.h - what the XML modules share and nobody else needs:
 * record checks, the escape table, allocation helpers, the text generator
 * and message formatting into callers' error buffers. */
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "clib/xmldoc.h"
#include "debug/print.h"

#define XML_CHECK_DOC(d) \
    do { ASSERT(d != NULL); ASSERT(d->magic == DOC_MAGIC); } while (0)
#define XML_CHECK_NODE(n) \
    do { ASSERT(n != NULL); ASSERT(n->magic == NODE_MAGIC); } while (0)
#define XML_CHECK_ATTRIB(a) \
    do { ASSERT(a != NULL); ASSERT(a->magic == ATTRIB_MAGIC); } while (0)

/* malloc()ed copies; allocation failure is fatal. */
char *xml_strdup(const char *s);
char *xml_strndup(const char *s, size_t n);

/* Escaping: full replaces all five special characters; keep_amp leaves '&'
 * alone for values that may already hold entity references. */
char *xml_escape(const char *s, bool keep_amp);
size_t xml_unescaped_length(const char *s);
/* Writes the unescaped s and a terminator to out (unescaped length + 1). */
void xml_unescape_to(const char *s, char *out);
char *xml_unescape(const char *s);

/* Element internals. */
XMLNODE *xml_node_new(const char *name, size_t namelen);
void xml_node_free(XMLNODE *e, bool recursive);
XMLATTRIB *xml_find_attrib(XMLNODE *e, const char *name);
XMLNODE *xml_child(const XMLNODE *e, int i);
int xml_num_children(const XMLNODE *e);
XMLATTRIB *xml_attrib(const XMLNODE *e, int i);
int xml_num_attribs(const XMLNODE *e);

/* The file text of a document or a subtree. */
struct XmlText {
    std::string text;
};
void xml_gen_document(XmlText &out, const XMLDOC *d);
void xml_gen_element(XmlText &out, const XMLNODE *e, int level);
/* The longest line the parser reads in one piece. */
inline constexpr size_t XML_LINE_LIMIT = MAXLLEN - 2;
/* Elements with children nested this deep are refused by the parser. */
inline constexpr int XML_MAX_DEPTH = 1000;

/* "crc" value text to number: up to 8 hex digits. */
uint32_t xml_crc_from_hex(const char *s);

/* printf into an error buffer of XMLDOC_ERRLEN bytes, when there is one. */
void xml_seterr(char *error, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
