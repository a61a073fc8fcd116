/* xml_parse.cpp - reading documents in the system's line-oriented layout.
 *
 * Not a general XML parser: one element per line, a leaf's text between its
 * start and end tag on the same line, comments on one line, attribute values
 * in double quotes. Lines come from a file buffer that drops blank lines, so
 * "line:%d" in messages is the ordinal of the non-blank line.
 *
 * A file is read only while its lock is held; when the lock cannot be had
 * within FILELOCK_10S the open fails with "Can't lock file". Nesting deeper
 * than XML_MAX_DEPTH levels is refused with "Element nesting too deep", so
 * hostile input cannot exhaust the stack of the recursive parse, writer or
 * release. */
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "clib/xml_private.h"
#include "file/filebuf.h"
#include "file/filelock.h"

static constexpr size_t SHOWN_TAG_LEN = 100;
static const char RAM_NAME[] = "RAM file";

namespace {

struct Parser {
    FBUF *fb;
    char *error;
    bool raw;
    int line = 0;
    int depth = 0;
};

enum class LevelEnd { Input, EndTag, Failed };

bool is_blank(char c)
{
    return c == ' ' || c == '\t';
}

} // namespace

/* The next non-empty line, or false at the end of the input. */
static bool next_line(Parser &p, std::string_view &out)
{
    while (!FB_Eof(p.fb)) {
        int len = 0;
        const char *s = FB_ReadLine(p.fb, &len, 1);
        /* Only the very first line can come back empty (the reader drops
         * blank lines after a line, not before the first one). */
        if (len <= 0)
            continue;
        p.line++;
        out = std::string_view(s, static_cast<size_t>(len));
        return true;
    }
    return false;
}

static void fail_reading(Parser &p, std::string_view tag)
{
    std::string shown(tag.substr(0, SHOWN_TAG_LEN));
    if (tag.size() > SHOWN_TAG_LEN)
        shown += "(cont)";
    xml_seterr(p.error, "Error reading element '%s' (line:%d)", shown.c_str(), p.line);
}

/* Creates the element of a start tag's text under parent, with its
 * attributes; nullptr (and a message) on a syntax error. The element stays
 * under parent either way, to be released with it. */
static XMLNODE *create_element(Parser &p, XMLNODE *parent, std::string_view tag)
{
    size_t i = 0;
    while (i < tag.size() && !is_blank(tag[i]))
        i++;
    XMLNODE *e = xml_node_new(tag.data(), i);
    if (!parent->children)
        parent->children = PLIST_New(10);
    PLIST_Add(parent->children, e);
    e->parent = parent;

    while (i < tag.size() && is_blank(tag[i]))
        i++;
    while (i < tag.size()) {
        size_t name_start = i;
        while (i < tag.size() && !is_blank(tag[i]) && tag[i] != '=')
            i++;
        std::string name(tag.substr(name_start, i - name_start));
        while (i < tag.size() && (is_blank(tag[i]) || tag[i] == '='))
            i++;
        if (i >= tag.size() || tag[i] != '"') {
            xml_seterr(p.error, "Expected '\"' for attribute (line:%d)", p.line);
            return nullptr;
        }
        size_t close = tag.find('"', i + 1);
        if (name.empty() || close == std::string_view::npos) {
            xml_seterr(p.error, "Attribute syntax error (line:%d)", p.line);
            return nullptr;
        }
        std::string value(tag.substr(i + 1, close - i - 1));
        XMLDOC_SetAttributeEx(e, name.c_str(), value.c_str(), 0);
        i = close + 1;
        while (i < tag.size() && is_blank(tag[i]))
            i++;
    }
    return e;
}

