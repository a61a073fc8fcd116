/* trmeter as the engine runs it: the log line of every run, the channel's
 * analysis document and the carry-over between chunks of a profile, and
 * the JSON of a run by hand. */
#include "engine/engine_paths.h"
#include "testbed/testbed_paths.h"
#include "trmeter/results.h"
#include "trmeter/trmeter_paths.h"

#include "clib/analysis_doc.h"
#include "ffmpeg_media.h"
#include "hls_chunks.h"
#include "testenv.h"
#include "ts_corrupt.h"

#include <gtest/gtest.h>
#include <map>
#include <optional>
#include <tuple>
#include <unistd.h>

namespace {

std::string packets(int n, int sync_at_bad = -1)
{
    std::string ts;
    for (int i = 0; i < n; i++) {
        std::string p(188, '\xff');
        p[0] = i == sync_at_bad ? '\x00' : '\x47';
        ts += p;
    }
    return ts;
}

int runTrmeter(const std::string &chunk)
{
    pid_t pid = vrltest::spawn([&] {
        execl(TRMETER_BIN, "trmeter", chunk.c_str(), static_cast<char *>(nullptr));
        return 127;
    });
    return vrltest::wait_child(pid);
}

TEST(Trmeter, JudgesTheChunkAndLogsEachRun)
{
    vrltest::TempRoot root;
    vrltest::make_dirs(vrl_path(PATH_VAR_DIR));
    struct Case {
        const char *name;
        std::string content;
        int status;
        const char *log_tail;
    } cases[] = {
        {"three.ts", packets(3), 0, "packets=3 ok"},
        {"badsync.ts", packets(4, 2), 1, "packets=4 bad: no sync byte at offset 376"},
        {"short.ts", packets(2) + std::string("\x47\x00", 2), 1, "packets=2 bad: truncated packet at offset 376"},
        {"empty.ts", "", 1, "packets=0 bad: empty"},
    };
    std::string expected_log;
    for (const Case &c : cases) {
        std::string chunk = root.file(std::string("/chunks/") + c.name);
        vrltest::write_file(chunk, c.content);
        EXPECT_EQ(runTrmeter(chunk), c.status) << c.name;
        expected_log += chunk + " " + c.log_tail + "\n";
    }
    std::string missing = root.path() + "/chunks/none.ts";
    EXPECT_EQ(runTrmeter(missing), 1);
    expected_log += missing + " packets=0 bad: cannot open\n";
    EXPECT_EQ(vrltest::read_file(vrl_path(testbed::PATH_TRMETER_LOG)), expected_log);
    /* ottstatus reads the log under the stand-in's name */
    EXPECT_STREQ(trmeter::PATH_TRMETER_LOG, testbed::PATH_TRMETER_LOG);
}

TEST(TrmeterSequence, OnlyTheNextSequenceContinuesTheProfile)
{
    using trmeter::Sequel;
    trmeter::ProfileState prev;
    prev.valid = true;
    prev.sequence = 10;
    trmeter::ProfileState none;
    struct Case {
        const trmeter::ProfileState *prev;
        std::optional<long long> sequence;
        Sequel sequel;
        long long skipped;
    } cases[] = {
        {&none, 11, Sequel::First, 0},        /* nothing judged before */
        {&prev, std::nullopt, Sequel::First, 0}, /* no status document */
        {&prev, 11, Sequel::Next, 0},
        {&prev, 10, Sequel::Repeat, 0},       /* the playlist did not move */
        {&prev, 13, Sequel::Skipped, 2},
        {&prev, 4, Sequel::First, 0},         /* the channel started over */
    };
    for (const Case &c : cases) {
        trmeter::Continuation got = trmeter::continuationOf(*c.prev, c.sequence);
        EXPECT_EQ(got.sequel, c.sequel) << c.sequence.value_or(-1);
        EXPECT_EQ(got.skipped, c.skipped) << c.sequence.value_or(-1);
    }
}

TEST(TrmeterSequence, StateFileKeepsWhatTheNextChunkNeeds)
{
    vrltest::TempDir dir;
    trmeter::ProfileState s;
    s.valid = true;
    s.sequence = 123456789012LL;
    s.carry.cc = {{0, 3}, {256, 15}, {8190, 0}};
    s.carry.pcr = {{256, trmeter::PCR_WRAP - 1}};
    s.carry.pts = {{256, 8589934591LL}, {257, 0}};
    s.since_event[size_t(trmeter::Indicator::PtsError)] = 4;
    std::string path = dir.path() + "/state", error;
    ASSERT_TRUE(trmeter::writeState(path, s, &error)) << error;
    trmeter::ProfileState back = trmeter::readState(path);
    EXPECT_TRUE(back.valid);
    EXPECT_EQ(back.sequence, s.sequence);
    EXPECT_EQ(back.carry.cc, s.carry.cc);
    EXPECT_EQ(back.carry.pcr, s.carry.pcr);
    EXPECT_EQ(back.carry.pts, s.carry.pts);
    EXPECT_EQ(back.since_event, s.since_event);
    EXPECT_FALSE(trmeter::readState(dir.path() + "/none").valid);
    vrltest::write_file(path, "something else 1\nsequence 5\n");
    EXPECT_FALSE(trmeter::readState(path).valid);
}

class TrmeterInPlace : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::string error;
        chunks_ = &trmetertest::hlsChunks(&error);
        if (chunks_->size() < 40)
            GTEST_SKIP() << "no ffmpeg chunks: " << error;
        vrltest::make_dirs(vrl_pathf(PATH_OTT_STATE_FMT, ENGINE));
    }

    /* The engine's step: the status document names the profile's sequence,
     * the chunk lies at its work-file name, trmeter runs on it. */
    int runOn(const std::string &content, long long sequence)
    {
        /* one element a line, as the engine's documents are written */
        vrltest::write_file(vrl_pathf(PATH_OTT_STATUS_FMT, ENGINE, CHANNEL),
                            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<stream>\n<profile_count>2</profile_count>\n"
                            "<profiles>\n<profile>\n<sequence>1</sequence>\n</profile>\n<profile>\n<sequence>" +
                                std::to_string(sequence) + "</sequence>\n</profile>\n</profiles>\n</stream>\n");
        vrltest::write_file(chunkPath(), content);
        return runTrmeter(chunkPath());
    }
    std::string chunkPath() const { return vrl_pathf(PATH_OTT_PR_CHUNK_FMT, ENGINE, CHANNEL, PROFILE, "ts"); }
    std::string chunk(size_t i) const { return vrltest::read_file((*chunks_)[i]); }

    analysis::Profile profile()
    {
        std::string error;
        auto doc = analysis::read(vrl_pathf(PATH_OTT_ANALYSIS_FMT, ENGINE, CHANNEL, "transport"), &error);
        EXPECT_TRUE(doc.has_value()) << error;
        if (!doc)
            return {};
        EXPECT_EQ(doc->source, "transport");
        EXPECT_EQ(doc->engine, ENGINE);
        EXPECT_EQ(doc->channel, CHANNEL);
        const analysis::Profile *p = doc->findProfile(PROFILE);
        EXPECT_NE(p, nullptr);
        return p ? *p : analysis::Profile{};
    }
    static double figure(const analysis::Profile &p, const std::string &name)
    {
        for (const analysis::Figure &f : p.figures)
            if (f.name == name)
                return f.value;
        ADD_FAILURE() << "no figure " << name;
        return -1;
    }
    /* name -> {value, total, alarm} of the checks that are not all zero */
    static std::map<std::string, std::tuple<double, long long, bool>> raised(const analysis::Profile &p)
    {
        std::map<std::string, std::tuple<double, long long, bool>> out;
        for (const analysis::Check &c : p.checks)
            if (c.value != 0 || c.total != 0 || c.alarm)
                out[c.name] = {c.value, c.total, c.alarm};
        return out;
    }

    static constexpr int ENGINE = 2, CHANNEL = 4, PROFILE = 1;
    vrltest::TempRoot root_;
    const std::vector<std::string> *chunks_ = nullptr;
};

