/* menu.cpp - the console menu over the device's configuration tree. */
#include "terminal/menu.h"

#include "debug/print.h"
#include "terminal/term_channel.h"
#include "terminal/term_input.h"

#include <cctype>
#include <initializer_list>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>
#include <vector>

namespace terncon {

namespace {

/* Room for element paths; deeper trees than this do not occur. */
constexpr int PATH_ROOM = 512;
/* Names and values are shown with at most this many characters. */
constexpr size_t SHOWN_TEXT = 99;
/* A failed entry stays readable this long before the menu is redrawn. */
constexpr unsigned MESSAGE_PAUSE_SECS = 2;

std::string name_of(XMLNODE *e)
{
    char buf[256] = "";
    XMLDOC_GetElementName(e, buf, sizeof buf);
    return std::string(buf).substr(0, SHOWN_TEXT);
}

std::string text_of(XMLNODE *e)
{
    std::vector<char> buf(8192);
    if (!XMLDOC_GetElementText(e, buf.data(), static_cast<int>(buf.size())))
        return {};
    return std::string(buf.data()).substr(0, SHOWN_TEXT);
}

std::string attribute_of(XMLNODE *e, const char *name, int room)
{
    std::vector<char> buf(static_cast<size_t>(room));
    if (!XMLDOC_GetAttribute(e, name, buf.data(), room))
        return {};
    return buf.data();
}

bool has_attribute(XMLNODE *e, const char *name, int room, std::string *value)
{
    std::vector<char> buf(static_cast<size_t>(room));
    if (!XMLDOC_GetAttribute(e, name, buf.data(), room))
        return false;
    *value = buf.data();
    return true;
}

std::string xpath(XMLNODE *e)
{
    char path[PATH_ROOM];
    if (!XMLDOC_GetXpath(e, path, sizeof path))
        assertion_failed("XMLDOC_GetXpath(s->cnode, path, 100)", __FILE__, __LINE__);
    return path;
}

void line_of(char c, size_t width)
{
    std::printf("  %s\n", std::string(width, c).c_str());
}

[[noreturn]] void leave(MenuState *s)
{
    clear_screen();
    menu_free(s);
    std::fflush(stdout);
    terminal_restore();
    std::exit(1);
}

/* The property's parent path without the root: "/extractor/core/setup/ethernet/". */
std::string change_path(XMLNODE *property)
{
    std::string path = xpath(XMLDOC_GetParent(property));
    size_t second = path.find('/', 1);
    return second == std::string::npos ? "/" : path.substr(second);
}

void invalid_value()
{
    std::printf("Invalid value!");
    std::fflush(stdout);
    sleep(MESSAGE_PAUSE_SECS);
}

} // namespace

bool is_editable_property(XMLNODE *e)
{
    const std::string type = attribute_of(e, "type", 16);
    for (const char *t : {"int", "ipa", "txt", "bol", "sel", "ip6a"})
        if (type == t)
            return true;
    return false;
}

void menu_init(MenuState *s)
{
    *s = MenuState{};
    s->submenu_elements = PLIST_New(30);
    s->property_elements = PLIST_New(30);
}

void menu_free(MenuState *s)
{
    if (s->submenu_elements)
        PLIST_Free(s->submenu_elements, 0);
    if (s->property_elements)
        PLIST_Free(s->property_elements, 0);
    if (s->document)
        XMLDOC_Free(s->document);
    *s = MenuState{};
}

XMLDOC *menu_parse_answer(const char *answer)
{
    const char *start = std::strstr(answer, "<?xml");
    XMLDOC *doc = XMLDOC_New("/tmp/tern.xml");
    char error[XMLDOC_ERRLEN] = "no document in the answer";
    if (!start || !XMLDOC_Open(doc, start, error)) {
        std::fprintf(stderr, "Error parsing xml doc: %s\n", error);
        report3("doc[%s]\n", answer);
        XMLDOC_Free(doc);
        return nullptr;
    }
    return doc;
}

bool menu_adopt(MenuState *s, XMLDOC *doc, unsigned pause_secs)
{
    if (!s->document) {
        s->document = doc;
        s->cnode = XMLDOC_FindElement(doc, nullptr, START_MENU_PATH);
        if (!s->cnode)
            s->cnode = XMLDOC_GetRoot(doc);
        menu_redraw(s);
        return true;
    }
    char error[XMLDOC_ERRLEN] = "";
    if (XMLDOC_CompareElements(XMLDOC_GetRoot(s->document), XMLDOC_GetRoot(doc), XMLCMP_CHILDREN | XMLCMP_VALUES,
                               error)) {
        XMLDOC_Free(doc);
        return false;
    }
    const std::string path = xpath(s->cnode);
    PLIST_Clear(s->submenu_elements, 0);
    PLIST_Clear(s->property_elements, 0);
    XMLDOC_Free(s->document);
    s->document = doc;
    s->cnode = XMLDOC_FindElement(doc, nullptr, path.c_str());
    ASSERT(s->cnode != NULL);
    std::fflush(stdout);
    sleep(pause_secs);
    menu_redraw(s);
    return true;
}

void menu_fetch(MenuState *s)
{
    std::string answer;
    if (!fetch_document_text(&answer))
        return;
    XMLDOC *doc = menu_parse_answer(answer.c_str());
    if (doc)
        menu_adopt(s, doc, 5);
}

void menu_redraw(MenuState *s)
{
    ASSERT(XMLDOC_HasChildren(s->cnode));
    PLIST_Clear(s->submenu_elements, 0);
    PLIST_Clear(s->property_elements, 0);
    std::memset(s->keys, 0, sizeof s->keys);
    clear_screen();

    const std::string path = xpath(s->cnode);
    std::printf("  Device terminal management version %s (%s:%s)\n", TERNCON_VERSION, __DATE__, __TIME__);
    std::printf("  Menu: %s\n", path.c_str());
    const size_t width = path.size() <= 77 ? 78 : path.size();
    line_of('=', width);

    PLIST *children = PLIST_New(30);
    XMLDOC_GetChildren(s->cnode, children);
    for (int i = 0; i < PLIST_Num(children); ++i) {
        auto *e = static_cast<XMLNODE *>(PLIST_Get(children, i));
        PLIST_Add(XMLDOC_HasChildren(e) ? s->submenu_elements : s->property_elements, e);
    }
    PLIST_Free(children, 0);

    std::printf("  <0> Back     <9> Exit\n");
    for (int i = 0; i < PLIST_Num(s->submenu_elements); ++i)
        std::printf("  <%c> %s\n", '1' + i, name_of(static_cast<XMLNODE *>(PLIST_Get(s->submenu_elements, i))).c_str());
    line_of('-', width);
    if (PLIST_Num(s->property_elements) == 0) {
        std::fflush(stdout);
        return;
    }

    char next_key = 'A';
    for (int i = 0; i < PLIST_Num(s->property_elements); ++i) {
        auto *e = static_cast<XMLNODE *>(PLIST_Get(s->property_elements, i));
        const std::string name = name_of(e), text = text_of(e);
        /* Keys for the first MAX_PROPERTY_KEYS properties only. */
        if (is_editable_property(e) && i < MAX_PROPERTY_KEYS) {
            std::printf("  <%c> %-21s - %s", next_key, name.c_str(), text.c_str());
            s->keys[i] = next_key++;
            std::string descr;
            if (has_attribute(e, "descr", 200, &descr)) {
                int pad = 17 - static_cast<int>(text.size());
                std::printf("%*s%s", pad > 0 ? pad : 0, "", descr.c_str());
            }
            std::printf("\n");
        } else {
            std::printf("      %-20s - %s\n", name.c_str(), text.c_str());
        }
    }
    line_of('-', width);
    std::fflush(stdout);
}

bool menu_handle_key(MenuState *s)
{
    if (key_waiting() <= 0)
        return false;
    int key = read_key();
    if (key < 0)
        return false;
    if (!s->cnode)
        return false; /* no menu shown yet */
    const int c = std::toupper(key);
    if (c == '\n' || c == '\r' || c == ' ')
        return true;
    if (c == '9') {
        std::printf("\nExiting");
        leave(s);
    }
    if (c == '0') {
        XMLNODE *parent = XMLDOC_GetParent(s->cnode);
        if (parent) {
            s->cnode = parent;
            return true;
        }
        std::printf("\nPress <0> again to exit");
        if (read_key() == '0')
            leave(s);
        return false;
    }
    const int submenus = PLIST_Num(s->submenu_elements);
    if (c >= '1' && c < '1' + submenus) {
        s->cnode = static_cast<XMLNODE *>(PLIST_Get(s->submenu_elements, c - '1'));
        return true;
    }
    if (c == 0)
        return false;
    for (int i = 0; i < MAX_PROPERTY_KEYS; ++i) {
        if (s->keys[i] != static_cast<char>(c))
            continue;
        const int num = PLIST_Num(s->property_elements);
        if (i >= num) {
            std::printf("ERROR DETECTED - please take snapshot or note details and send to Varlenwick. Details: "
                        "i=%d c=%02x num=%d\nTerminal will restart in 20 seconds.",
                        i, c, num);
            std::fflush(stdout);
            sleep(20);
            assertion_failed("i < PLIST_Num(s->property_elements)", __FILE__, __LINE__);
        }
        menu_edit_property(s, i);
        return true;
    }
    return false;
}

void menu_edit_property(MenuState *s, int i)
{
    auto *e = static_cast<XMLNODE *>(PLIST_Get(s->property_elements, i));
    ASSERT(is_editable_property(e));
    const std::string name = name_of(e);
    const std::string type = attribute_of(e, "type", 16);
    const std::string prompt = "\nPlease enter new value for " + name + " >";
    int empty = 0;
    std::string value;
    bool changed = false;

    if (type == "int") {
        int v = read_int(prompt.c_str(), &empty);
        if (!empty) {
            value = std::to_string(v);
            changed = true;
        }
    } else if (type == "ipa") {
        std::printf("\n");
        uint32_t a = read_ipa(&empty);
        if (!empty && a != 0) {
            value = ipa_to_text(a, nullptr);
            changed = true;
        }
    } else if (type == "txt" || type == "ip6a") {
        value = read_text(prompt.c_str(), &empty);
        changed = true;
    } else if (type == "bol") {
        const std::string bol_prompt = "\nPlease enter new value for " + name + " (t or f)>";
        const char *line = read_text(bol_prompt.c_str(), &empty);
        if (!empty) {
            if (line[0] == 't' || line[0] == 'T') {
                value = "true";
                changed = true;
            } else if (line[0] == 'f' || line[0] == 'F') {
                value = "false";
                changed = true;
            } else {
                invalid_value();
            }
        }
    } else if (type == "sel") {
        std::string options;
        if (!has_attribute(e, "options", 300, &options))
            return;
        std::vector<std::string> choices;
        size_t start = 0;
        for (;;) {
            size_t bar = options.find('|', start);
            choices.push_back(options.substr(start, bar - start));
            if (bar == std::string::npos)
                break;
            start = bar + 1;
        }
        std::printf("\nPlease select one of the following:\n");
        for (size_t k = 0; k < choices.size(); ++k)
            std::printf("%zu:%s ", k + 1, choices[k].c_str());
        const int n = std::atoi(read_text(">", &empty));
        if (n < 1 || n > static_cast<int>(choices.size())) {
            invalid_value();
        } else {
            value = choices[static_cast<size_t>(n - 1)];
            changed = true;
        }
    }
    if (!changed)
        return;
    XMLDOC_SetElementText(e, value.c_str());
    send_value_change(change_path(e), name, value);
}

} // namespace terncon
