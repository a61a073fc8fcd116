/* xmldoc.h - the XML document library every program keeps its documents in.
 *
 * A document owns one root element; elements own their children and their
 * attributes. Element texts and attribute values are held in escaped form,
 * so the writer copies them out unchanged and the getters unescape them.
 *
 * Files use a line-oriented layout: one element per line, a leaf's text on
 * the line of its start and end tag, attribute values in double quotes. The
 * root carries a "crc" attribute (CRC-32 of the document text without "crc"
 * and "release") and optionally a "release" attribute that the CRC does not
 * cover. Files are read and written under an exclusive whole-file lock
 * (filelock_name, 10 s wait); a file is never parsed or written without
 * it (only a value from its head is read without it).
 *
 * Records start with a magic number that every operation checks; a released
 * record gets its magic multiplied by 16. Programming errors (bad magic, no
 * record, text and children on one element) are fatal assertions; bad input
 * only ever makes an operation answer 0.
 *
 * Error buffers passed to these operations must hold XMLDOC_ERRLEN bytes;
 * longer messages are cut to fit. Texts returned as "new" are malloc()ed and
 * released by the caller with free(). */
#pragma once

#include <cstdint>

#include "clib/plist.h"

inline constexpr uint32_t DOC_MAGIC = 0xD0C;
inline constexpr uint32_t NODE_MAGIC = 0xE1E;
inline constexpr uint32_t ATTRIB_MAGIC = 0xA11;

/* Longest line the parser takes in one piece is MAXLLEN - 2; the writer
 * refuses any piece (start tag opening, one attribute, a leaf's text with its
 * end tag, an end tag) of MAXLLEN - 1 bytes or more. */
inline constexpr int MAXLLEN = 2500;
inline constexpr int XMLDOC_BUFSIZE = 2800;
inline constexpr int XMLDOC_ERRLEN = 1024;

struct XMLATTRIB {
    uint32_t magic; /* ATTRIB_MAGIC */
    char *name;
    char *value;    /* escaped */
};

struct XMLNODE {
    uint32_t magic;     /* NODE_MAGIC */
    char *name;
    PLIST *children;    /* of XMLNODE*; nullptr until the first child */
    PLIST *attributes;  /* of XMLATTRIB*; nullptr until the first attribute */
    char *text;         /* escaped; never together with children */
    XMLNODE *parent;    /* not owned; nullptr for a root or a free element */
};

struct XMLDOC {
    uint32_t magic;   /* DOC_MAGIC */
    char *docname;    /* file path, also the name in messages */
    char *stylesheet; /* href of an xml-stylesheet instruction, or nullptr */
    XMLNODE *root;
};

/* Documents. */
XMLDOC *XMLDOC_New(const char *docname);
void XMLDOC_Free(XMLDOC *d);
XMLNODE *XMLDOC_SetRoot(XMLDOC *d, const char *name);
XMLNODE *XMLDOC_GetRoot(XMLDOC *d);
void XMLDOC_SetStylesheet(XMLDOC *d, const char *href);
/* New document (named docname, or as d) whose root has d's root name and
 * copies of its children; root attributes and stylesheet are not copied. */
XMLDOC *XMLDOC_Copy(XMLDOC *d, const char *docname);

/* Parses text, or the file docname when text is nullptr, into d (which must
 * have no root). 1 on success; 0 with a message in error otherwise. */
int XMLDOC_Open(XMLDOC *d, const char *text, char *error);
/* skipUtf8Check: no UTF-8 validation. Element texts, like attribute values,
 * are taken as escaped file text: raw keeps them byte for byte, otherwise
 * quotes, apostrophes and '>' are escaped while entity references stay, so
 * every document XMLDOC_Save wrote opens either way with the same texts. */
int XMLDOC_OpenEx(XMLDOC *d, const char *text, char *error, int skipUtf8Check, int raw);
int XMLDOC_OpenRaw(XMLDOC *d, const char *text, char *error);
int XMLDOC_OpenUtf8(XMLDOC *d, const char *text, char *error);

