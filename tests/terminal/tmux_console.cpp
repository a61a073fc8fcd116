/* tmux_console.cpp - a program on a real terminal, driven through tmux. */
#include "tmux_console.h"

#include "server.h"

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <sstream>
#include <sys/wait.h>
#include <unistd.h>

namespace vrltest {

// Runs a command in a detached tmux session of a given size, so a test can type into it and read
// back what it displays. Every operation is a separate tmux client call through tmux(), tied to
// one server by the socket path in dir_, which must therefore be initialised before socket_. The
// waits poll fresh screen captures, and the destructor kills the server.
TmuxConsole::TmuxConsole(const std::string &command, int width, int height) : socket_(dir_.path() + "/tmux.sock")
{
    int status = -1;
    // An empty config keeps the user's tmux settings out of the session.
    tmux({"-f", "/dev/null", "new-session", "-d", "-s", "t", "-x", std::to_string(width), "-y",
          std::to_string(height), command},
         &status);
    started_ = status == 0;
}

TmuxConsole::~TmuxConsole() { tmux({"kill-server"}); }

std::string TmuxConsole::tmux(const std::vector<std::string> &args, int *status)
{
    std::vector<std::string> argv{"/usr/bin/tmux", "-S", socket_};
    argv.insert(argv.end(), args.begin(), args.end());
    return capture_stdout(argv, status);
}

void TmuxConsole::keys(const std::string &keys, bool literal)
{
    // With -l tmux types the characters as they are; without it, a name such as Enter is sent as
    // that key.
    if (literal)
        tmux({"send-keys", "-t", "t", "-l", keys});
    else
        tmux({"send-keys", "-t", "t", keys});
}

std::vector<std::string> TmuxConsole::screen()
{
    std::vector<std::string> lines;
    std::istringstream in(tmux({"capture-pane", "-p", "-t", "t"}));
    std::string line;
    while (std::getline(in, line)) {
        // Trailing blanks go, so "ok  " becomes "ok"; blank rows stay as empty strings, keeping
        // index equal to row.
        while (!line.empty() && line.back() == ' ')
            line.pop_back();
        lines.push_back(line);
    }
    return lines;
}

std::string TmuxConsole::screen_text()
{
    std::string all;
    for (const std::string &l : screen())
        all += l + "\n";
    return all;
}

bool TmuxConsole::wait_for(const std::string &text, int timeout_ms)
{
    return wait_until([&] { return screen_text().find(text) != std::string::npos; }, timeout_ms);
}

bool TmuxConsole::wait_gone(const std::string &text, int timeout_ms)
{
    return wait_until([&] { return screen_text().find(text) == std::string::npos; }, timeout_ms);
}

void TmuxConsole::print_on_screen(const std::string &text)
{
    std::string tty = tmux({"display-message", "-p", "-t", "t", "#{pane_tty}"});
    while (!tty.empty() && (tty.back() == '\n' || tty.back() == '\r'))
        tty.pop_back();
    // Writing to the pane's terminal device shows text as if the program had printed it, whereas
    // send-keys would supply input. O_NOCTTY stops it becoming our controlling terminal.
    int fd = open(tty.c_str(), O_WRONLY | O_NOCTTY);
    if (fd < 0)
        return;
    ssize_t ignored = write(fd, text.data(), text.size());
    (void)ignored;
    close(fd);
}

int TmuxConsole::pane_pid()
{
    // Output without a leading number yields 0.
    return std::atoi(tmux({"display-message", "-p", "-t", "t", "#{pane_pid}"}).c_str());
}

} // namespace vrltest
