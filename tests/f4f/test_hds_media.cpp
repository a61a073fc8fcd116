/* Real HDS from ffmpeg: its bootstrap decoded, its fragments converted by
 * f4fconv and the FLV files checked by ffprobe. */
#include "f4f/box.h"
#include "ffmpeg_media.h"
#include "testenv.h"

#include <gtest/gtest.h>
#include <map>
#include <memory>
#include <sstream>

namespace {

// Sequence headers are left out on purpose: they configure the decoder but yield no frame, so the
// counts can be compared with ffprobe's.
struct TagCounts {
    int videoFrames = 0; /* AVC NAL unit packets */
    int audioFrames = 0; /* AAC raw packets */
};

/* Counts the tags of a fragment made of one mdat box, independently of the
 * converter. */
TagCounts countTags(const std::string &fragment)
{
    TagCounts n;
    const auto *p = reinterpret_cast<const uint8_t *>(fragment.data());
    // Skips the 8-byte header with its 32-bit size and type. The rest of the file is taken to be
    // tags.
    size_t pos = 8, end = fragment.size();
    while (pos + 15 <= end) {
        size_t size = size_t(p[pos + 1]) << 16 | size_t(p[pos + 2]) << 8 | p[pos + 3];
        // Stops at a tag that does not fit, or whose payload is too short for the two bytes
        // examined below.
        if (pos + 15 + size > end || size < 2)
            break;
        // Tag type 9 is video, codec 7 in the low four bits is AVC, and packet type 1 is a NAL
        // unit packet.
        if (p[pos] == 9 && (p[pos + 11] & 0x0F) == 7 && p[pos + 12] == 1)
            n.videoFrames++;
        // Tag type 8 is audio. Here the format sits in the high four bits, 10 for AAC, and packet
        // type 1 means raw frames.
        if (p[pos] == 8 && (p[pos + 11] >> 4) == 10 && p[pos + 12] == 1)
            n.audioFrames++;
        pos += 15 + size;
    }
    return n;
}

/* One line of ffprobe's compact output: section|key=value|... */
struct ProbeLine {
    std::string section;
    std::map<std::string, std::string> values;
};

std::vector<ProbeLine> probeLines(const std::string &text)
{
    std::vector<ProbeLine> lines;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        ProbeLine l;
        std::getline(fields, l.section, '|');
        std::string field;
        while (std::getline(fields, field, '|')) {
            // Splits at the first "=", so a value may contain more of them. Fields without one are
            // ignored.
            size_t eq = field.find('=');
            if (eq != std::string::npos)
                l.values[field.substr(0, eq)] = field.substr(eq + 1);
        }
        lines.push_back(std::move(l));
    }
    return lines;
}

// Both tests only read the presentation, so it is generated once for the suite and kept in static
// members.
class HdsMedia : public testing::Test {
protected:
    static void SetUpTestSuite()
    {
        dir_ = new vrltest::TempDir;
        // The outcome is stored here and checked in SetUp, so that each test fails with the
        // generator's own message.
        ok_ = vrltest::make_hds(dir_->path() + "/hds", vrltest::HdsOptions{}, &hds_, &error_);
    }
    static void TearDownTestSuite()
    {
        // Held by pointer so that the directory object ends with the suite and not at some point
        // during static destruction.
        delete dir_;
        dir_ = nullptr;
    }
    void SetUp() override { ASSERT_TRUE(ok_) << error_; }

    /* The presentation's bootstrap, parsed. */
    static void parseBootstrap(BootstrapInfo *info)
    {
        std::string bytes = vrltest::read_file(hds_.bootstrap_path);
        ASSERT_FALSE(bytes.empty());
        long used = ParseBootstrapInfo(reinterpret_cast<const uint8_t *>(bytes.data()), bytes.size(), info);
        // The parser has to use up the whole file: a smaller count would mean that it stopped
        // early or misread a length. ASSERT macros need a void function, which is why the result
        // goes out through the pointer.
        ASSERT_EQ(used, long(bytes.size()));
    }

    static vrltest::TempDir *dir_;
    static vrltest::HdsPresentation hds_;
    static bool ok_;
    static std::string error_;
};

vrltest::TempDir *HdsMedia::dir_;
vrltest::HdsPresentation HdsMedia::hds_;
bool HdsMedia::ok_;
std::string HdsMedia::error_;

// The same defaults that make_hds was given, so expected durations and rates follow them.
const vrltest::HdsOptions OPTIONS;

} // namespace

