/* xml_write.cpp - document text, the crc/release attributes and saving.
 *
 * The text layout is fixed (the CRC check regenerates it from the tree):
 * declaration line, optional stylesheet line, then one element per line
 * indented by two spaces a level, leaves with their text between start and
 * end tag on one line, LF line ends. The root's "crc" is the CRC-32 of the
 * text without "crc" and "release"; "release" follows "crc" and is not
 * covered, so it can change without invalidating the file.
 *
 * Saving writes over the old file while holding its lock and truncates
 * afterwards, so a reader taking the same lock sees the old or the new text,
 * never a mixture. When the lock cannot be had within FILELOCK_10S the save
 * fails with "Unable to lock file" and the file is left untouched.
 *
 * A document the parser could not give back as it is gets no text, and its
 * save fails with "Could not generate XML for document" and the reason;
 * nothing is written. That is a line longer than the parser takes in one
 * piece, a line break in a text, value or name, a text holding characters
 * its escaped form cannot hold, a name that does not read back as a name,
 * or nesting deeper than the parser accepts. */
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <unistd.h>

#include "algo/crc.h"
#include "clib/xml_private.h"
#include "file/filelock.h"

static const char DECLARATION[] = "<?xml version=\"1.0\"?>\n";

/* ---- text generation ---- */

namespace {

/* Appends the pieces of the text. */
struct Pieces {
    XmlText &out;
    void add(const char *s) { out.text += s; }
    void add(const char *s, size_t n) { out.text.append(s, n); }
    void indent(int level) { out.text.append(static_cast<size_t>(2 * level), ' '); }
};

} // namespace

static void add_attribute(std::string &out, const XMLATTRIB *a)
{
    XML_CHECK_ATTRIB(a);
    out += ' ';
    out += a->name;
    out += "=\"";
    out += a->value;
    out += '"';
}

static void gen_node(Pieces &p, const XMLNODE *e, int level)
{
    XML_CHECK_NODE(e);
    p.indent(level);
    p.add("<");
    p.add(e->name);
    for (int i = 0; i < xml_num_attribs(e); i++)
        add_attribute(p.out.text, xml_attrib(e, i));
    int n = xml_num_children(e);
    if (n > 0) {
        p.add(">\n");
        for (int i = 0; i < n; i++)
            gen_node(p, xml_child(e, i), level + 1);
        p.indent(level);
        p.add("</");
    } else {
        p.add(">");
        if (e->text)
            p.add(e->text);
        p.add("</");
    }
    p.add(e->name);
    p.add(">\n");
}

void xml_gen_element(XmlText &out, const XMLNODE *e, int level)
{
    Pieces p{out};
    gen_node(p, e, level);
}

static const char STYLESHEET_HEAD[] = "<?xml-stylesheet type=\"text/xsl\" href=\"";
static const char STYLESHEET_TAIL[] = "\" ?>\n";

void xml_gen_document(XmlText &out, const XMLDOC *d)
{
    out.text += DECLARATION;
    if (d->stylesheet) {
        out.text += STYLESHEET_HEAD;
        out.text += d->stylesheet;
        out.text += STYLESHEET_TAIL;
    }
    if (d->root)
        xml_gen_element(out, d->root, 0);
}

/* Where the root's start tag ends in the document text, before its ">". */
static size_t root_attributes_end(const XMLDOC *d)
{
    size_t at = sizeof DECLARATION - 1;
    if (d->stylesheet)
        at += sizeof STYLESHEET_HEAD - 1 + strlen(d->stylesheet) + sizeof STYLESHEET_TAIL - 1;
    const XMLNODE *root = d->root;
    at += 1 + strlen(root->name);
    for (int i = 0; i < xml_num_attribs(root); i++) {
        const XMLATTRIB *a = xml_attrib(root, i);
        at += 4 + strlen(a->name) + strlen(a->value); /* ' ', '=', two quotes */
    }
    return at;
}

static uint32_t text_crc(const XmlText &t)
{
    return crc32(t.text.data(), t.text.size());
}

uint32_t xml_crc_from_hex(const char *s)
{
    uint32_t v = 0;
    for (int i = 0; i < 8 && s[i]; i++) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        uint32_t digit;
        if (c >= '0' && c <= '9')
            digit = c - '0';
        else if (c >= 'a' && c <= 'f')
            digit = c - 'a' + 10;
        else /* A-F, and any other character by the same rule */
            digit = static_cast<uint32_t>(c) - 55u;
        v = v * 16 + digit;
    }
    return v;
}

/* ---- what the parser can give back ---- */

static bool has_line_break(const char *s)
{
    return strpbrk(s, "\r\n") != nullptr;
}