/* A leaf written on one line: text up to the next '<', then the end tag. */
static bool parse_leaf(Parser &p, XMLNODE *parent, std::string_view tag, std::string_view rest,
                       size_t lt)
{
    XMLNODE *e = create_element(p, parent, tag);
    if (!e)
        return false;
    std::string_view after = rest.substr(lt + 1);
    size_t gt = after.find('>');
    if (gt == std::string_view::npos || after[0] != '/' || after.substr(1, gt - 1) != e->name) {
        xml_seterr(p.error, "Error closing element (line:%d)", p.line);
        return false;
    }
    std::string text(rest.substr(0, lt));
    if (!text.empty()) {
        if (p.raw) {
            XMLDOC_SetElementTextRaw(e, text.c_str());
        } else {
            /* File text is escaped already: entity references stay as they
             * are, as in attribute values, so what the writer wrote comes
             * back unchanged and passes the CRC check. */
            char *stored = xml_escape(text.c_str(), true);
            XMLDOC_SetElementTextRaw(e, stored);
            free(stored);
        }
    }
    return true;
}

static LevelEnd parse_level(Parser &p, XMLNODE *parent, std::string &end_name);

/* An element whose children follow on the next lines. */
static bool parse_branch(Parser &p, XMLNODE *parent, std::string_view tag)
{
    XMLNODE *e = create_element(p, parent, tag);
    if (!e)
        return false;
    if (p.depth >= XML_MAX_DEPTH) {
        xml_seterr(p.error, "Element nesting too deep (line:%d)", p.line);
        return false;
    }
    p.depth++;
    std::string end_name;
    LevelEnd r = parse_level(p, e, end_name);
    p.depth--;
    if (r == LevelEnd::Failed)
        return false; /* the inner level has written its message */
    if (r != LevelEnd::EndTag || end_name != e->name) {
        xml_seterr(p.error, "Error closing element '%s' (line:%d)", e->name, p.line);
        return false;
    }
    return true;
}

/* Parses the lines of one level into parent, until the end of the input or
 * an end tag, whose name is handed back in end_name. */
static LevelEnd parse_level(Parser &p, XMLNODE *parent, std::string &end_name)
{
    std::string_view line;
    while (next_line(p, line)) {
        size_t skip = 0;
        while (skip < line.size() && is_blank(line[skip]))
            skip++;
        line.remove_prefix(skip);
        if (line.size() > 6 && line.substr(0, 4) == "<!--")
            continue;
        if (line.size() < 2 || line[0] != '<') {
            fail_reading(p, {});
            return LevelEnd::Failed;
        }
        size_t gt = line.find('>');
        if (gt == std::string_view::npos) {
            fail_reading(p, line.substr(1));
            return LevelEnd::Failed;
        }
        std::string_view tag = line.substr(1, gt - 1);
        std::string_view rest = line.substr(gt + 1);
        if (!tag.empty() && tag[0] == '?')
            continue;
        if (!tag.empty() && tag[0] == '/') {
            end_name.assign(tag.substr(1));
            return LevelEnd::EndTag;
        }
        bool ok;
        if (!tag.empty() && tag.back() == '/') {
            ok = create_element(p, parent, tag.substr(0, tag.size() - 1)) != nullptr;
        } else {
            size_t lt = rest.find('<');
            ok = lt != std::string_view::npos ? parse_leaf(p, parent, tag, rest, lt)
                                              : parse_branch(p, parent, tag);
        }
        if (!ok)
            return LevelEnd::Failed;
    }
    return LevelEnd::Input;
}

/* Every byte must belong to a well-formed UTF-8 lead/trail sequence; the
 * count of pending trail bytes carries across line ends. */
static bool utf8_valid(Parser &p, const char *display)
{
    int pending = 0;
    std::string_view line;
    while (next_line(p, line)) {
        for (char ch : line) {
            unsigned c = static_cast<unsigned char>(ch);
            if (pending > 0) {
                if ((c & 0xC0) != 0x80) {
                    xml_seterr(p.error,
                               "%s contains illegal octet (%02X), expecting UTF-8 trail octet line=%d",
                               display, c, p.line);
                    return false;
                }
                pending--;
            } else if (c >= 0x80) {
                if ((c & 0xE0) == 0xC0)
                    pending = 1;
                else if ((c & 0xF0) == 0xE0)
                    pending = 2;
                else if ((c & 0xF8) == 0xF0)
                    pending = 3;
                else {
                    xml_seterr(p.error,
                               "%s contains illegal octet (%02X), expecting UTF-8 lead octet line=%d",
                               display, c, p.line);
                    return false;
                }
            }
        }
    }
    return true;
}

