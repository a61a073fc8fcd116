/* xmlstr.cpp - the streaming XML builder.
 *
 * The text grows in steps of at least 32000 bytes. Finishing cuts any
 * "release" attribute out of the root's start tag, takes the CRC-32 of the
 * text, and inserts "crc" (and the new "release") at the end of that tag,
 * exactly where the tree writer puts them. */
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "algo/crc.h"
#include "clib/xml_private.h"
#include "clib/xmlstr.h"

static constexpr int STR_STEP = 32000;
static const char DECLARATION[] = "<?xml version=\"1.0\"?>\n";
static constexpr int DECLARATION_LEN = sizeof DECLARATION - 1;

#define STR_CHECK(s) \
    do { ASSERT(s != NULL); ASSERT(s->magic == STR_MAGIC); } while (0)

static void append_n(XMLSTR *s, const char *p, size_t n)
{
    ASSERT(n < static_cast<size_t>(INT32_MAX - s->capacity));
    int len = static_cast<int>(n);
    if (s->length + len >= s->capacity) {
        int grow = len > STR_STEP ? len : STR_STEP;
        char *t = static_cast<char *>(realloc(s->text, static_cast<size_t>(s->capacity + grow)));
        ASSERT(t != NULL);
        s->text = t;
        s->capacity += grow;
    }
    memcpy(s->text + s->length, p, n);
    s->length += len;
    s->text[s->length] = '\0';
}

static void append(XMLSTR *s, const char *p)
{
    append_n(s, p, strlen(p));
}

static void indent(XMLSTR *s)
{
    if (s->bits & XMLSTR_NO_INDENT)
        return;
    for (int i = 0; i < s->level; i++)
        append_n(s, "  ", 2);
}

XMLSTR *XMLSTR_New(const char *name, int bits)
{
    XMLSTR *s = static_cast<XMLSTR *>(calloc(1, sizeof(XMLSTR)));
    ASSERT(s != NULL);
    s->magic = STR_MAGIC;
    s->name = xml_strdup(name ? name : "");
    s->text = static_cast<char *>(malloc(STR_STEP));
    ASSERT(s->text != NULL);
    s->text[0] = '\0';
    s->capacity = STR_STEP;
    s->lineStart = 1;
    s->bits = bits;
    if (!(bits & XMLSTR_NO_DECLARATION))
        append(s, DECLARATION);
    return s;
}

void XMLSTR_Free(XMLSTR *s)
{
    STR_CHECK(s);
    s->magic = STR_MAGIC * 16;
    free(s->name);
    free(s->text);
    free(s);
}

void XMLSTR_Stylesheet(XMLSTR *s, const char *href)
{
    STR_CHECK(s);
    append(s, "<?xml-stylesheet type=\"text/xsl\" href=\"");
    append(s, href);
    append(s, "\" ?>\n");
}

/* Closes an open start tag and starts a new line for what follows. */
static void new_line(XMLSTR *s)
{
    if (s->tagOpen)
        append(s, ">");
    s->tagOpen = 0;
    if (s->lineStart)
        s->lineStart = 0;
    else
        append(s, "\n");
}

void XMLSTR_StartElement(XMLSTR *s, const char *name)
{
    STR_CHECK(s);
    ASSERT(strlen(name) < STR_CURELSZ);
    new_line(s);
    indent(s);
    append(s, "<");
    append(s, name);
    s->tagOpen = 1;
    s->content = 0;
    s->level++;
}

void XMLSTR_Attribute(XMLSTR *s, const char *name, const char *value)
{
    STR_CHECK(s);
    char *escaped = xml_escape(value ? value : "", false);
    append(s, " ");
    append(s, name);
    append(s, "=\"");
    append(s, escaped);
    append(s, "\"");
    free(escaped);
}

void XMLSTR_TextRaw(XMLSTR *s, const char *escaped)
{
    STR_CHECK(s);
    append(s, ">");
    append(s, escaped ? escaped : "");
    s->content = 1;
}