TEST_F(HdsMedia, BootstrapListsTheFragmentFiles)
{
    BootstrapInfo info{};
    parseBootstrap(&info);
    EXPECT_FALSE(info.Live);
    EXPECT_EQ(info.TimeScale, 1000u);
    // With a time scale of 1000 the times are in milliseconds, hence the factor. The tolerance
    // allows for the encoded media not ending exactly on the requested second.
    EXPECT_NEAR(double(info.CurrentMediaTime), OPTIONS.seconds * 1000.0, 300.0);

    ASSERT_EQ(info.SegmentRunTables.size(), 1u);
    const SegmentRunTable &segments = info.SegmentRunTables[0];
    ASSERT_EQ(segments.SegmentRunEntries.size(), 1u);
    EXPECT_EQ(segments.SegmentRunEntries[0].FirstSegment, 1u);
    // One run entry covers the presentation, so its single segment has to hold all the fragments.
    EXPECT_EQ(segments.SegmentRunEntries[0].FragmentsPerSegment, hds_.fragments.size());

    ASSERT_EQ(info.FragmentRunTables.size(), 1u);
    const FragmentRunTable &fragments = info.FragmentRunTables[0];
    std::vector<unsigned> numbers;
    uint64_t expectedStart = 0;
    for (const FragmentRunEntry &e : fragments.FragmentRunEntries) {
        // A zero duration is refused, so every entry describes real media and its number can be
        // matched with a fragment file.
        ASSERT_NE(e.FragmentDuration, 0u);
        numbers.push_back(e.FirstFragment);
        // Each fragment must start exactly where the previous ones end: durations of 2000 and 1960
        // would put the third at 3960. The durations themselves may vary, as fragments are cut at
        // frames.
        EXPECT_EQ(e.FirstFragmentTimestamp, expectedStart);
        EXPECT_NEAR(double(e.FragmentDuration), OPTIONS.fragment_ms, 100.0);
        expectedStart += e.FragmentDuration;
    }
    EXPECT_EQ(numbers, hds_.fragment_numbers);
    EXPECT_NEAR(double(expectedStart), double(info.CurrentMediaTime), 100.0);
    EXPECT_GE(hds_.fragments.size(), 3u);
    FreeBootstrapInfo(&info);
}

TEST_F(HdsMedia, EveryFragmentConvertsToAPlayableFlv)
{
    ASSERT_TRUE(vrltest::have_program("ffprobe")) << "ffprobe not found (scripts/install-deps.sh installs ffmpeg)";
    BootstrapInfo info{};
    parseBootstrap(&info);
    // A reference into info, so FreeBootstrapInfo has to wait until after the loop.
    const std::vector<FragmentRunEntry> &runs = info.FragmentRunTables.at(0).FragmentRunEntries;
    // The loop uses one index for both lists, so they must be equally long.
    ASSERT_EQ(runs.size(), hds_.fragments.size());

    const std::string meta = dir_->path() + "/fragment.meta";
    vrltest::write_file(meta, hds_.metadata);
    for (size_t i = 0; i < hds_.fragments.size(); i++) {
        SCOPED_TRACE(hds_.fragments[i]);
        const std::string flv = dir_->path() + "/fragment" + std::to_string(i) + ".flv";
        vrltest::RunResult conv = vrltest::run_capture({F4FCONV_BIN, hds_.fragments[i], meta, flv});
        ASSERT_EQ(conv.status, 0) << conv.err;

        // -count_frames makes ffprobe decode the streams to fill in nb_read_frames, so a damaged
        // payload can show up here as well as a damaged tag.
        vrltest::RunResult probe = vrltest::run_capture(
            {"ffprobe", "-v", "error", "-count_frames", "-show_entries",
             "stream=codec_type,codec_name,width,height,nb_read_frames:packet=stream_index,dts", "-of", "compact", flv});
        ASSERT_EQ(probe.status, 0) << probe.err;
        // At this log level ffprobe prints only errors, so any text means that it met a problem
        // even if it exited with 0.
        EXPECT_EQ(probe.err, "");

        std::map<std::string, ProbeLine> streams; /* by codec type */
        // Packets carry only a stream index, so they are grouped by that and not by codec type
        // like the streams.
        std::map<std::string, std::vector<long>> dts; /* by stream index */
        for (const ProbeLine &l : probeLines(probe.out)) {
            if (l.section == "stream")
                streams[l.values.at("codec_type")] = l;
            else if (l.section == "packet")
                dts[l.values.at("stream_index")].push_back(std::stol(l.values.at("dts")));
        }
        ASSERT_EQ(streams.count("video"), 1u);
        ASSERT_EQ(streams.count("audio"), 1u);
        EXPECT_EQ(streams["video"].values["codec_name"], "h264");
        EXPECT_EQ(streams["video"].values["width"], "320");
        EXPECT_EQ(streams["video"].values["height"], "240");
        EXPECT_EQ(streams["audio"].values["codec_name"], "aac");

        TagCounts tags = countTags(vrltest::read_file(hds_.fragments[i]));
        // The frames decoded from the FLV must equal the packets in the source fragment, so a tag
        // lost or duplicated by the converter fails here.
        EXPECT_EQ(std::stoi(streams["video"].values["nb_read_frames"]), tags.videoFrames);
        EXPECT_EQ(std::stoi(streams["audio"].values["nb_read_frames"]), tags.audioFrames);
        double seconds = runs[i].FragmentDuration / 1000.0;
        EXPECT_NEAR(tags.videoFrames, seconds * OPTIONS.rate, 2.0);
        // An AAC frame holds 1024 samples, so 48000 Hz gives 46.875 frames a second: two seconds
        // should have about 94, and 91 to 96 pass. The slack is for frames that straddle a
        // fragment's edges.
        EXPECT_NEAR(tags.audioFrames, seconds * 48000 / 1024, 3.0);

        ASSERT_EQ(dts.size(), 2u);
        for (const auto &[stream, times] : dts) {
            SCOPED_TRACE("stream " + stream);
            ASSERT_FALSE(times.empty());
            // Later fragments start seconds into the presentation, so a start near zero shows that
            // their timestamps were rebased.
            EXPECT_LT(times.front(), 100);
            EXPECT_GE(times.front(), 0);
            // Equal neighbours are allowed; only a step backwards fails. Starting at 1 gives each
            // packet a predecessor.
            for (size_t k = 1; k < times.size(); k++)
                ASSERT_GE(times[k], times[k - 1]) << "packet " << k;
        }
    }
    FreeBootstrapInfo(&info);
}
