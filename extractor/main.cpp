/* extractor - the appliance's thumbnail extractor and content checker.
 *
 * Usage: extractor [--once] [--interval <ms>] <engine-no>
 *
 * Works through the analysis jobs an engine hands over in its state
 * directory (see jobs.h): a JPEG thumbnail of each chunk and the content
 * checks (black, frozen, silent, loudness) per profile, in the channel's
 * content analysis document. Without --once it polls until killed. */
#include "jobs.h"
#include "settings.h"

#include "debug/print.h"

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

extern "C" {
#include <libavutil/log.h>
}

namespace {

volatile sig_atomic_t stopping = 0;

void onSignal(int) { stopping = 1; }

} // namespace

int main(int argc, char **argv)
{
    bool once = false;
    int interval = 200;
    int engine = 0;
    for (int i = 1; i < argc; i++) {
        if (std::strcmp(argv[i], "--once") == 0)
            once = true;
        else if (std::strcmp(argv[i], "--interval") == 0 && i + 1 < argc)
            interval = std::atoi(argv[++i]);
        else
            engine = std::atoi(argv[i]);
    }
    if (engine <= 0) {
        std::fprintf(stderr, "Usage: %s [--once] [--interval <ms>] <engine-no>\n", argv[0]);
        return 2;
    }
    extractor::Settings settings;
    std::string error;
    if (!extractor::loadSettings(settings, &error)) {
        std::fprintf(stderr, "extractor: %s\n", error.c_str());
        return 2;
    }
    set_report_level(0);
    /* Broken chunks are reported per profile in the analysis document; the
     * libraries' own complaints would only flood the log. */
    av_log_set_level(std::getenv("VRL_EXTRACTOR_AVLOG") ? AV_LOG_WARNING : AV_LOG_QUIET);
    std::signal(SIGTERM, onSignal);
    std::signal(SIGINT, onSignal);
    extractor::Extractor ex(engine, settings, stdout);
    do {
        ex.pass();
        if (!once)
            std::this_thread::sleep_for(std::chrono::milliseconds(interval));
    } while (!once && !stopping);
    return 0;
}