void XMLSTR_Text(XMLSTR *s, const char *text)
{
    STR_CHECK(s);
    char *escaped = xml_escape(text ? text : "", false);
    XMLSTR_TextRaw(s, escaped);
    free(escaped);
}

void XMLSTR_EndElement(XMLSTR *s, const char *name)
{
    STR_CHECK(s);
    ASSERT(s->level > 0);
    s->level--;
    if (!s->tagOpen) {
        append(s, "\n");
        indent(s);
    } else if (!s->content) {
        append(s, ">");
    }
    append(s, "</");
    append(s, name);
    append(s, ">");
    s->tagOpen = 0;
}

void XMLSTR_Element(XMLSTR *s, const char *name, const char *text)
{
    XMLSTR_StartElement(s, name);
    XMLSTR_Text(s, text);
    XMLSTR_EndElement(s, name);
}

void XMLSTR_Append(XMLSTR *s, const char *text)
{
    STR_CHECK(s);
    append(s, text);
}

void XMLSTR_AppendBuilder(XMLSTR *s, XMLSTR *s2)
{
    STR_CHECK(s);
    ASSERT(s2 != NULL);
    ASSERT(s2->magic == STR_MAGIC);
    append_n(s, s2->text, static_cast<size_t>(s2->length));
}

/* The subtree goes on lines of its own, like a child started here; its last
 * newline is left to whatever follows, as after an end tag, so the text
 * keeps the tree writer's layout. */
void XMLSTR_AppendNode(XMLSTR *s, XMLNODE *e)
{
    STR_CHECK(s);
    XML_CHECK_NODE(e);
    XmlText t;
    xml_gen_element(t, e, s->level);
    new_line(s);
    append_n(s, t.text.data(), t.text.size() - 1);
}

void XMLSTR_SetLevel(XMLSTR *s, int level)
{
    STR_CHECK(s);
    s->level = level;
}

const char *XMLSTR_GetText(XMLSTR *s)
{
    STR_CHECK(s);
    return s->text;
}

/* Removes ' release="..."' from the root's start tag; the position of the
 * '>' that ends that tag, or -1 when there is none. */
static int cut_release(XMLSTR *s)
{
    static const char KEY[] = "release=\"";
    const int keylen = sizeof KEY - 1;
    for (int i = DECLARATION_LEN; i < s->length; i++) {
        char *t = s->text;
        if (t[i] == '>' && t[i - 1] != '?')
            return i;
        if (t[i - 1] == ' ' && strncmp(t + i, KEY, keylen) == 0) {
            char *close = strchr(t + i + keylen, '"');
            if (!close)
                continue;
            int end = static_cast<int>(close - t) + 1;
            memmove(t + i - 1, t + end, static_cast<size_t>(s->length - end + 1));
            s->length -= end - (i - 1);
            i -= 2; /* look again at what moved into place */
        }
    }
    return -1;
}

char *XMLSTR_Finish(XMLSTR *s, const char *release)
{
    STR_CHECK(s);
    if (s->length <= DECLARATION_LEN)
        return nullptr;
    int gt = cut_release(s);
    if (gt < 0)
        return nullptr;
    append(s, "\n");
    char attrs[32];
    snprintf(attrs, sizeof attrs, " crc=\"%08x\"", crc32(s->text, static_cast<size_t>(s->length)));

    std::string out(s->text, static_cast<size_t>(gt));
    out += attrs;
    if (release) {
        out += " release=\"";
        out += release;
        out += "\"";
    }
    out.append(s->text + gt, static_cast<size_t>(s->length - gt));
    return xml_strndup(out.data(), out.size());
}

int XMLSTR_Save(XMLSTR *s, char *error, const char *release)
{
    STR_CHECK(s);
    return XMLDOC_WriteFile(XMLSTR_Finish(s, release), error, s->name);
}