/* Names end at a blank; an element name is also cut by '>' or '/' and
 * must not look like a declaration or comment; an attribute name is also
 * cut by '=' and '"' (or by '>', which ends the tag). */
static bool element_name_ok(const char *name)
{
    return *name && *name != '?' && *name != '!' && !strpbrk(name, " \t\r\n>/");
}

static bool attribute_name_ok(const char *name)
{
    return *name && !strpbrk(name, " \t\r\n=\">");
}

/* Why the parser would not give back element e at level as it is, or "".
 * Runs at every save: the texts are made only for a fault. */
static std::string unreadable(const XMLNODE *e, int level)
{
    XML_CHECK_NODE(e);
    auto at = [e] { return std::string("element '") + e->name + "'"; };
    if (!element_name_ok(e->name))
        return "the name of " + at() + " does not read back";
    for (int i = 0; i < xml_num_attribs(e); i++) {
        const XMLATTRIB *a = xml_attrib(e, i);
        XML_CHECK_ATTRIB(a);
        auto attr = [&] { return std::string("attribute '") + a->name + "' of " + at(); };
        if (!attribute_name_ok(a->name))
            return "the name of " + attr() + " does not read back";
        if (has_line_break(a->value))
            return attr() + " holds a line break";
        if (strpbrk(a->value, "\">"))
            return attr() + " holds an unescaped '\"' or '>'";
    }
    int n = xml_num_children(e);
    if (n > 0) {
        if (level >= XML_MAX_DEPTH)
            return "elements are nested deeper than " + std::to_string(XML_MAX_DEPTH) + " levels";
        for (int i = 0; i < n; i++) {
            std::string why = unreadable(xml_child(e, i), level + 1);
            if (!why.empty())
                return why;
        }
    } else if (e->text) {
        if (has_line_break(e->text))
            return "the text of " + at() + " holds a line break";
        /* Opening escapes these again: the text would change and fail
         * the CRC check. */
        if (strpbrk(e->text, "<>\"'"))
            return "the text of " + at() + " holds an unescaped '<', '>', '\"' or '''";
    }
    return "";
}

/* The first line of text longer than the parser takes, or "". */
static std::string overlong_line(const std::string &text)
{
    size_t start = 0;
    for (int line = 1; start < text.size(); line++) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos)
            end = text.size();
        if (end - start > XML_LINE_LIMIT)
            return "line " + std::to_string(line) + " would be " + std::to_string(end - start) +
                   " characters long (at most " + std::to_string(XML_LINE_LIMIT) + ")";
        start = end + 1;
    }
    return "";
}

/* ---- document text with crc and release ---- */

/* The file text, or nullptr: without a root (why stays empty) or when the
 * parser would not give the document back (why tells the reason). */
static char *document_text(XMLDOC *d, const char *release, std::string &why)
{
    XML_CHECK_DOC(d);
    XMLNODE *root = d->root;
    if (!root)
        return nullptr;
    char *kept = release ? nullptr : XMLDOC_GetAttributeCopy(root, "release");
    XMLDOC_RemoveAttribute(root, "release");
    /* A crc left on the root (by a failed open, or set by hand) is replaced
     * below and must not be covered by the new one. */
    XMLDOC_RemoveAttribute(root, "crc");

    XmlText plain;
    xml_gen_document(plain, d);
    char crc[9];
    snprintf(crc, sizeof crc, "%08x", text_crc(plain));
    size_t tagEnd = root_attributes_end(d);
    int attribs = xml_num_attribs(root);
    XMLDOC_SetAttribute(root, "crc", crc);
    if (release || kept)
        XMLDOC_SetAttribute(root, "release", release ? release : kept);
    free(kept);

    /* The text with crc and release differs from the one just made only by
     * these two attributes, the last of the root's start tag: they are put
     * in rather than the whole tree written out again. */
    XmlText full;
    full.text.reserve(plain.text.size() + 64);
    full.text.append(plain.text, 0, tagEnd);
    for (int i = attribs; i < xml_num_attribs(root); i++)
        add_attribute(full.text, xml_attrib(root, i));
    full.text.append(plain.text, tagEnd, std::string::npos);
    if (d->stylesheet && has_line_break(d->stylesheet))
        why = "the stylesheet holds a line break";
    if (why.empty())
        why = unreadable(root, 0);
    if (why.empty())
        why = overlong_line(full.text);
    XMLDOC_RemoveAttribute(root, "crc");
    if (!why.empty())
        return nullptr;
    return xml_strndup(full.text.data(), full.text.size());
}

char *XMLDOC_GetText(XMLDOC *d, const char *release)
{
    std::string why;
    char *text = document_text(d, release, why);
    if (!text && !why.empty())
        err("XMLDOC: %s: %s\n", d->docname, why.c_str());
    return text;
}

