/* engine.cpp - livemon start-up and round loop. */
#include "engine.h"

#include "channel.h"
#include "debug/print.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <curl/curl.h>

int livemonMain(int argc, char **argv)
{
    device[0] = '\0';
    if (argc > 1 && std::strcmp(argv[1], "--version") == 0) {
        std::printf("livemon version %s\nlibcurl version %s\n", LIVEMON_VERSION, curl_version());
        return 0;
    }
    set_report_level(argc > 1 ? std::atoi(argv[1]) : 3);
    engineNo = argc > 2 ? std::atoi(argv[2]) : 0;
    if (engineNo == 0) {
        std::printf("Usage: %s <report-level> <engine-no>\n", argv[0]);
        return 1;
    }
    return 1;
}
