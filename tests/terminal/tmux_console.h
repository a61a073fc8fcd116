/* tmux_console.h - a program on a real terminal, driven through tmux.
 *
 * A private tmux server (its socket in a temporary directory) runs one
 * shell command in a pane of a fixed size; tests type keys into it and
 * read the screen. The server is started from the test process, so the
 * pane shares the test's IPC namespace and environment. */
#pragma once

#include "testenv.h"

#include <string>
#include <vector>

namespace vrltest {

class TmuxConsole {
public:
    /* Runs command (a shell command line) in a width x height pane. */
    TmuxConsole(const std::string &command, int width, int height);
    ~TmuxConsole();
    TmuxConsole(const TmuxConsole &) = delete;
    TmuxConsole &operator=(const TmuxConsole &) = delete;

    bool started() const { return started_; }
    /* Keys in tmux's names ("Enter", "C-c") or literal text (literal). */
    void keys(const std::string &keys, bool literal = true);
    /* The visible screen, one string per line, trailing blanks removed. */
    std::vector<std::string> screen();
    std::string screen_text();
    /* Polls the screen until it contains text; false after timeout_ms. */
    bool wait_for(const std::string &text, int timeout_ms);
    /* Polls until the screen no longer contains text. */
    bool wait_gone(const std::string &text, int timeout_ms);
    /* Writes text to the pane's terminal as if the program had printed it. */
    void print_on_screen(const std::string &text);
    /* Process id of the pane's shell. */
    int pane_pid();

private:
    std::string tmux(const std::vector<std::string> &args, int *status = nullptr);
    TempDir dir_;
    std::string socket_;
    bool started_ = false;
};

} // namespace vrltest
