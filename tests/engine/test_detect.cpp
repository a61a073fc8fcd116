/* Manifest tests of the type detection. */
#include "handlers.h"
#include "testenv.h"

#include <gtest/gtest.h>

#include <string>

using namespace livemon;

namespace {

struct Case {
    const char *what;
    std::string content;
    int hls, smooth, hds, dash;
};

std::string padded(const std::string &head, size_t at, const std::string &needle)
{
    std::string s = head;
    s.resize(at, ' ');
    return s + needle;
}

} // namespace

TEST(ManifestTests, RecogniseEachFormatAndNothingElse)
{
    const Case cases[] = {
        {"hls", "#EXTM3U\n#EXT-X-VERSION:3\nseg1.ts\n", 1, 0, 0, 0},
        {"hls marker late in the head", padded("", 248, "#EXTM3U"), 1, 0, 0, 0},
        {"hls marker past the head", padded("", 249, "#EXTM3U"), 0, 0, 0, 0},
        {"smooth", "<?xml version=\"1.0\"?>\n<SmoothStreamingMedia MajorVersion=\"2\">\n"
                   "<StreamIndex Type=\"video\"/>\n</SmoothStreamingMedia>\n",
         0, 1, 0, 0},
        {"hds", "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
                "<manifest xmlns=\"http://ns.adobe.com/f4m/1.0\">\n<id>x</id>\n</manifest>\n",
         0, 0, 1, 0},
        {"dash", "<?xml version=\"1.0\"?>\n<MPD xmlns=\"urn:mpeg:dash:schema:mpd:2011\" type=\"static\">\n"
                 "<Period/>\n</MPD>\n",
         0, 0, 0, 1},
        {"smooth without declaration", "<SmoothStreamingMedia MajorVersion=\"2\"></SmoothStreamingMedia>\n", 0, 1, 0,
         0},
        {"dash below another root", "<wrap><MPD/></wrap>\n", 0, 0, 0, 1},
        {"other xml", "<?xml version=\"1.0\"?>\n<playlist><entry/></playlist>\n", 0, 0, 0, 0},
        {"broken xml naming MPD", "<MPD><Period></MPD>\n", 0, 0, 0, 0},
        {"plain text", "hello world\n", 0, 0, 0, 0},
        {"empty", "", 0, 0, 0, 0},
    };
    vrltest::TempDir dir;
    for (const auto &c : cases) {
        std::string path = dir.path() + "/m.mf";
        vrltest::write_file(path, c.content);
        EXPECT_EQ(isHlsManifest(path.c_str()) != 0, c.hls != 0) << c.what;
        EXPECT_EQ(isSmoothManifest(path.c_str()) != 0, c.smooth != 0) << c.what;
        EXPECT_EQ(isHdsManifest(path.c_str()) != 0, c.hds != 0) << c.what;
        EXPECT_EQ(isDashManifest(path.c_str()) != 0, c.dash != 0) << c.what;
    }
}

TEST(ManifestTests, MissingFileMatchesNothing)
{
    const char *path = "/nonexistent/dir/m.mf";
    EXPECT_EQ(isHlsManifest(path), 0);
    EXPECT_EQ(isSmoothManifest(path), 0);
    EXPECT_EQ(isHdsManifest(path), 0);
    EXPECT_EQ(isDashManifest(path), 0);
}
