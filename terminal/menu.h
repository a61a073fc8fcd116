/* menu.h - the console menu over the device's configuration tree.
 *
 * The tree comes from the server application as an XML document with the
 * root "tern": elements with children are menus, the others properties.
 * The menu state shows one menu (cnode); a newer document replaces the old
 * one and keeps the operator in the same menu (by child position, checked
 * by name), or in the nearest menu that is still there. Editable properties
 * get key letters from 'A' to 'Z', sub-menus digits from '1' to '8'; what
 * does not fit goes to further pages ('+' and '-'). Keys are read
 * upper-cased; escape sequences (arrow and function keys) are dropped
 * whole. */
#pragma once

#include "clib/xmldoc.h"

#include <string>
#include <vector>

namespace terncon {

inline constexpr const char *TERNCON_VERSION = "5.1.0-5";
inline constexpr const char *START_MENU_PATH = "/tern/extractor/core/setup/ethernet/";

struct MenuState {
    XMLDOC *document = nullptr;
    XMLNODE *cnode = nullptr;
    PLIST *submenu_elements = nullptr;  /* those shown on this page */
    PLIST *property_elements = nullptr; /* those shown on this page */
    std::vector<char> keys;             /* per property shown: its key, 0 for read-only */
    int page = 0, pages = 1;
    std::string notice;                 /* shown under the menu until the next key */
    bool server_missing = false;        /* "no server application" said already */
};

/* "int", "ipa", "txt", "bol", "sel" or "ip6a" in the attribute "type". */
bool is_editable_property(XMLNODE *e);

/* Empty lists, no document. */
void menu_init(MenuState *s);
/* Releases lists and document. */
void menu_free(MenuState *s);

/* Takes a new document (ownership passes): the first one is shown at the
 * start menu (or the root), an equal one is dropped, a different one
 * replaces the old and is shown after a pause of pause_secs. True when the
 * menu was redrawn. */
bool menu_adopt(MenuState *s, XMLDOC *doc, unsigned pause_secs);
/* Parses an answer text from its first "<?xml"; none on failure (message
 * printed). */
XMLDOC *menu_parse_answer(const char *answer);
/* Fetches the document over the channel and adopts it. */
void menu_fetch(MenuState *s);

/* Draws the current menu (a menu must be shown). */
void menu_redraw(MenuState *s);
/* Handles one waiting key, if any; true when the menu is to be redrawn.
 * Keys before the first document are read and dropped. The exit keys end
 * the program (status 1) after restoring the terminal. */
bool menu_handle_key(MenuState *s);
/* The dialogue of property i of the current menu; sends a new value and
 * shows it once the server application has answered. */
void menu_edit_property(MenuState *s, int i);

} // namespace terncon
