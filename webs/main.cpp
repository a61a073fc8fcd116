/* main.cpp - ternhttpd: the device's embedded web server.
 *
 *   ternhttpd <report-level> [ip-address] [port] [device]
 *   ternhttpd --version
 *
 * SIGUSR1 switches to maintenance mode for the rest of the process's life:
 * dynamic requests are no longer forwarded and the update-progress page is
 * served instead. */
#include "debug/print.h"
#include "system/sig.h"
#include "webs/listener.h"
#include "webs/server.h"

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <unistd.h>

namespace {

/* The signal handler's way to the one server of the process. */
webs::Server *g_server = nullptr;

void write_text(const char *text) { (void)!::write(STDOUT_FILENO, text, std::strlen(text)); }

void on_usr1(int sig)
{
    char line[32];
    /* Only async-signal-safe calls here. */
    int n = 0;
    const char *head = "GOT SIGNAL ";
    for (; head[n]; n++)
        line[n] = head[n];
    if (sig >= 10)
        line[n++] = static_cast<char>('0' + sig / 10);
    line[n++] = static_cast<char>('0' + sig % 10);
    line[n++] = '\n';
    line[n] = '\0';
    write_text(line);
    if (g_server)
        g_server->dynamic_disabled.store(true);
    write_text("From now on dynamic requests are ignored!\n");
}

void install_usr1()
{
    struct sigaction old{};
    if (sigaction(SIGUSR1, nullptr, &old) == 0 && old.sa_handler == SIG_IGN)
        return;
    struct sigaction sa{};
    sa.sa_handler = on_usr1;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = 0; /* no restart: the accept is interrupted */
    sigaction(SIGUSR1, &sa, nullptr);
}

} // namespace

int main(int argc, char **argv)
{
    if (argc > 1 && std::strcmp(argv[1], "--version") == 0) {
        std::printf("ternhttpd version %s\n", webs::WEBS_VERSION);
        return 0;
    }
    /* Operators and tests follow the log as it happens. */
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    std::printf("Usage: ternhttpd <report-level> [ip-address] [port] [device]\n");
    std::fflush(stdout);
    std::this_thread::sleep_for(std::chrono::seconds(3));

    static webs::Server srv;
    g_server = &srv;
    sig_ignore_sigpipe();
    install_usr1();
    set_report_level(argc > 1 ? std::atoi(argv[1]) : 0);

    webs::ServerSettings &s = srv.settings;
    webs::settings_from_environment(s);
    if (argc >= 3) {
        s.listen_address = argv[2];
        s.port = argc >= 4 ? argv[3] : "80";
        s.device = argc >= 5 ? std::string(argv[4]).substr(0, 14) : "";
        std::printf("Listening on %s:%s using '%s'\n", s.listen_address.c_str(), s.port.c_str(), s.device.c_str());
    }
    webs::start_server(srv);
}