using Raised = std::map<std::string, std::tuple<double, long long, bool>>;

TEST_F(TrmeterInPlace, ChunksOfAProfileFollowOnSkipsAreNoErrorsAndAlarmsHold)
{
    using namespace tscorrupt;
    ASSERT_EQ(runOn(chunk(0), 100), 0);
    analysis::Profile p = profile();
    EXPECT_EQ(p.sequence, 100);
    EXPECT_EQ(p.error, "");
    EXPECT_EQ(p.checks.size(), trmeter::INDICATOR_COUNT);
    for (const analysis::Check &c : p.checks)
        EXPECT_TRUE(c.priority == 1 || c.priority == 2) << c.name;
    EXPECT_EQ(raised(p), Raised{});
    EXPECT_EQ(figure(p, "continued"), 0);
    EXPECT_GT(figure(p, "packets"), 0);
    EXPECT_EQ(figure(p, "random_access"), 1);
    EXPECT_EQ(figure(p, "pid_256_stream_type"), 0x1B);

    ASSERT_EQ(runOn(chunk(1), 101), 0);
    p = profile();
    EXPECT_EQ(figure(p, "continued"), 1);
    EXPECT_EQ(figure(p, "skipped"), 0);
    EXPECT_EQ(raised(p), Raised{});

    /* chunks 102 and 103 never stored: skipped, judged alone, no error */
    ASSERT_EQ(runOn(chunk(4), 104), 0);
    p = profile();
    EXPECT_EQ(figure(p, "skipped"), 2);
    EXPECT_EQ(figure(p, "continued"), 0);
    EXPECT_EQ(raised(p), Raised{});

    /* the next one lost packets at two places */
    Packets damaged = split(chunk(5));
    dropPackets(damaged, trmetertest::VIDEO_PID, 30, 2);
    dropPackets(damaged, trmetertest::VIDEO_PID, 90, 2);
    ASSERT_EQ(runOn(join(damaged), 105), 0);
    p = profile();
    EXPECT_EQ(raised(p), (Raised{{"Continuity_count_error", {2, 2, true}}}));
    const analysis::Check *cc = p.findCheck("Continuity_count_error");
    ASSERT_NE(cc, nullptr);
    EXPECT_NE(cc->evidence.find("pid 256: expected"), std::string::npos) << cc->evidence;
    std::time_t since = cc->since;

    /* the same chunk again (the playlist did not move): nothing counted twice */
    ASSERT_EQ(runOn(join(damaged), 105), 0);
    EXPECT_EQ(raised(profile()), (Raised{{"Continuity_count_error", {2, 2, true}}}));

    /* clean chunks: the count stays, the alarm holds for a while, then clears */
    for (int i = 1; i < trmeter::ALARM_HOLD_CHUNKS; i++) {
        ASSERT_EQ(runOn(chunk(5 + size_t(i)), 105 + i), 0);
        ASSERT_EQ(raised(profile()), (Raised{{"Continuity_count_error", {0, 2, true}}})) << "clean chunk " << i;
    }
    ASSERT_EQ(runOn(chunk(5 + trmeter::ALARM_HOLD_CHUNKS), 105 + trmeter::ALARM_HOLD_CHUNKS), 0);
    p = profile();
    EXPECT_EQ(raised(p), (Raised{{"Continuity_count_error", {0, 2, false}}}));
    EXPECT_GE(p.findCheck("Continuity_count_error")->since, since);
    EXPECT_EQ(figure(p, "continued"), 1);
}

