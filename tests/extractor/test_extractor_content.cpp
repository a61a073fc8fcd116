/* The content checks end to end: chunks with faults at known times, handed
 * over one by one as the engine does, judged by the running extractor. */
#include "harness.h"

#include "engine/engine_paths.h"
#include "ffmpeg_media.h"
#include "testenv.h"

#include <cmath>
#include <filesystem>

#include <gtest/gtest.h>
#include <map>
#include <sstream>

namespace {

using exttest::Chunks;
using exttest::Cut;

/* 40 s in 2 s chunks (chunk k holds [2k, 2k+2)): black 4-8 s, the picture
 * frozen from frame 300 to 449 (12-18 s), silence 20-25 s, +15 dB 27-32 s. */
const char *FAULTS = "[0:v]split[x][y];[x][y]freezeframes=first=300:last=449:replace=300,"
                     "drawbox=c=black:t=fill:enable='between(t,4,8)'[v];"
                     "[1:a]volume=0:enable='between(t,20,25)',volume=15dB:enable='between(t,27,32)'[a]";

struct Fault {
    const char *check;
    int first_chunk, last_chunk; /* chunks the fault is in */
    double seconds;              /* its duration setting in this test */
    int tail;                    /* chunks the measurement may lag behind the end */
};

/* Durations shorter than the defaults keep the streams short. */
const Fault TRUTH[] = {
    {"black", 2, 4, 2, 1},
    {"frozen", 6, 8, 3, 1},
    {"silent", 10, 12, 3, 1},
    {"loudness", 13, 15, 3, 2}, /* the short-term window is 3 s long */
};

const std::vector<std::string> TEST_SETTINGS = {"VRL_EXTRACTOR_FROZEN_SECONDS=3", "VRL_EXTRACTOR_SILENT_SECONDS=3",
                                                "VRL_EXTRACTOR_LOUDNESS_SECONDS=3"};

struct Format {
    const char *name;
    Cut cut;
    bool audio; /* the chunks carry the sound too */
};

class ContentChecks : public ::testing::TestWithParam<Format> {};

TEST_P(ContentChecks, EachFaultRaisesItsOwnAlarmInTimeAndClearsAfterIt)
{
    vrltest::TempRoot root;
    Chunks chunks;
    std::string error;
    ASSERT_TRUE(exttest::makeChunks(root.path() + "/src", GetParam().cut, 40, FAULTS, &chunks, &error)) << error;
    ASSERT_GE(chunks.files.size(), 20u);
    exttest::Handoff ex(TEST_SETTINGS);
    ASSERT_TRUE(ex.running());
    if (!chunks.init.empty())
        std::filesystem::copy_file(chunks.init, vrl_pathf(PATH_OTT_PR_INIT_FMT, exttest::ENGINE, 1, 0));
    if (!chunks.manifest.empty())
        std::filesystem::copy_file(chunks.manifest, vrl_pathf(PATH_OTT_CH_XML_FMT, exttest::ENGINE, 1));

    /* alarms[check][chunk] */
    std::map<std::string, std::vector<bool>> alarms;
    std::ostringstream trace;
    for (size_t k = 0; k < chunks.files.size(); k++) {
        ASSERT_TRUE(ex.give(1, 0, chunks.files[k], chunks.extension, 100 + static_cast<long long>(k))) << ex.log();
        auto doc = ex.document(1);
        ASSERT_TRUE(doc.has_value()) << ex.log();
        const analysis::Profile *p = doc->findProfile(0);
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(p->error, "") << "chunk " << k;
        EXPECT_EQ(p->sequence, 100 + static_cast<long long>(k));
        trace << "chunk " << k << ":";
        for (const analysis::Check &c : p->checks) {
            alarms[c.name].resize(chunks.files.size());
            alarms[c.name][k] = c.alarm;
            trace << " " << c.name << "=" << (c.alarm ? "ALARM" : "ok") << "(" << c.value << ")";
        }
        trace << "\n";
    }
    for (const Fault &f : TRUTH) {
        bool sound = std::string(f.check) == "silent" || std::string(f.check) == "loudness";
        if (sound && !GetParam().audio)
            continue;
        SCOPED_TRACE(std::string(f.check) + "\n" + trace.str());
        ASSERT_EQ(alarms.count(f.check), 1u);
        const std::vector<bool> &a = alarms[f.check];
        /* raised within one chunk plus the check's duration of the start */
        int deadline = f.first_chunk + static_cast<int>(std::ceil(f.seconds / 2.0));
        bool raised = false;
        for (int k = f.first_chunk; k <= deadline; k++)
            raised = raised || a[k];
        EXPECT_TRUE(raised);
        /* never outside the fault, cleared after it */
        for (size_t k = 0; k < a.size(); k++) {
            if (static_cast<int>(k) < f.first_chunk || static_cast<int>(k) > f.last_chunk + f.tail) {
                EXPECT_FALSE(a[k]) << "chunk " << k;
            }
        }
    }
    /* each alarm counted once */
    auto doc = ex.document(1);
    for (const analysis::Check &c : doc->findProfile(0)->checks)
        EXPECT_EQ(c.total, 1) << c.name;
    if (!GetParam().audio) {
        EXPECT_EQ(doc->findProfile(0)->findCheck("silent"), nullptr) << "no sound, no sound checks";
    }
    /* the thumbnail of the last chunk is a JPEG, 160 pixels wide, aspect kept */
    std::string jpeg = ex.statePath("ott_ch_1_0." + chunks.extension.substr(0, chunks.extension.rfind('.') + 1) + "jpg");
    vrltest::RunResult probe = vrltest::run_capture({"ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries",
                                                     "stream=codec_name,width,height", "-of", "csv=p=0", jpeg});
    EXPECT_EQ(probe.out, "mjpeg,160,90\n") << jpeg << " " << probe.err;
}

INSTANTIATE_TEST_SUITE_P(Formats, ContentChecks,
                         ::testing::Values(Format{"TransportStream", Cut::Ts, true}, Format{"Flv", Cut::Flv, true},
                                           Format{"FragmentedMp4", Cut::Fmp4, true},
                                           Format{"DashVideo", Cut::Dash, false},
                                           Format{"SmoothFragments", Cut::Smooth, false}),
                         [](const ::testing::TestParamInfo<Format> &i) { return std::string(i.param.name); });

} // namespace