int XMLDOC_CheckCrc(XMLDOC *d)
{
    XML_CHECK_DOC(d);
    XMLNODE *root = d->root;
    if (!root || !XMLDOC_HasAttribute(root, "crc"))
        return 1;
    char value[20];
    /* A crc value too long to be ours cannot match. */
    if (!XMLDOC_GetAttribute(root, "crc", value, sizeof value))
        return 0;
    uint32_t stored = xml_crc_from_hex(value);

    XMLDOC_RemoveAttribute(root, "crc");
    char *release = XMLDOC_GetAttributeCopy(root, "release");
    XMLDOC_RemoveAttribute(root, "release");
    XmlText plain;
    xml_gen_document(plain, d);
    if (release) {
        XMLDOC_SetAttribute(root, "release", release);
        free(release);
    }
    return text_crc(plain) == stored;
}

uint32_t XMLDOC_ElementCrc(XMLNODE *e)
{
    XML_CHECK_NODE(e);
    XmlText t;
    xml_gen_element(t, e, 0);
    return text_crc(t);
}

/* ---- files ---- */

int XMLDOC_Save(XMLDOC *d, char *error, const char *release)
{
    std::string why;
    char *text = document_text(d, release, why);
    if (!text && !why.empty()) {
        err("XMLDOC: %s: %s\n", d->docname, why.c_str());
        xml_seterr(error, "Could not generate XML for document '%s': %s", d->docname, why.c_str());
        return 0;
    }
    return XMLDOC_WriteFile(text, error, d->docname);
}

static bool write_all(int fd, const char *p, size_t len, size_t &written)
{
    written = 0;
    while (written < len) {
        ssize_t n = write(fd, p + written, len - written);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        written += static_cast<size_t>(n);
    }
    return true;
}

int XMLDOC_WriteFile(char *text, char *error, const char *path)
{
    if (!text) {
        xml_seterr(error, "Could not generate XML for document");
        return 0;
    }
    /* Opened without truncation, and created if absent, in one step: a file
     * is never emptied before its lock is held. */
    int fd = open(path, O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0) {
        xml_seterr(error, "Unable to create file '%s'", path);
        free(text);
        return 0;
    }
    if (!filelock_name(fd, FILELOCK_10S, path, "XMLDOC_Save")) {
        xml_seterr(error, "Unable to lock file '%s'", path);
        free(text);
        close(fd);
        return 0;
    }
    size_t len = strlen(text);
    size_t written = 0;
    bool ok = write_all(fd, text, len, written);
    free(text);
    if (!ok) {
        xml_seterr(error, "Error writing file '%s' (wrote %d expected %d)", path,
                   static_cast<int>(written), static_cast<int>(len));
        fileunlock(fd, nullptr);
        close(fd);
        return 0;
    }
    if (ftruncate(fd, static_cast<off_t>(len)) != 0) {
        xml_seterr(error, "Error truncating file '%s'", path);
        fileunlock(fd, nullptr);
        close(fd);
        return 0;
    }
    fileunlock(fd, nullptr);
    close(fd);
    return 1;
}

/* Reads a value from the head of a file without parsing it: the text
 * between the two double quotes after the first occurrence of name within
 * the first four pieces of at most 179 characters. The lock is not taken:
 * callers poll this to notice a change (the crc) and must not wait up to
 * FILELOCK_10S while another program holds the file; a head read during a
 * save at worst looks changed, and the document is then opened under the
 * lock anyway. */
int XMLDOC_ReadFileAttribute(const char *path, const char *name, char *buf, int size)
{
    FILE *f = fopen(path, "r");
    if (!f) {
        printf("Error! Can't open file %s\n", path);
        return 0;
    }
    int result = 0;
    char line[180];
    for (int i = 0; i < 4 && fgets(line, sizeof line, f); i++) {
        const char *at = strstr(line, name);
        if (!at)
            continue;
        const char *q1 = strchr(at + strlen(name), '"');
        const char *q2 = q1 ? strchr(q1 + 1, '"') : nullptr;
        if (q2) {
            size_t len = static_cast<size_t>(q2 - q1 - 1);
            if (size > 0 && len + 1 <= static_cast<size_t>(size)) {
                memcpy(buf, q1 + 1, len);
                buf[len] = '\0';
                result = 1;
            }
        }
        break;
    }
    fclose(f);
    return result;
}

uint32_t XMLDOC_ReadFileCrc(const char *path)
{
    char value[20];
    if (!XMLDOC_ReadFileAttribute(path, "crc=", value, sizeof value))
        return 0;
    return xml_crc_from_hex(value);
}