TEST_F(TrmeterInPlace, ProfilesShareTheChannelsDocumentAndKeepTheirOwnState)
{
    /* profile 0 of the same channel, written by an earlier run */
    analysis::Document doc;
    doc.source = "transport";
    doc.engine = ENGINE;
    doc.channel = CHANNEL;
    doc.profile(0).check("PAT_error", 1000).total = 7;
    std::string error;
    ASSERT_TRUE(analysis::write(vrl_pathf(PATH_OTT_ANALYSIS_FMT, ENGINE, CHANNEL, "transport"), doc, &error));

    ASSERT_EQ(runOn(chunk(10), 50), 0);
    auto read = analysis::read(vrl_pathf(PATH_OTT_ANALYSIS_FMT, ENGINE, CHANNEL, "transport"), &error);
    ASSERT_TRUE(read.has_value());
    ASSERT_NE(read->findProfile(0), nullptr);
    EXPECT_EQ(read->findProfile(0)->findCheck("PAT_error")->total, 7);
    ASSERT_NE(read->findProfile(PROFILE), nullptr);
    EXPECT_TRUE(vrltest::file_exists(vrl_pathf(trmeter::PATH_TRMETER_STATE_FMT, ENGINE, CHANNEL, PROFILE)));

    /* a state file that makes no sense costs the carry-over, nothing else */
    vrltest::write_file(vrl_pathf(trmeter::PATH_TRMETER_STATE_FMT, ENGINE, CHANNEL, PROFILE),
                        "trmeter-state 1\nsequence x\ncc 99999 3\npcr 256 -5\nsince PAT_error 99\n");
    ASSERT_EQ(runOn(chunk(11), 51), 0);
    EXPECT_EQ(raised(profile()), Raised{});
}