namespace {

TEST(ContentRuns, ASequenceJumpCreditsNoMoreThanTheTimeThatPassed)
{
    vrltest::TempRoot root;
    Chunks chunks;
    std::string error;
    /* a still picture throughout */
    ASSERT_TRUE(exttest::makeChunks(root.path() + "/src", Cut::Ts, 4,
                                    "[0:v]split[x][y];[x][y]freezeframes=first=0:last=1000:replace=0[v];[1:a]anull[a]",
                                    &chunks, &error))
        << error;
    ASSERT_GE(chunks.files.size(), 2u);
    exttest::Handoff ex;
    ASSERT_TRUE(ex.give(2, 0, chunks.files[0], chunks.extension, 100));
    double first = ex.document(2)->findProfile(0)->findCheck("frozen")->value;
    EXPECT_NEAR(first, 1.96, 0.05);
    /* HDS numbers fragments by time: a step of thousands right after the
     * last chunk is no hour of frozen picture */
    ASSERT_TRUE(ex.give(2, 0, chunks.files[1], chunks.extension, 4100));
    double second = ex.document(2)->findProfile(0)->findCheck("frozen")->value;
    EXPECT_GE(second, first + 1.9);
    EXPECT_LT(second, first + 2.0 + 1.0);
    /* the stream starting over ends the run */
    ASSERT_TRUE(ex.give(2, 0, chunks.files[0], chunks.extension, 7));
    EXPECT_NEAR(ex.document(2)->findProfile(0)->findCheck("frozen")->value, 1.96, 0.05);
}

} // namespace
