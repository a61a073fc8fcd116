/* Transfer cost against a private nginx on the loopback interface: small
 * manifests and chunks over the kept handle, and what renewing the handle
 * (new connection, as after a 304 or an interface change) costs. */
#include "channel.h"
#include "debug/print.h"
#include "engine_context.h"
#include "http.h"
#include "nginx.h"
#include "engine/engine_paths.h"
#include "testenv.h"

#include <benchmark/benchmark.h>
#include <cstring>
#include <memory>

using namespace livemon;

namespace {

struct Site {
    vrltest::TempRoot root;
    vrltest::TempDir docs;
    std::unique_ptr<vrltest::Nginx> nginx;
    std::string body, header;
    Engine eng;

    Site()
    {
        vrltest::make_dirs(vrl_path(PATH_VAR_DIR));
        body = root.file("/var/opt/vrl/ott1/ott_ch_0.m3u8");
        header = root.file("/var/opt/vrl/ott1/ott_ch_0.http");
        vrltest::write_file(docs.path() + "/index.m3u8", std::string(1024, '#'));
        vrltest::write_file(docs.path() + "/seg.ts", std::string(1 << 20, 'G'));
        nginx = std::make_unique<vrltest::Nginx>(docs.path());
        std::strcpy(eng.userAgent, DEFAULT_USER_AGENT);
        set_report_level(0); /* each renewed handle reports itself */
    }
};

Site &site()
{
    static Site s;
    return s;
}

void fetchLoop(benchmark::State &state, const char *path, bool renew)
{
    Site &s = site();
    std::string url = s.nginx->url(path);
    char errorText[STR_ALARMTXT];
    int errorCode = 0, bodySize = 0, headerSize = 0;
    int64_t bytes = 0;
    bool lo = false;
    for (auto _ : state) {
        if (renew) {
            /* A changed interface renews the handle at the next transfer. */
            lo = !lo;
            std::strcpy(s.eng.device, lo ? "lo" : "");
        }
        int got = fetchUrl(s.eng, url.c_str(), 5, s.body.c_str(), s.header.c_str(), errorText, &errorCode,
                           &bodySize, &headerSize, 2147483647, nullptr, nullptr);
        if (got < 0) {
            state.SkipWithError(errorText);
            break;
        }
        bytes += bodySize;
    }
    s.eng.device[0] = '\0';
    state.SetBytesProcessed(bytes);
}

void BM_ManifestKeptHandle(benchmark::State &state) { fetchLoop(state, "/index.m3u8", false); }
void BM_ManifestNewHandle(benchmark::State &state) { fetchLoop(state, "/index.m3u8", true); }
void BM_Chunk1MiB(benchmark::State &state) { fetchLoop(state, "/seg.ts", false); }

BENCHMARK(BM_ManifestKeptHandle)->UseRealTime();
BENCHMARK(BM_ManifestNewHandle)->UseRealTime();
BENCHMARK(BM_Chunk1MiB)->UseRealTime();

} // namespace
