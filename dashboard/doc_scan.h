/* doc_scan.h - a quick read of documents as the XML library writes them.
 *
 * The dashboard reads every status and analysis document on each answer;
 * building the library's tree for each (and writing the whole text out
 * again to check its crc) is most of an answer's time. This scanner takes
 * a document only when its text is exactly the layout the library writes
 * (declaration, one element per line indented two spaces a level, leaves
 * on one line, single-spaced attributes, LF line ends) and the root's crc
 * matches that text. For such a text the library's tree holds the same
 * names, values and texts, so readers get the same results either way.
 * Anything else (another layout, a comment, a text or value the library
 * would escape again, a missing or wrong crc) is refused, and the caller
 * opens the document with the library, which gives its own answer and
 * message. */
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace dashboard::scan {

struct Attribute {
    std::string_view name;
    std::string_view value; /* escaped, as in the file */
};

struct Element {
    std::string_view name;
    std::string_view text; /* escaped; empty for a branch */
    std::vector<Attribute> attributes;
    std::vector<size_t> children; /* indices into Document::elements */
};

/* Views into text: a Document is filled in place and not copied or moved. */
struct Document {
    std::string text;
    std::vector<Element> elements; /* elements[0] is the root */

    Document() = default;
    Document(const Document &) = delete;
    Document &operator=(const Document &) = delete;

    const Element &root() const { return elements.front(); }
    /* The first child of e of that name, or nullptr. */
    const Element *child(const Element &e, std::string_view name) const;
    /* The value of e's attribute, or nullptr. */
    static const std::string_view *attribute(const Element &e, std::string_view name);
};

/* Takes text into doc when it is a document in the library's layout with a
 * matching crc; false (doc left unusable) otherwise. */
bool scan(std::string text, Document &doc);

/* The texts the library's getters give for escaped: its five entities
 * replaced, any other '&' kept. */
std::string unescape(std::string_view escaped);

enum class FileRead { Read, Unreadable, NotLocked };

/* The whole file into out. locked: under the documents' whole-file lock,
 * as the library reads files it rewrites in place; NotLocked when the lock
 * could not be had within the library's wait. */
FileRead readFile(const std::string &path, bool locked, std::string &out);

} // namespace dashboard::scan