/* Elements. */
XMLNODE *XMLDOC_AddElement(XMLNODE *parent, const char *name);
void XMLDOC_AttachElement(XMLNODE *parent, XMLNODE *e);
/* withTop: appends a copy of branch and returns it; otherwise appends
 * copies of branch's children and returns nullptr. */
XMLNODE *XMLDOC_AddBranchCopy(XMLNODE *parent, XMLNODE *branch, int withTop);
void XMLDOC_DeleteElement(XMLNODE *e);
void XMLDOC_SetElementText(XMLNODE *e, const char *text);       /* literal */
void XMLDOC_SetElementTextRaw(XMLNODE *e, const char *escaped);
int XMLDOC_GetElementText(XMLNODE *e, char *buf, int size);
int XMLDOC_GetElementName(XMLNODE *e, char *buf, int size);
void XMLDOC_SetAttribute(XMLNODE *e, const char *name, const char *value);
/* literal 1: value is plain text; 0: value may hold entity references. */
void XMLDOC_SetAttributeEx(XMLNODE *e, const char *name, const char *value, int literal);
int XMLDOC_GetAttribute(XMLNODE *e, const char *name, char *buf, int size);
char *XMLDOC_GetAttributeCopy(XMLNODE *e, const char *name);
int XMLDOC_HasAttribute(XMLNODE *e, const char *name);
void XMLDOC_RemoveAttribute(XMLNODE *e, const char *name);
int XMLDOC_HasChildren(XMLNODE *e);
void XMLDOC_GetChildren(XMLNODE *e, PLIST *list);
void XMLDOC_ReverseChildren(XMLNODE *e);
XMLNODE *XMLDOC_GetParent(XMLNODE *e);
/* "/root/child/.../e/" */
int XMLDOC_GetXpath(XMLNODE *e, char *buf, int size);
int XMLDOC_IsList(XMLNODE *e);
int XMLDOC_IsDynList(XMLNODE *e);

/* Path search: slash-separated name patterns with ? and * wildcards. Without
 * start the first pattern matches the root; with start, its children. */
XMLNODE *XMLDOC_FindElement(XMLDOC *d, XMLNODE *start, const char *path);
int XMLDOC_FindElements(XMLDOC *d, XMLNODE *start, const char *path, PLIST *list);
/* Drops from list every element whose attribute is missing or does not
 * match pattern. */
void XMLDOC_FilterByAttribute(PLIST *list, const char *attribute, const char *pattern);
int XMLDOC_WildcardMatch(const char *str, const char *pattern);

/* Writing and checking. */
int XMLDOC_Save(XMLDOC *d, char *error, const char *release);
/* The file text with crc (and release); nullptr without a root or when a
 * piece is too long. */
char *XMLDOC_GetText(XMLDOC *d, const char *release);
/* Writes text to path under the lock and truncates; always frees text. */
int XMLDOC_WriteFile(char *text, char *error, const char *path);
int XMLDOC_CheckCrc(XMLDOC *d);
uint32_t XMLDOC_ElementCrc(XMLNODE *e);
/* A value from the first lines of a file, without parsing it and without
 * the file lock, so a poll never waits for another program's save. */
int XMLDOC_ReadFileAttribute(const char *path, const char *name, char *buf, int size);
uint32_t XMLDOC_ReadFileCrc(const char *path);

/* Comparison of a reference tree e1 with a new tree e2. */
inline constexpr int XMLCMP_CHILDREN = 1;        /* recurse into children */
inline constexpr int XMLCMP_NO_ATTRIBUTES = 2;   /* ignore attributes everywhere */
inline constexpr int XMLCMP_SUBSET = 4;          /* e2 may lack, not add */
inline constexpr int XMLCMP_VALUES = 8;          /* texts and attribute values */
inline constexpr int XMLCMP_ORDERED = 16;        /* children strictly in order */
inline constexpr int XMLCMP_NO_TOP_ATTRIBUTES = 32; /* not e1's and e2's own */
int XMLDOC_CompareElements(XMLNODE *e1, XMLNODE *e2, int bits, char *error);
int XMLDOC_CompareTrees(XMLNODE *e1, XMLNODE *e2, char *error);
