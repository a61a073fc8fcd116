/* term_input.h - console primitives of the menu: keys, lines, screen.
 *
 * Everything works on standard input and output. read_key and key_waiting
 * switch the terminal to raw mode for one call and put the settings back
 * themselves; terminal_setup also arranges that the settings found at
 * start are put back when the program ends by a signal or an assertion
 * failure, so the console is never left raw. Lines are read byte by byte
 * from standard input, without stdio buffering, so a line read never takes
 * keystrokes that follow it. */
#pragma once

#include "algo/text.h" /* ipa_from_text, ipa_to_text */

#include <cstddef>
#include <cstdint>
#include <string>

namespace terncon {

/* Bytes waiting on standard input; -1 when the settings cannot be changed. */
int key_waiting();
/* The next byte typed, without echo and without Enter; -1 on failure. */
int read_key();
/* "\33[H\33[2J" */
void clear_screen();

/* Each prints its prompt and reads one line of at most 31 (read_text: 63)
 * characters; a longer line is read to its end and the rest dropped.
 * *empty is set when the line was only its newline. */
int read_int(const char *prompt, int *empty);
/* Prompts for dotted decimal; the address, 0 when invalid. */
uint32_t read_ipa(int *empty);
/* The line without its newline and trailing blanks, in a static 64-byte
 * area overwritten by the next call. */
char *read_text(const char *prompt, int *empty);

/* A line for the value editor: the typed bytes (max_bytes at most) and
 * how the line ended. An overlong line is read to its end and refused as
 * a whole; end of input (Ctrl-D) is told apart from an empty line. */
enum class LineStatus { text, empty, too_long, ended };
LineStatus read_checked_line(const char *prompt, size_t max_bytes, std::string *line);

/* Removes trailing blanks, CR, LF and TAB, never the first character. */
void trim_right(char *text);

/* Notes the terminal settings and restores them on SIGINT, SIGQUIT,
 * SIGTERM, SIGHUP and SIGABRT (assertion failures) before the program
 * ends. */
void terminal_setup();
/* Echo off while the menu waits for keys, so keys typed between two looks
 * do not appear under the menu; lines are still typed with echo. */
void terminal_menu_mode();
/* Drops what was typed and not yet read: keys meant for a screen that is
 * about to be replaced. */
void discard_typed_input();
/* Puts the settings noted by terminal_setup back. */
void terminal_restore();

} // namespace terncon
