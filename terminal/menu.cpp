/* menu.cpp - the console menu over the device's configuration tree. */
#include "terminal/menu.h"

#include "debug/print.h"
#include "terminal/term_channel.h"
#include "terminal/term_input.h"
#include "terminal/term_text.h"

#include <cctype>
#include <climits>
#include <initializer_list>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>
#include <vector>

namespace terncon {

namespace {

/* Names and values are shown with at most this many characters. */
constexpr size_t SHOWN_TEXT = 99;
/* A failed entry stays readable this long before the menu is redrawn. */
constexpr unsigned MESSAGE_PAUSE_SECS = 2;
/* Longest typed number or address, and longest text value. */
constexpr size_t NUMBER_ROOM = 31;
constexpr size_t TEXT_ROOM = 63;
/* The bytes of one escape sequence arrive together; a lone ESC is over
 * when nothing follows within this time. */
constexpr int SEQUENCE_GAP_MS = 50;

/* A text the XML model hands out into a caller's buffer, whatever its size. */
template <typename Get> std::string whole(Get get)
{
    for (size_t room = 256; room <= (1u << 24); room *= 4) {
        std::vector<char> buf(room);
        if (get(buf.data(), static_cast<int>(room)))
            return buf.data();
    }
    return {};
}

std::string name_of(XMLNODE *e)
{
    return whole([e](char *b, int n) { return XMLDOC_GetElementName(e, b, n); });
}

/* A missing text reads as "". */
std::string text_of(XMLNODE *e)
{
    if (XMLDOC_HasChildren(e))
        return {}; /* menus have no value */
    return whole([e](char *b, int n) { return XMLDOC_GetElementText(e, b, n); });
}

bool has_attribute(XMLNODE *e, const char *name, int room, std::string *value)
{
    std::vector<char> buf(static_cast<size_t>(room));
    if (!XMLDOC_GetAttribute(e, name, buf.data(), room))
        return false;
    *value = buf.data();
    return true;
}

std::string attribute_of(XMLNODE *e, const char *name, int room)
{
    std::string v;
    has_attribute(e, name, room, &v);
    return v;
}

std::vector<XMLNODE *> children_of(XMLNODE *e)
{
    PLIST *list = PLIST_New(30);
    XMLDOC_GetChildren(e, list);
    std::vector<XMLNODE *> out;
    for (int i = 0; i < PLIST_Num(list); ++i)
        out.push_back(static_cast<XMLNODE *>(PLIST_Get(list, i)));
    PLIST_Free(list, 0);
    return out;
}

/* "/tern/extractor/core/", of any length. */
std::string path_of(XMLNODE *e)
{
    std::string path = "/";
    for (; e; e = XMLDOC_GetParent(e))
        path.insert(0, "/" + name_of(e));
    return path;
}

/* One step from a menu to its child: where it stood and what it was called. */
struct Step {
    size_t index;
    std::string name;
};

std::vector<Step> position_of(XMLNODE *e)
{
    std::vector<Step> steps;
    for (XMLNODE *parent; (parent = XMLDOC_GetParent(e)) != nullptr; e = parent) {
        const std::vector<XMLNODE *> kids = children_of(parent);
        size_t i = 0;
        while (i < kids.size() && kids[i] != e)
            ++i;
        steps.insert(steps.begin(), Step{i, name_of(e)});
    }
    return steps;
}

/* The menu at the same position in another tree: the child at the same
 * index when its name matches, else the only child of that name. Stops at
 * the nearest menu that is still there; *complete says whether it got all
 * the way. */
XMLNODE *follow(XMLNODE *root, const std::vector<Step> &steps, bool *complete)
{
    XMLNODE *node = root;
    *complete = false;
    for (const Step &step : steps) {
        const std::vector<XMLNODE *> kids = children_of(node);
        XMLNODE *next = nullptr;
        if (step.index < kids.size() && name_of(kids[step.index]) == step.name) {
            next = kids[step.index];
        } else {
            for (XMLNODE *k : kids) {
                if (name_of(k) != step.name)
                    continue;
                if (next)
                    return node; /* two of that name: no way to tell which */
                next = k;
            }
        }
        if (!next || !XMLDOC_HasChildren(next))
            return node;
        node = next;
    }
    *complete = true;
    return node;
}

/* A change names its property by path; when a sibling on that path has the
 * same name, the server application would change the first of them. */
bool path_is_ambiguous(XMLNODE *e)
{
    for (XMLNODE *parent; (parent = XMLDOC_GetParent(e)) != nullptr; e = parent) {
        const std::string name = name_of(e);
        int same = 0;
        for (XMLNODE *k : children_of(parent))
            same += name_of(k) == name;
        if (same > 1)
            return true;
    }
    return false;
}

/* The tree comparison leaves out texts that one side lacks; a value going
 * to or from empty is a change all the same. */
bool same_texts(XMLNODE *a, XMLNODE *b)
{
    const std::vector<XMLNODE *> ka = children_of(a), kb = children_of(b);
    if (ka.size() != kb.size() || text_of(a) != text_of(b))
        return false;
    for (size_t i = 0; i < ka.size(); ++i)
        if (!same_texts(ka[i], kb[i]))
            return false;
    return true;
}

void line_of(char c, size_t width)
{
    std::printf("  %s\n", std::string(width, c).c_str());
}

/* One key typed at the menu; 0 when what came was an escape sequence or a
 * character that is no key (dropped whole), -1 on failure. Blocks until a
 * byte comes. */
int next_menu_key()
{
    KeyFilter filter;
    int b = read_key();
    while (b >= 0 && !filter.key(static_cast<unsigned char>(b))) {
        if (!filter.pending())
            return 0;
        int waited = 0;
        while (key_waiting() <= 0 && waited < SEQUENCE_GAP_MS) {
            usleep(5000);
            waited += 5;
        }
        if (waited >= SEQUENCE_GAP_MS)
            return 0; /* a lone ESC */
        b = read_key();
    }
    return b;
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
    std::string path = path_of(XMLDOC_GetParent(property));
    size_t second = path.find('/', 1);
    return second == std::string::npos ? "/" : path.substr(second);
}

void invalid_value(const char *why = nullptr)
{
    std::printf("Invalid value!");
    if (why)
        std::printf(" %s", why);
    std::fflush(stdout);
    sleep(MESSAGE_PAUSE_SECS);
}

/* A failure the operator must see: it stays until a key is pressed. */
void message_until_key(const std::string &text)
{
    std::printf("\n%s\nPress a key to continue.", text.c_str());
    std::fflush(stdout);
    discard_typed_input();
    while (next_menu_key() == 0) {
    }
}

std::vector<std::string> split_options(const std::string &options)
{
    std::vector<std::string> choices;
    size_t start = 0;
    for (;;) {
        size_t bar = options.find('|', start);
        choices.push_back(options.substr(start, bar - start));
        if (bar == std::string::npos)
            return choices;
        start = bar + 1;
    }
}

/* The new value typed for property e, or false when nothing is to change
 * (messages shown). */
bool ask_value(XMLNODE *e, const std::string &shown_name, std::string *value)
{
    const std::string type = attribute_of(e, "type", 16);
    const std::string prompt = "\nPlease enter new value for " + shown_name + " >";
    std::string line;

    if (type == "int") {
        const LineStatus st = read_checked_line(prompt.c_str(), NUMBER_ROOM, &line);
        long long v = 0;
        if (st == LineStatus::ended || st == LineStatus::empty)
            return false;
        if (st == LineStatus::too_long || !parse_number(line, INT_MIN, INT_MAX, &v)) {
            invalid_value();
            return false;
        }
        *value = std::to_string(v);
        return true;
    }
    if (type == "ipa") {
        std::printf("\nPlease enter new value for %s\n", shown_name.c_str());
        const LineStatus st =
            read_checked_line("Enter new value in dotted-decimal format [A.B.C.D]: ", NUMBER_ROOM, &line);
        uint32_t a = 0;
        if (st == LineStatus::ended || st == LineStatus::empty)
            return false;
        if (st == LineStatus::too_long || !parse_address(line, &a)) {
            invalid_value();
            return false;
        }
        if (a == 0)
            return false;
        *value = ipa_to_text(a, nullptr);
        return true;
    }
    if (type == "txt" || type == "ip6a" || type == "bol") {
        const std::string p = type == "bol" ? "\nPlease enter new value for " + shown_name + " (t or f)>" : prompt;
        const LineStatus st = read_checked_line(p.c_str(), TEXT_ROOM, &line);
        if (st == LineStatus::ended || (type == "bol" && st == LineStatus::empty))
            return false;
        if (st == LineStatus::too_long) {
            invalid_value("At most 63 bytes fit.");
            return false;
        }
        std::vector<char> buf(line.begin(), line.end());
        buf.push_back('\0');
        trim_right(buf.data());
        line = buf.data();
        if (has_control(line)) {
            invalid_value("Control keys are not allowed.");
            return false;
        }
        if (type != "bol") {
            *value = line;
            return true;
        }
        if (line[0] == 't' || line[0] == 'T')
            *value = "true";
        else if (line[0] == 'f' || line[0] == 'F')
            *value = "false";
        else {
            invalid_value();
            return false;
        }
        return true;
    }
    if (type == "sel") {
        std::string options;
        if (!has_attribute(e, "options", 300, &options))
            return false;
        const std::vector<std::string> choices = split_options(options);
        std::printf("\nPlease select one of the following for %s:\n", shown_name.c_str());
        for (size_t k = 0; k < choices.size(); ++k)
            std::printf("%zu:%s ", k + 1, shown_text(choices[k], SHOWN_TEXT).c_str());
        const LineStatus st = read_checked_line(">", TEXT_ROOM, &line);
        long long n = 0;
        if (st == LineStatus::ended)
            return false;
        if (st != LineStatus::text || !parse_number(line, 1, static_cast<long long>(choices.size()), &n)) {
            invalid_value();
            return false;
        }
        *value = choices[static_cast<size_t>(n - 1)];
        return true;
    }
    return false;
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
        if (!s->cnode || !XMLDOC_HasChildren(s->cnode))
            s->cnode = XMLDOC_GetRoot(doc);
        s->page = 0;
        menu_redraw(s);
        return true;
    }
    char error[XMLDOC_ERRLEN] = "";
    if (XMLDOC_CompareElements(XMLDOC_GetRoot(s->document), XMLDOC_GetRoot(doc), XMLCMP_CHILDREN | XMLCMP_VALUES,
                               error) &&
        same_texts(XMLDOC_GetRoot(s->document), XMLDOC_GetRoot(doc))) {
        XMLDOC_Free(doc);
        return false;
    }
    /* The position, not the path: sibling menus may share a name. */
    const std::vector<Step> position = position_of(s->cnode);
    const std::string old_path = path_of(s->cnode);
    PLIST_Clear(s->submenu_elements, 0);
    PLIST_Clear(s->property_elements, 0);
    XMLDOC_Free(s->document);
    s->document = doc;
    bool complete = false;
    s->cnode = follow(XMLDOC_GetRoot(doc), position, &complete);
    if (!complete) {
        s->page = 0;
        s->notice = "Menu " + shown_text(old_path, 200) + " is no longer there; this is the nearest one.";
    }
    std::fflush(stdout);
    sleep(pause_secs);
    menu_redraw(s);
    return true;
}

void menu_fetch(MenuState *s)
{
    std::string answer;
    const ChannelResult r = fetch_document_text(&answer);
    if (r == ChannelResult::no_server) {
        if (!s->server_missing)
            std::printf("\nNo server application is running; trying again every second.\n");
        std::fflush(stdout);
        s->server_missing = true;
        return;
    }
    s->server_missing = false;
    if (r != ChannelResult::answered)
        return;
    XMLDOC *doc = menu_parse_answer(answer.c_str());
    if (doc)
        menu_adopt(s, doc, 5);
}

void menu_redraw(MenuState *s)
{
    PLIST_Clear(s->submenu_elements, 0);
    PLIST_Clear(s->property_elements, 0);
    s->keys.clear();
    /* Keys typed so far were meant for the screen being replaced. */
    discard_typed_input();
    clear_screen();

    const std::string path = shown_text(path_of(s->cnode), SIZE_MAX);
    std::printf("  Device terminal management version %s (%s:%s)\n", TERNCON_VERSION, __DATE__, __TIME__);
    std::printf("  Menu: %s\n", path.c_str());
    const size_t width = char_count(path) <= 77 ? 78 : char_count(path);
    line_of('=', width);

    std::vector<XMLNODE *> submenus, properties;
    for (XMLNODE *e : children_of(s->cnode))
        (XMLDOC_HasChildren(e) ? submenus : properties).push_back(e);
    std::vector<bool> editable;
    for (XMLNODE *e : properties)
        editable.push_back(is_editable_property(e));
    const PageLayout layout = layout_page(static_cast<int>(submenus.size()), editable, s->page);
    s->page = layout.page;
    s->pages = layout.pages;
    for (int i = 0; i < layout.submenus; ++i)
        PLIST_Add(s->submenu_elements, submenus[static_cast<size_t>(layout.first_submenu + i)]);
    for (int i = 0; i < layout.properties; ++i)
        PLIST_Add(s->property_elements, properties[static_cast<size_t>(layout.first_property + i)]);
    s->keys = layout.keys;

    std::printf("  <0> Back     <9> Exit\n");
    if (layout.pages > 1)
        std::printf("  %s%s(page %d of %d)\n", layout.page > 0 ? "<-> Previous page  " : "",
                    layout.page + 1 < layout.pages ? "<+> Next page  " : "", layout.page + 1, layout.pages);
    for (int i = 0; i < PLIST_Num(s->submenu_elements); ++i)
        std::printf("  <%c> %s\n", '1' + i,
                    shown_text(name_of(static_cast<XMLNODE *>(PLIST_Get(s->submenu_elements, i))), SHOWN_TEXT).c_str());
    line_of('-', width);
    if (submenus.empty() && properties.empty())
        std::printf("  This menu has no entries.\n");

    if (PLIST_Num(s->property_elements) > 0) {
        for (int i = 0; i < PLIST_Num(s->property_elements); ++i) {
            auto *e = static_cast<XMLNODE *>(PLIST_Get(s->property_elements, i));
            const std::string name = shown_text(name_of(e), SHOWN_TEXT), text = shown_text(text_of(e), SHOWN_TEXT);
            const char key = s->keys[static_cast<size_t>(i)];
            if (key) {
                std::printf("  <%c> %s - %s", key, pad_to(name, 21).c_str(), text.c_str());
                std::string descr;
                if (has_attribute(e, "descr", 200, &descr)) {
                    const int pad = 17 - static_cast<int>(char_count(text));
                    std::printf("%*s%s", pad > 0 ? pad : 0, "", shown_text(descr, 200).c_str());
                }
                std::printf("\n");
            } else {
                std::printf("      %s - %s\n", pad_to(name, 20).c_str(), text.c_str());
            }
        }
        line_of('-', width);
    }
    if (!s->notice.empty())
        std::printf("  %s\n", s->notice.c_str());
    std::fflush(stdout);
}

bool menu_handle_key(MenuState *s)
{
    if (key_waiting() <= 0)
        return false;
    const int key = next_menu_key();
    if (key <= 0 || !s->cnode)
        return false; /* a sequence, no key; or no menu shown yet */
    s->notice.clear();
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
            s->page = 0;
            return true;
        }
        std::printf("\nPress <0> again to exit");
        if (next_menu_key() == '0')
            leave(s);
        return false;
    }
    if ((c == '+' && s->page + 1 < s->pages) || (c == '-' && s->page > 0)) {
        s->page += c == '+' ? 1 : -1;
        return true;
    }
    const int submenus = PLIST_Num(s->submenu_elements);
    if (c >= '1' && c < '1' + submenus) {
        s->cnode = static_cast<XMLNODE *>(PLIST_Get(s->submenu_elements, c - '1'));
        s->page = 0;
        return true;
    }
    for (size_t i = 0; i < s->keys.size(); ++i) {
        if (s->keys[i] != static_cast<char>(c))
            continue;
        const int num = PLIST_Num(s->property_elements);
        if (static_cast<int>(i) >= num) {
            std::printf("ERROR DETECTED - please take snapshot or note details and send to Varlenwick. Details: "
                        "i=%d c=%02x num=%d\nTerminal will restart in 20 seconds.",
                        static_cast<int>(i), c, num);
            std::fflush(stdout);
            sleep(20);
            assertion_failed("i < PLIST_Num(s->property_elements)", __FILE__, __LINE__);
        }
        menu_edit_property(s, static_cast<int>(i));
        return true;
    }
    return false;
}

