/* doc_scan.cpp - documents in the library's own layout, read without building its tree. */
#include "dashboard/doc_scan.h"

#include "clib/xmldoc.h"
#include "file/filelock.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

namespace dashboard::scan {

namespace {

constexpr std::string_view DECLARATION = "<?xml version=\"1.0\"?>\n";
/* The longest line the library's parser takes in one piece. */
constexpr size_t LINE_LIMIT = MAXLLEN - 2;
/* Deeper documents are left to the library (ours have three levels). */
constexpr size_t DEPTH_LIMIT = 64;

constexpr std::string_view ENTITIES[] = {"&amp;", "&quot;", "&apos;", "&lt;", "&gt;"};
constexpr char SPECIALS[] = "&\"'<>";

/* Names hold none of the bytes that end or delimit them. */
bool nameOk(std::string_view n)
{
    if (n.empty())
        return false;
    for (char c : n)
        switch (c) {
        case ' ': case '\t': case '\r': case '\n': case '>': case '/': case '"': case '\'': case '<': case '=':
            return false;
        default:
            break;
        }
    return true;
}

bool elementNameOk(std::string_view n)
{
    return nameOk(n) && n[0] != '?' && n[0] != '!';
}

/* A value or text the library keeps byte for byte: it escapes these again
 * on reading, which would change the text its crc is taken over. */
bool keptAsIs(std::string_view s)
{
    for (char c : s)
        if (c == '"' || c == '\'' || c == '<' || c == '>')
            return false;
    return true;
}

/* The library's reading of a crc value: up to eight digits, any
 * character past 'F' taken by the upper-case rule. */
uint32_t crcFromHex(std::string_view s)
{
    uint32_t v = 0;
    for (size_t i = 0; i < 8 && i < s.size(); i++) {
        auto c = static_cast<unsigned char>(s[i]);
        uint32_t digit = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c - 55u;
        v = v * 16 + digit;
    }
    return v;
}

/* tail is name and '>', nothing more. */
bool closes(std::string_view tail, std::string_view name)
{
    return tail.size() == name.size() + 1 && tail.starts_with(name) && tail.back() == '>';
}

/* The start tag after '<' up to its '>': name and attributes, exactly as
 * the library writes them. The rest of the line after '>' in rest. */
bool startTag(std::string_view line, Element &e, std::string_view &rest)
{
    size_t i = 0;
    while (i < line.size() && line[i] != ' ' && line[i] != '>')
        i++;
    e.name = line.substr(0, i);
    if (!elementNameOk(e.name))
        return false;
    if (i < line.size() && line[i] == ' ')
        e.attributes.reserve(8); /* a check has seven: one allocation, not four */
    while (i < line.size() && line[i] == ' ') {
        size_t start = ++i;
        while (i < line.size() && line[i] != '=')
            i++;
        std::string_view name = line.substr(start, i - start);
        if (!nameOk(name) || line.substr(i, 2) != "=\"")
            return false;
        size_t close = line.find('"', i + 2);
        if (close == line.npos)
            return false;
        std::string_view value = line.substr(i + 2, close - i - 2);
        if (!keptAsIs(value))
            return false;
        for (const Attribute &a : e.attributes)
            if (a.name == name)
                return false; /* the library keeps the last one only */
        e.attributes.push_back({name, value});
        i = close + 1;
    }
    if (i >= line.size() || line[i] != '>')
        return false;
    rest = line.substr(i + 1);
    return true;
}

/* The text the root's crc is taken over: the file without the root's crc
 * and release attributes. False when the root has no crc. */
bool crcMatches(const Document &doc)
{
    const Element &root = doc.root();
    const std::string_view *crc = Document::attribute(root, "crc");
    if (!crc || crc->size() >= 20 || crc->find('&') != crc->npos)
        return false;
    uint32_t stored = crcFromHex(*crc);
    /* zlib's CRC-32 is the one the library stores, several times as fast;
     * taken over the pieces between the two attributes. */
    uLong sum = ::crc32(0L, Z_NULL, 0);
    auto add = [&sum](const char *from, const char *to) {
        for (; from < to;) {
            auto n = static_cast<uInt>(std::min<size_t>(static_cast<size_t>(to - from), 1u << 30));
            sum = ::crc32(sum, reinterpret_cast<const Bytef *>(from), n);
            from += n;
        }
    };
    const char *at = doc.text.data();
    for (const Attribute &a : root.attributes) {
        if (a.name != "crc" && a.name != "release")
            continue;
        add(at, a.name.data() - 1); /* up to the space before the name */
        at = a.value.data() + a.value.size() + 1; /* past the closing quote */
    }
    add(at, doc.text.data() + doc.text.size());
    return static_cast<uint32_t>(sum) == stored;
}

} // namespace

const Element *Document::child(const Element &e, std::string_view name) const
{
    for (size_t i : e.children)
        if (elements[i].name == name)
            return &elements[i];
    return nullptr;
}

const std::string_view *Document::attribute(const Element &e, std::string_view name)
{
    for (const Attribute &a : e.attributes)
        if (a.name == name)
            return &a.value;
    return nullptr;
}

bool scan(std::string text, Document &doc)
{
    doc.text = std::move(text);
    doc.elements.clear();
    std::string_view all = doc.text;
    if (all.substr(0, DECLARATION.size()) != DECLARATION || all.back() != '\n' ||
        std::memchr(all.data(), '\r', all.size()) || std::memchr(all.data(), '\0', all.size()))
        return false;
    doc.elements.reserve(static_cast<size_t>(std::count(all.begin(), all.end(), '\n')));
    std::vector<size_t> open;  /* branches whose end tag is still to come */
    size_t pos = DECLARATION.size();
    while (pos < all.size()) {
        size_t end = all.find('\n', pos);
        std::string_view line = all.substr(pos, end - pos);
        pos = end + 1;
        if (line.size() > LINE_LIMIT || (!doc.elements.empty() && open.empty()))
            return false; /* over-long, or a line after the root */
        size_t indent = line.find_first_not_of(' ');
        if (indent == line.npos || indent % 2 != 0 || line[indent] != '<')
            return false;
        line.remove_prefix(indent + 1);
        if (line.starts_with('/')) {
            if (open.empty() || indent != 2 * (open.size() - 1))
                return false;
            const Element &e = doc.elements[open.back()];
            if (e.children.empty() || !closes(line.substr(1), e.name))
                return false; /* a branch without children is written as a leaf */
            open.pop_back();
            continue;
        }
        if (indent != 2 * open.size())
            return false;
        size_t index = doc.elements.size();
        Element &e = doc.elements.emplace_back();
        std::string_view rest;
        if (!startTag(line, e, rest))
            return false;
        if (!open.empty())
            doc.elements[open.back()].children.push_back(index);
        if (rest.empty()) {
            if (open.size() >= DEPTH_LIMIT)
                return false;
            open.push_back(index);
            continue;
        }
        size_t lt = rest.find('<');
        if (lt == rest.npos || rest.substr(lt, 2) != "</" || !closes(rest.substr(lt + 2), e.name) ||
            !keptAsIs(rest.substr(0, lt)))
            return false;
        e.text = rest.substr(0, lt);
    }
    return !doc.elements.empty() && open.empty() && crcMatches(doc);
}

std::string unescape(std::string_view escaped)
{
    if (escaped.find('&') == escaped.npos)
        return std::string(escaped);
    std::string out;
    out.reserve(escaped.size());
    for (size_t i = 0; i < escaped.size();) {
        size_t k = 0;
        if (escaped[i] == '&')
            while (k < std::size(ENTITIES) && escaped.substr(i, ENTITIES[k].size()) != ENTITIES[k])
                k++;
        if (escaped[i] != '&' || k == std::size(ENTITIES)) {
            out += escaped[i++];
        } else {
            out += SPECIALS[k];
            i += ENTITIES[k].size();
        }
    }
    return out;
}

FileRead readFile(const std::string &path, bool locked, std::string &out)
{
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return FileRead::Unreadable;
    if (locked && !filelock_name(fd, FILELOCK_10S, path.c_str(), "dashboard")) {
        close(fd);
        return FileRead::NotLocked;
    }
    /* Read straight into the string, sized by the file and grown when the
     * file is longer than it said. */
    struct stat st{};
    size_t size = fstat(fd, &st) == 0 && st.st_size > 0 ? static_cast<size_t>(st.st_size) : 0;
    out.resize(size + 1);
    size_t have = 0;
    ssize_t n = 0;
    while ((n = read(fd, out.data() + have, out.size() - have)) > 0) {
        have += static_cast<size_t>(n);
        if (have == out.size())
            out.resize(out.size() * 2);
    }
    out.resize(have);
    if (locked)
        fileunlock(fd, nullptr);
    close(fd);
    return n == 0 ? FileRead::Read : FileRead::Unreadable;
}

} // namespace dashboard::scan
