/* xmlstr.h - streaming XML builder: a document text built by appending start
 * tags, attributes, texts and end tags instead of building a tree.
 *
 * The layout equals the tree writer's (two-space indentation, a leaf's text
 * on the line of its tags), so a finished text carries the same "crc" that
 * XMLDOC_Save would give the equivalent tree and passes the check of
 * XMLDOC_Open. With XMLSTR_NO_INDENT the text is still readable but no
 * longer passes that check. */
#pragma once

#include <cstdint>

#include "clib/xmldoc.h"

inline constexpr uint32_t STR_MAGIC = 0xF2C;
inline constexpr int STR_CURELSZ = 100; /* element names are shorter */

/* Option bits of XMLSTR_New. */
inline constexpr int XMLSTR_NO_INDENT = 16;
inline constexpr int XMLSTR_NO_DECLARATION = 32;

struct XMLSTR {
    uint32_t magic;   /* STR_MAGIC */
    char *name;       /* the file XMLSTR_Save writes */
    char *text;       /* NUL-terminated */
    int length;
    int capacity;
    int level;        /* open elements */
    int tagOpen;      /* a start tag awaits its '>' */
    int content;      /* the open element has text */
    int lineStart;    /* the next start tag needs no newline before it */
    int bits;
};

XMLSTR *XMLSTR_New(const char *name, int bits);
void XMLSTR_Free(XMLSTR *s);
/* Call before the first element. */
void XMLSTR_Stylesheet(XMLSTR *s, const char *href);
void XMLSTR_StartElement(XMLSTR *s, const char *name);
void XMLSTR_Attribute(XMLSTR *s, const char *name, const char *value);
void XMLSTR_Text(XMLSTR *s, const char *text);        /* literal, escaped here */
void XMLSTR_TextRaw(XMLSTR *s, const char *escaped);
void XMLSTR_EndElement(XMLSTR *s, const char *name);
void XMLSTR_Element(XMLSTR *s, const char *name, const char *text);
void XMLSTR_Append(XMLSTR *s, const char *text);
void XMLSTR_AppendBuilder(XMLSTR *s, XMLSTR *s2);
/* A tree element with its subtree, as a child at the current level. */
void XMLSTR_AppendNode(XMLSTR *s, XMLNODE *e);
void XMLSTR_SetLevel(XMLSTR *s, int level);
const char *XMLSTR_GetText(XMLSTR *s);
/* The file text with "crc" (and "release") on the root; nullptr when the
 * text has no root start tag. The caller frees it. */
char *XMLSTR_Finish(XMLSTR *s, const char *release);
int XMLSTR_Save(XMLSTR *s, char *error, const char *release);
