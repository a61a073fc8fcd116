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
 * fails with "Unable to lock file" and the file is left untouched. A piece
 * (start tag opening, one attribute, a leaf's text with its end tag, an end
 * tag) of MAXLLEN - 1 bytes or more could not be read back by the parser:
 * such a document gets no text and its save fails with "Could not generate
 * XML for document"; nothing is written. */
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#include "algo/crc.h"
#include "clib/xml_private.h"
#include "file/filelock.h"

static const char DECLARATION[] = "<?xml version=\"1.0\"?>\n";

/* ---- text generation ---- */

namespace {

/* Appends pieces and remembers the longest one. */
struct Pieces {
    XmlText &out;
    size_t start = 0;
    void begin() { start = out.text.size(); }
    void end()
    {
        size_t len = out.text.size() - start;
        if (len > out.longest_piece)
            out.longest_piece = len;
    }
    void add(const char *s) { out.text += s; }
    void add(const char *s, size_t n) { out.text.append(s, n); }
    void indent(int level) { out.text.append(static_cast<size_t>(2 * level), ' '); }
};

} // namespace

static void gen_node(Pieces &p, const XMLNODE *e, int level)
{
    XML_CHECK_NODE(e);
    p.begin();
    p.indent(level);
    p.add("<");
    p.add(e->name);
    p.end();
    for (int i = 0; i < xml_num_attribs(e); i++) {
        const XMLATTRIB *a = xml_attrib(e, i);
        XML_CHECK_ATTRIB(a);
        p.begin();
        p.add(" ");
        p.add(a->name);
        p.add("=\"");
        p.add(a->value);
        p.add("\"");
        p.end();
    }
    int n = xml_num_children(e);
    p.begin();
    if (n > 0) {
        p.add(">\n");
        p.end();
        for (int i = 0; i < n; i++)
            gen_node(p, xml_child(e, i), level + 1);
        p.begin();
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
    p.end();
}

void xml_gen_element(XmlText &out, const XMLNODE *e, int level)
{
    Pieces p{out};
    gen_node(p, e, level);
}

void xml_gen_document(XmlText &out, const XMLDOC *d)
{
    out.text += DECLARATION;
    if (d->stylesheet) {
        out.text += "<?xml-stylesheet type=\"text/xsl\" href=\"";
        out.text += d->stylesheet;
        out.text += "\" ?>\n";
    }
    if (d->root)
        xml_gen_element(out, d->root, 0);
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

/* ---- document text with crc and release ---- */

char *XMLDOC_GetText(XMLDOC *d, const char *release)
{
    XML_CHECK_DOC(d);
    XMLNODE *root = d->root;
    if (!root)
        return nullptr;
    char *kept = release ? nullptr : XMLDOC_GetAttributeCopy(root, "release");
    XMLDOC_RemoveAttribute(root, "release");

    XmlText plain;
    xml_gen_document(plain, d);
    char crc[9];
    snprintf(crc, sizeof crc, "%08x", text_crc(plain));
    XMLDOC_SetAttribute(root, "crc", crc);
    if (release || kept)
        XMLDOC_SetAttribute(root, "release", release ? release : kept);
    free(kept);

    XmlText full;
    xml_gen_document(full, d);
    XMLDOC_RemoveAttribute(root, "crc");

    if (full.longest_piece >= XML_PIECE_LIMIT) {
        err("XMLDOC: %s: a text or attribute of %zu bytes is too long to write\n", d->docname,
            full.longest_piece);
        return nullptr;
    }
    return xml_strndup(full.text.data(), full.text.size());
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
    XML_CHECK_DOC(d);
    return XMLDOC_WriteFile(XMLDOC_GetText(d, release), error, d->docname);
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
 * the first four pieces of at most 179 characters. The file lock is taken
 * for the read, like every other read of a document. */
int XMLDOC_ReadFileAttribute(const char *path, const char *name, char *buf, int size)
{
    FILE *f = fopen(path, "r");
    if (!f) {
        printf("Error! Can't open file %s\n", path);
        return 0;
    }
    if (!filelock_name(fileno(f), FILELOCK_10S, path, "XMLDOC_ReadFileAttribute")) {
        fclose(f);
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
    fileunlock(fileno(f), nullptr);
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
