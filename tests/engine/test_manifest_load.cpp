/* Loading manifests that are not well-formed XML: every reader refuses
 * them and leaves no memory behind, also when the file closes the element
 * that the reader puts above the document. */
#include "capture.h"
#include "engine_fixture.h"

#include "dash.h"
#include "handlers.h"
#include "hds.h"
#include "smooth.h"

#include <gtest/gtest.h>

#include <functional>
#include <malloc.h>
#include <string>

using namespace livemon;

namespace {

const char *const MPD_URL = "http://127.0.0.1:1/vod/show/manifest.mpd";

struct Reader {
    const char *name;
    /* the reader's answer for a file it could not load */
    std::function<int(Engine &eng, const std::string &path, channel *ch)> read;
    int refused;
};

const Reader READERS[] = {
    {"parseMpd", [](Engine &eng, const std::string &p, channel *ch) { return parseMpd(eng, p.c_str(), ch); }, 1},
    {"isDashManifest", [](Engine &, const std::string &p, channel *) { return isDashManifest(p.c_str()); }, 0},
    {"parseSmoothManifest", [](Engine &eng, const std::string &p, channel *ch) { return parseSmoothManifest(eng, p.c_str(), ch); }, 1},
    {"isSmoothManifest", [](Engine &, const std::string &p, channel *) { return isSmoothManifest(p.c_str()); }, 0},
    {"parseHdsManifest", [](Engine &eng, const std::string &p, channel *ch) { return parseHdsManifest(eng, p.c_str(), ch); }, 1},
};

/* Whether reading leaves memory behind on every call: a leak grows the heap
 * in every batch of calls, while the allocator's own caches settle after a
 * few. Under a sanitizer's allocator the heap seen here stays put and the
 * leak check at exit takes over. */
bool leaksPerCall(const std::function<void()> &read)
{
    constexpr int BATCHES = 10, CALLS = 20;
    for (int b = 0; b < BATCHES; b++) {
        size_t before = mallinfo2().uordblks;
        for (int i = 0; i < CALLS; i++)
            read();
        if (mallinfo2().uordblks <= before)
            return false;
    }
    return true;
}

} // namespace

class ManifestLoad : public EngineTest {
protected:
    channel *ch = nullptr;

    void SetUp() override
    {
        EngineTest::SetUp();
        set_report_level(0);
        ch = addChannel(1);
        setString(&ch->url, MPD_URL);
    }
};

TEST_F(ManifestLoad, BrokenDocumentsAreRefusedWithoutLeaking)
{
    const struct {
        const char *what;
        std::string content;
    } cases[] = {
        /* a broken declaration line before the real one (found by fuzzing) */
        {"broken declaration",
         vrltest::read_file(vrltest::source_dir() + "/tests/engine/fixtures/dash/broken_declaration.mpd")},
        /* close tags of the names readers have used for the element above
         * the document, each followed by text and a second root */
        {"closes MPD", "<?xml version=\"1.0\"?><MPD/></MPD> text <MPD/>"},
        {"closes manifest", "<SmoothStreamingMedia/></manifest> text <x/>"},
        {"closes f4m-file", "<manifest xmlns=\"http://ns.adobe.com/f4m/1.0\"/></f4m-file> text <x/>"},
        {"closes manifest-file", "<MPD/></manifest-file> text <x/>"},
        {"unclosed element", "<MPD profiles=\"p\"><Period> text"},
    };
    const std::string path = stateDir() + "/broken.xml";
    for (const auto &c : cases) {
        vrltest::write_file(path, c.content);
        for (const Reader &r : READERS) {
            SCOPED_TRACE(std::string(c.what) + " / " + r.name);
            vrltest::captureStderr(); /* the XML library's complaints */
            EXPECT_EQ(r.read(eng, path, ch), r.refused);
            EXPECT_FALSE(leaksPerCall([&] { r.read(eng, path, ch); }));
            vrltest::capturedStderr();
        }
    }
}