namespace {

/* The source of a parse: a text in memory or the locked document file. */
struct Source {
    FILE *file = nullptr;
    FBUF *fb = nullptr;
    ~Source()
    {
        if (fb)
            FB_Close(fb);
        if (file) {
            fileunlock(fileno(file), nullptr);
            fclose(file);
        }
    }
};

} // namespace

static bool open_source(Source &src, XMLDOC *d, const char *text, char *error)
{
    if (text) {
        src.fb = FB_OpenRam(text, MAXLLEN, XMLDOC_BUFSIZE);
        return true;
    }
    FILE *f = fopen(d->docname, "rb");
    if (!f) {
        xml_seterr(error, "Can't open file '%s'", d->docname);
        printf("Cant open file %s\n", d->docname);
        return false;
    }
    if (!filelock_name(fileno(f), FILELOCK_10S, d->docname, "XMLDOC_Open")) {
        xml_seterr(error, "Can't lock file '%s'", d->docname);
        fclose(f);
        return false;
    }
    src.file = f;
    src.fb = FB_Open(f, MAXLLEN, XMLDOC_BUFSIZE);
    return true;
}

/* Parses the whole source under a temporary element; nullptr on failure. */
static XMLNODE *parse_all(Parser &p)
{
    XMLNODE *top = xml_node_new("tmpRoot", 7);
    std::string end_name;
    if (parse_level(p, top, end_name) == LevelEnd::Failed) {
        xml_node_free(top, true);
        return nullptr;
    }
    return top;
}

int XMLDOC_OpenEx(XMLDOC *d, const char *text, char *error, int skipUtf8Check, int raw)
{
    xml_seterr(error, "(no error)");
    ASSERT(d != NULL);
    ASSERT(d->magic == DOC_MAGIC);
    ASSERT(d->root == NULL);
    const char *display = text ? RAM_NAME : d->docname;

    XMLNODE *top;
    {
        Source src;
        if (!open_source(src, d, text, error))
            return 0;
        Parser p{src.fb, error, raw != 0};
        if (!skipUtf8Check && !utf8_valid(p, display)) {
            printf("********************* FILE NOT LEGAL!\n");
            return 0;
        }
        FB_Rewind(src.fb);
        p.line = 0;
        top = parse_all(p);
    } /* buffer released, file unlocked and closed */
    if (!top)
        return 0;

    int roots = xml_num_children(top);
    if (roots != 1) {
        if (roots == 0)
            xml_seterr(error, "Empty document '%s'", d->docname);
        else
            xml_seterr(error, "Xml document '%s' contains multiple root elements", d->docname);
        xml_node_free(top, true);
        return 0;
    }
    d->root = xml_child(top, 0);
    d->root->parent = nullptr;
    xml_node_free(top, false);

    if (!XMLDOC_CheckCrc(d)) {
        xml_seterr(error, "****** CRC check failed for %s", display);
        return 0;
    }
    return 1;
}

int XMLDOC_Open(XMLDOC *d, const char *text, char *error)
{
    return XMLDOC_OpenEx(d, text, error, 1, 0);
}

int XMLDOC_OpenRaw(XMLDOC *d, const char *text, char *error)
{
    return XMLDOC_OpenEx(d, text, error, 1, 1);
}

int XMLDOC_OpenUtf8(XMLDOC *d, const char *text, char *error)
{
    return XMLDOC_OpenEx(d, text, error, 0, 0);
}
