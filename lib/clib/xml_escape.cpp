/* xml_escape.cpp - the stored form of element texts and attribute values.
 *
 * Five characters are held as entities, looked up in the fixed order of
 * "&\"'<>". Both directions size the result in a first pass and fill it in a
 * second; the two passes must agree. */
#include <cstdlib>
#include <cstring>

#include "clib/xml_private.h"

static const char SPECIALS[] = "&\"'<>";
static const char *const ENTITIES[] = {"&amp;", "&quot;", "&apos;", "&lt;", "&gt;"};
static const size_t ENTITY_LEN[] = {5, 6, 6, 4, 4};

/* Escaped text gets some slack, so small appends need no new area. */
static constexpr size_t ESCAPE_SLACK = 32;

char *xml_strndup(const char *s, size_t n)
{
    char *c = static_cast<char *>(malloc(n + 1));
    ASSERT(c != NULL);
    memcpy(c, s, n);
    c[n] = '\0';
    return c;
}

char *xml_strdup(const char *s)
{
    return xml_strndup(s, strlen(s));
}

static int special_index(char c, bool keep_amp)
{
    if (c == '\0' || (keep_amp && c == '&'))
        return -1;
    const char *p = strchr(SPECIALS, c);
    return p ? static_cast<int>(p - SPECIALS) : -1;
}

char *xml_escape(const char *s, bool keep_amp)
{
    size_t len = 0;
    for (const char *p = s; *p; p++) {
        int k = special_index(*p, keep_amp);
        len += k < 0 ? 1 : ENTITY_LEN[k];
    }
    char *out = static_cast<char *>(malloc(len + ESCAPE_SLACK + 1));
    ASSERT(out != NULL);
    size_t n = 0;
    for (const char *p = s; *p; p++) {
        int k = special_index(*p, keep_amp);
        if (k < 0) {
            out[n++] = *p;
        } else {
            memcpy(out + n, ENTITIES[k], ENTITY_LEN[k]);
            n += ENTITY_LEN[k];
        }
    }
    ASSERT(n == len);
    out[n] = '\0';
    return out;
}

/* At an ampersand: the index of the entity that starts there, or -1. */
static int entity_at(const char *p)
{
    for (int k = 0; k < 5; k++)
        if (strncmp(p, ENTITIES[k], ENTITY_LEN[k]) == 0)
            return k;
    return -1;
}

size_t xml_unescaped_length(const char *s)
{
    size_t len = 0;
    for (const char *p = s; *p; len++) {
        int k = *p == '&' ? entity_at(p) : -1;
        p += k < 0 ? 1 : ENTITY_LEN[k];
    }
    return len;
}

void xml_unescape_to(const char *s, char *out)
{
    size_t n = 0;
    for (const char *p = s; *p;) {
        int k = *p == '&' ? entity_at(p) : -1;
        if (k < 0) {
            out[n++] = *p++;
        } else {
            out[n++] = SPECIALS[k];
            p += ENTITY_LEN[k];
        }
    }
    out[n] = '\0';
}

char *xml_unescape(const char *s)
{
    size_t len = xml_unescaped_length(s);
    char *out = static_cast<char *>(malloc(len + 1));
    ASSERT(out != NULL);
    xml_unescape_to(s, out);
    ASSERT(strlen(out) == len);
    return out;
}
