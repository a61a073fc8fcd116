/* Broken input: each fault is named in the profile's error, the job is
 * taken all the same and the extractor goes on with the next chunk. */
#include "harness.h"

#include "engine/engine_paths.h"
#include "ffmpeg_media.h"
#include "testenv.h"

#include <filesystem>
#include <functional>
#include <gtest/gtest.h>
#include <random>

namespace {

using exttest::Chunks;
using exttest::Cut;

struct Broken {
    const char *name;
    const char *extension;                            /* hand-off name */
    std::function<std::string(const std::string &)> make; /* writes the chunk into dir; its path ("" = none) */
    bool with_init;
    const char *error; /* the start of the profile's error */
};

std::string cutFile(const std::string &from, const std::string &to, size_t keep)
{
    std::string data = vrltest::read_file(from);
    vrltest::write_file(to, data.substr(0, std::min(keep, data.size())));
    return to;
}

TEST(ExtractorBrokenInput, NamesEachFaultTakesTheJobAndStaysAlive)
{
    vrltest::TempRoot root;
    Chunks ts, flv, mp4;
    std::string error;
    ASSERT_TRUE(exttest::makeChunks(root.path() + "/ts", Cut::Ts, 4, "", &ts, &error)) << error;
    ASSERT_TRUE(exttest::makeChunks(root.path() + "/flv", Cut::Flv, 4, "", &flv, &error)) << error;
    ASSERT_TRUE(exttest::makeChunks(root.path() + "/mp4", Cut::Fmp4, 4, "", &mp4, &error)) << error;
    std::string work = root.path() + "/work";
    vrltest::make_dirs(work);
    vrltest::RunResult mp2 = vrltest::run_capture({"ffmpeg", "-hide_banner", "-loglevel", "error", "-f", "lavfi", "-i",
                                                   "sine=duration=2", "-c:a", "mp2", "-f", "mpegts", work + "/sound.ts"});
    ASSERT_EQ(mp2.status, 0) << mp2.err;
    std::mt19937 rng(25);
    std::string noise(40000, '\0');
    for (char &c : noise)
        c = static_cast<char>(rng());

    const Broken cases[] = {
        {"empty", "thumb.ts", [&](const std::string &d) { vrltest::write_file(d + "/e.ts", ""); return d + "/e.ts"; }, false,
         "empty chunk"},
        {"garbage TS", "thumb.ts", [&](const std::string &d) { vrltest::write_file(d + "/g.ts", noise); return d + "/g.ts"; },
         false, "garbage"},
        {"TS cut inside a packet", "thumb.ts", [&](const std::string &d) { return cutFile(ts.files[0], d + "/t.ts", 188 * 40 + 77); },
         false, "truncated chunk"},
        {"FLV cut inside a tag", "flv", [&](const std::string &d) { return cutFile(flv.files[0], d + "/t.flv", 5000); }, false,
         "truncated chunk"},
        {"garbage FLV", "flv", [&](const std::string &d) { vrltest::write_file(d + "/g.flv", noise); return d + "/g.flv"; },
         false, "garbage"},
        {"fragment without its initialisation segment", "thumb.mp4", [&](const std::string &) { return mp4.files[1]; }, false,
         "no initialisation segment"},
        {"fragment cut short", "thumb.mp4", [&](const std::string &d) { return cutFile(mp4.files[1], d + "/t.m4s", 3000); },
         true, "truncated chunk"},
        {"garbage fragment", "thumb.mp4", [&](const std::string &d) { vrltest::write_file(d + "/g.m4s", noise); return d + "/g.m4s"; },
         true, "garbage"},
        {"sound only (no picture codec)", "thumb.ts", [&](const std::string &d) { return d + "/sound.ts"; }, false,
         "no video stream"},
        {"chunk gone", "thumb.ts", [&](const std::string &) { return std::string(); }, false, "chunk missing"},
    };

    exttest::Handoff ex;
    ASSERT_TRUE(ex.running());
    int channel = 10;
    for (const Broken &b : cases) {
        SCOPED_TRACE(b.name);
        channel++;
        if (b.with_init)
            std::filesystem::copy_file(mp4.init, vrl_pathf(PATH_OTT_PR_INIT_FMT, exttest::ENGINE, channel, 0));
        std::string chunk = b.make(work);
        ASSERT_TRUE(ex.give(channel, 0, chunk, b.extension, 7)) << "job not taken\n" << ex.log();
        ASSERT_TRUE(ex.alive()) << ex.log();
        auto doc = ex.document(channel);
        ASSERT_TRUE(doc.has_value()) << ex.log();
        ASSERT_NE(doc->findProfile(0), nullptr);
        EXPECT_EQ(doc->findProfile(0)->error.rfind(b.error, 0), 0u) << "error: " << doc->findProfile(0)->error;
        EXPECT_EQ(doc->findProfile(0)->sequence, 7);
    }
    /* A whole chunk after all that: judged, no error. */
    ASSERT_TRUE(ex.give(5, 0, ts.files[0], "thumb.ts", 1));
    auto doc = ex.document(5);
    ASSERT_TRUE(doc.has_value());
    EXPECT_EQ(doc->findProfile(0)->error, "");
    EXPECT_NE(doc->findProfile(0)->findCheck("black"), nullptr);
    EXPECT_NE(ex.log().find("ott_ch_5_0.thumb.jpg ok"), std::string::npos) << ex.log();
}

} // namespace
