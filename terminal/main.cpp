/* terncon - console menu over the device configuration.
 *
 *   terncon [report-level]
 *   terncon --version
 *
 * Fetches the configuration from the server application once a second and
 * looks for a key about thirty times in between. Ends only through the exit
 * keys (status 1) or an assertion failure; the terminal is restored either
 * way. */
#include "debug/print.h"
#include "terminal/menu.h"
#include "terminal/term_input.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

int main(int argc, char **argv)
{
    if (argc > 1 && std::strcmp(argv[1], "--version") == 0) {
        std::printf("terncon version %s\n", terncon::TERNCON_VERSION);
        return 0;
    }
    set_report_level(argc == 2 ? std::atoi(argv[1]) : 1);

    terncon::terminal_setup();
    terncon::terminal_menu_mode();
    terncon::MenuState s;
    terncon::menu_init(&s);
    for (;;) {
        terncon::menu_fetch(&s);
        for (int i = 0; i < 30; ++i) {
            usleep(1000 * 1000 / 30);
            if (terncon::menu_handle_key(&s))
                terncon::menu_redraw(&s);
        }
    }
}
