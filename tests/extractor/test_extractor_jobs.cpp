#include "clib/xmldoc.h"
#include "ffmpeg_live.h"
#include "engine/engine_paths.h"
#include "testenv.h"

#include <gtest/gtest.h>
#include <unistd.h>

namespace {

constexpr int ENGINE = 3;

void saveDocument(const std::string &path, const char *root, const std::vector<std::string> &paths,
                  const char *child = "path")
{
    XMLDOC *doc = XMLDOC_New(path.c_str());
    XMLNODE *r = XMLDOC_SetRoot(doc, root);
    for (const std::string &p : paths)
        XMLDOC_SetElementText(XMLDOC_AddElement(r, child), p.c_str());
    char error[XMLDOC_ERRLEN];
    ASSERT_TRUE(XMLDOC_Save(doc, error, nullptr)) << error;
    XMLDOC_Free(doc);
}

void saveJob(const std::string &path, const std::string &chunk, const char *sequence)
{
    XMLDOC *doc = XMLDOC_New(path.c_str());
    XMLNODE *r = XMLDOC_SetRoot(doc, "analysis");
    XMLDOC_SetElementText(XMLDOC_AddElement(r, "profile_streamtype"), "Live");
    XMLDOC_SetElementText(XMLDOC_AddElement(r, "profile_sequence"), sequence);
    XMLDOC_SetElementText(XMLDOC_AddElement(r, "path"), chunk.c_str());
    char error[XMLDOC_ERRLEN];
    ASSERT_TRUE(XMLDOC_Save(doc, error, nullptr)) << error;
    XMLDOC_Free(doc);
}

std::string runOnce(const std::string &log)
{
    pid_t pid = vrltest::spawnProgram({EXTRACTOR_BIN, "--once", std::to_string(ENGINE)}, log);
    EXPECT_EQ(vrltest::wait_child(pid), 0);
    return vrltest::read_file(log);
}

TEST(Extractor, TakesListedJobsMakesThumbnailsAndDeletesThem)
{
    vrltest::TempRoot root;
    std::string state = vrl_pathf(PATH_OTT_STATE_FMT, ENGINE);
    vrltest::make_dirs(state);
    /* a real transport stream to take a picture of */
    vrltest::HlsOptions vod;
    vod.video_kbps = {100};
    vod.vod = true;
    vod.duration_secs = 1;
    vrltest::FfmpegHls ffmpeg(root.path() + "/src", vod);
    ASSERT_TRUE(ffmpeg.start());
    ASSERT_TRUE(ffmpeg.waitExit(30000));
    std::string chunk = state + "/ott_ch_1_0.thumb.ts";
    ASSERT_EQ(rename((root.path() + "/src/stream_0_00000.ts").c_str(), chunk.c_str()), 0);

    std::string good = state + "/ott_ch_1_0_analysis.xml";
    std::string broken = state + "/ott_ch_1_1_analysis.xml";
    std::string unlisted = state + "/ott_ch_2_0_analysis.xml";
    saveDocument(vrl_pathf(PATH_OTT_THUMBS_INDEX_FMT, ENGINE), "channels",
                 {vrl_pathf(PATH_OTT_CH_THUMBS_FMT, ENGINE, 1), vrl_pathf(PATH_OTT_CH_THUMBS_FMT, ENGINE, 9)});
    saveDocument(vrl_pathf(PATH_OTT_CH_THUMBS_FMT, ENGINE, 1), "thumbs",
                 {good, broken, state + "/ott_ch_1_2_analysis.xml"});
    saveJob(good, chunk, "1234");
    saveJob(broken, state + "/ott_ch_1_1.thumb.ts", "1234");
    saveJob(unlisted, chunk, "77");

    std::string out = runOnce(root.path() + "/extractor.log");
    EXPECT_NE(out.find("job " + good + ": seq 1234 " + chunk + " -> " + state + "/ott_ch_1_0.thumb.jpg ok"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("job " + broken + ": seq 1234"), std::string::npos) << out;
    EXPECT_NE(out.find("failed"), std::string::npos) << "a chunk that is gone fails but the job is done";
    EXPECT_GT(vrltest::read_file(state + "/ott_ch_1_0.thumb.jpg").size(), 100u);
    EXPECT_FALSE(vrltest::file_exists(good));
    EXPECT_FALSE(vrltest::file_exists(broken));
    EXPECT_TRUE(vrltest::file_exists(unlisted)) << "only jobs the thumbs documents list are taken";

    /* Nothing left to do: a second pass takes nothing. */
    std::string again = runOnce(root.path() + "/again.log");
    EXPECT_EQ(again, "");
}

} // namespace