TEST_F(TrmeterInPlace, JsonRunPrintsOneObjectAndTouchesNothing)
{
    using namespace tscorrupt;
    Packets damaged = split(chunk(12));
    removePid(damaged, trmetertest::AUDIO_PID);
    std::string path = root_.file("/by-hand/chunk.ts");
    vrltest::write_file(path, join(damaged));
    vrltest::RunResult r = vrltest::run_capture({TRMETER_BIN, "--json", path});
    EXPECT_EQ(r.status, 0) << r.err;

    std::string json = root_.file("/by-hand/out.json");
    vrltest::write_file(json, r.out);
    vrltest::RunResult flat = vrltest::run_capture(
        {"python3", vrltest::source_dir() + "/tests/dashboard/json_flat.py", json});
    ASSERT_EQ(flat.status, 0) << flat.err << r.out;
    for (const char *line : {"PID_error=1\n", "Continuity_count_error=0\n", "random_access=true\n",
                             "evidence.PID_error=\"pid 257 (stream type 0x0f) never appears\"\n",
                             "pids.2.pid=256\n", "pids.2.kind=\"video\"\n", "pids.2.stream_type=27\n"})
        EXPECT_NE(flat.out.find(line), std::string::npos) << line << flat.out;

    EXPECT_FALSE(vrltest::file_exists(vrl_path(trmeter::PATH_TRMETER_LOG)));
    EXPECT_EQ(vrltest::run_capture({TRMETER_BIN, "--json"}).status, 2);
    EXPECT_EQ(vrltest::run_capture({TRMETER_BIN, "--json", root_.path() + "/none.ts"}).status, 1);
}

TEST_F(TrmeterInPlace, ACopyOutsideTheStateDirectoryIsLoggedButNotRecorded)
{
    std::string copy = root_.file("/elsewhere/ott2/ott_ch_4_1.ts");
    vrltest::write_file(copy, chunk(13));
    ASSERT_EQ(runTrmeter(copy), 0);
    EXPECT_FALSE(vrltest::file_exists(vrl_pathf(PATH_OTT_ANALYSIS_FMT, ENGINE, CHANNEL, "transport")));
    EXPECT_NE(vrltest::read_file(vrl_path(trmeter::PATH_TRMETER_LOG)).find(copy + " packets="), std::string::npos);
}

} // namespace
