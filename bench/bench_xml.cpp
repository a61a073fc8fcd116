/* bench_xml.cpp - cost of the status document cycle: livemon writes one
 * document per channel after every step, and readers open them under the
 * same lock. A channel document here has 12 profiles of 10 values each. */
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <string>
#include <unistd.h>

#include "clib/xmldoc.h"
#include "clib/xmlstr.h"

static XMLDOC *status_document(const char *path)
{
    XMLDOC *d = XMLDOC_New(path);
    XMLNODE *root = XMLDOC_SetRoot(d, "stream");
    XMLDOC_SetAttribute(root, "id", "7");
    XMLDOC_SetElementText(XMLDOC_AddElement(root, "url"), "http://origin/live/master.m3u8?a=1&b=2");
    XMLNODE *profiles = XMLDOC_AddElement(root, "profiles");
    for (int p = 0; p < 12; p++) {
        XMLNODE *prof = XMLDOC_AddElement(profiles, "profile");
        XMLDOC_SetAttribute(prof, "index", std::to_string(p).c_str());
        for (int v = 0; v < 10; v++)
            XMLDOC_SetElementText(XMLDOC_AddElement(prof, ("value" + std::to_string(v)).c_str()),
                                  std::to_string(p * 1000 + v).c_str());
    }
    return d;
}

static void BM_GetText(benchmark::State &state)
{
    XMLDOC *d = status_document("unused.xml");
    for (auto _ : state) {
        char *t = XMLDOC_GetText(d, "1.0");
        benchmark::DoNotOptimize(t);
        free(t);
    }
    XMLDOC_Free(d);
}
BENCHMARK(BM_GetText);

static void BM_ParseFromText(benchmark::State &state)
{
    XMLDOC *d = status_document("unused.xml");
    char *text = XMLDOC_GetText(d, "1.0");
    XMLDOC_Free(d);
    for (auto _ : state) {
        XMLDOC *p = XMLDOC_New("ram.xml");
        benchmark::DoNotOptimize(XMLDOC_OpenRaw(p, text, nullptr));
        XMLDOC_Free(p);
    }
    free(text);
}
BENCHMARK(BM_ParseFromText);

static void BM_SaveAndOpen(benchmark::State &state)
{
    char dir[] = "/tmp/bench_xml.XXXXXX";
    if (!mkdtemp(dir)) {
        state.SkipWithError("mkdtemp failed");
        return;
    }
    std::string path = std::string(dir) + "/status.xml";
    XMLDOC *d = status_document(path.c_str());
    for (auto _ : state) {
        XMLDOC_Save(d, nullptr, "1.0");
        XMLDOC *r = XMLDOC_New(path.c_str());
        benchmark::DoNotOptimize(XMLDOC_OpenRaw(r, nullptr, nullptr));
        XMLDOC_Free(r);
    }
    XMLDOC_Free(d);
    unlink(path.c_str());
    rmdir(dir);
}
BENCHMARK(BM_SaveAndOpen);

static void BM_BuilderFinish(benchmark::State &state)
{
    for (auto _ : state) {
        XMLSTR *s = XMLSTR_New("unused.xml", 0);
        XMLSTR_StartElement(s, "stream");
        XMLSTR_Attribute(s, "id", "7");
        for (int p = 0; p < 12; p++) {
            XMLSTR_StartElement(s, "profile");
            for (int v = 0; v < 10; v++)
                XMLSTR_Element(s, "value", std::to_string(p * 1000 + v).c_str());
            XMLSTR_EndElement(s, "profile");
        }
        XMLSTR_EndElement(s, "stream");
        char *t = XMLSTR_Finish(s, "1.0");
        benchmark::DoNotOptimize(t);
        free(t);
        XMLSTR_Free(s);
    }
}
BENCHMARK(BM_BuilderFinish);