void menu_edit_property(MenuState *s, int i)
{
    auto *e = static_cast<XMLNODE *>(PLIST_Get(s->property_elements, i));
    ASSERT(is_editable_property(e));
    /* The whole name goes out; only the screen gets it cut. */
    const std::string name = name_of(e);
    const std::string shown_name = shown_text(name, SHOWN_TEXT);
    if (path_is_ambiguous(e)) {
        message_until_key("Not changed: another element of the same name stands beside " +
                          shown_text(path_of(e), 200) + " or one of its menus, so a change could reach the wrong one.");
        return;
    }
    if (!change_fits(change_path(e), name)) {
        message_until_key("Not changed: the path of " + shown_name + " is too long for a change request.");
        return;
    }
    std::string value;
    if (!ask_value(e, shown_name, &value))
        return;
    switch (send_value_change(change_path(e), name, value)) {
    case ChannelResult::answered:
        /* Shown only now: until the answer the change is not made. */
        XMLDOC_SetElementText(e, value.c_str());
        return;
    case ChannelResult::no_server:
        message_until_key("Not changed: no server application is running.");
        return;
    case ChannelResult::too_long:
        message_until_key("Not changed: the property's path and value do not fit a change request.");
        return;
    case ChannelResult::no_answer:
        message_until_key("Not changed: the server application did not answer; " + shown_name + " keeps its value.");
        return;
    }
}

} // namespace terncon
