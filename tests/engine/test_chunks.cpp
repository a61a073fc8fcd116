/* Chunk download, decryption and hand-off on hand-made channel records. */
#include "capture.h"
#include "aes.h"
#include "channel.h"
#include "chunks.h"
#include "engine_context.h"
#include "handlers.h"

#include "clib/xmldoc.h"
#include "debug/print.h"
#include "origin.h"
#include "engine_paths.h"
#include "testbed/testbed_paths.h"
#include "testenv.h"

#include "aes_testutil.h"

#include <gtest/gtest.h>

#include <memory>
#include <cstring>
#include <thread>

using namespace livemon;

using vrltest::captureStdout;
using vrltest::capturedStdout;

namespace {

// The job test expects the text "5" for the channel id, so this number and that expectation have
// to change together.
constexpr int CH = 5;

std::string elementText(const std::string &file, const char *path)
{
    XMLDOC *doc = XMLDOC_New(file.c_str());
    char error[XMLDOC_ERRLEN] = "";
    std::string text = "<unreadable>";
    if (XMLDOC_Open(doc, nullptr, error)) {
        XMLNODE *e = XMLDOC_FindElement(doc, nullptr, path);
        char buf[1024] = "";
        text = e && XMLDOC_GetElementText(e, buf, sizeof buf) ? buf : "<none>";
    }
    XMLDOC_Free(doc);
    return text;
}

std::string attribute(const std::string &file, const char *path, const char *name)
{
    XMLDOC *doc = XMLDOC_New(file.c_str());
    char error[XMLDOC_ERRLEN] = "";
    std::string value = "<unreadable>";
    if (XMLDOC_Open(doc, nullptr, error)) {
        XMLNODE *e = XMLDOC_FindElement(doc, nullptr, path);
        char buf[256] = "";
        value = e && XMLDOC_GetAttribute(e, name, buf, sizeof buf) ? buf : "<none>";
    }
    XMLDOC_Free(doc);
    return value;
}

// Gives each test engine 2 with one HLS channel that has no profiles added yet. The path helpers
// build names from the same engine, channel and profile numbers as the code under test, so tests
// can plant input files and look for results. Tests set the channel's flags themselves, since
// those decide which steps postProcessChannel takes.
class Chunks : public testing::Test {
protected:
    Engine eng;

    void SetUp() override
    {
        eng.engineNo = 2;
        // The tests search captured output for messages. The level is set without reference to an
        // engine, so it does not go away with the fixture, and TearDown puts it to 2.
        set_report_level(4);
        // The tests write chunks, keys and jobs by hand, so the engine's state directory has to be
        // there before the test body starts.
        vrltest::make_dirs(vrl_pathf(PATH_OTT_STATE_FMT, eng.engineNo));
        // The slot owns the channel and ch merely borrows it. Filling the slot again destroys the
        // old channel, so ch must be taken afterwards.
        eng.channels[CH] = makeChannel(CH, "chan");
        ch = eng.channels[CH].get();
        ch->type = ChannelType::Hls;
    }
    void TearDown() override { set_report_level(2); }

    // Appends a live, unencrypted profile by default. The slot index doubles as profilenr, which
    // is the number the file helpers expect, so the first added profile belongs to chunk(0) and
    // job(0). The channel keeps ownership of the returned profile.
    profile *addProfile(int bitrate, MediaType mediatype, StreamType streamtype = StreamType::Live)
    {
        // A negative count is taken as no profiles: the first one then goes to slot 0 and the
        // count becomes 1.
        int i = ch->profile_count < 0 ? 0 : ch->profile_count;
        ch->profiles[i] = std::make_unique<profile>();
        profile *p = ch->profiles[i].get();
        p->inUse = 1;
        p->channel_id = CH;
        p->profilenr = i;
        p->bitrate = bitrate;
        p->mediatype = mediatype;
        p->streamtype = streamtype;
        p->encryption = Encryption::None;
        ch->profile_count = i + 1;
        return p;
    }

    // The format must take engine, channel and profile numbers in this order. Chunk names need an
    // extension as well and have their own helper.
    std::string file(const char *fmt, int profile) { return vrl_pathf(fmt, eng.engineNo, CH, profile); }
    std::string chunk(int profile, const char *ext = "ts")
    {
        return vrl_pathf(PATH_OTT_PR_CHUNK_FMT, eng.engineNo, CH, profile, ext);
    }
    std::string job(int profile) { return file(PATH_OTT_PR_ANALYSIS_FMT, profile); }

    vrltest::TempRoot root;
    channel *ch = nullptr;
};

TEST(ChunkEncryption, OnlyValuesAboveOneOtherThanFourNeedDescrambling)
{
    // The index is the numeric value of the encryption: 0, 1 and 4 need no descrambling, while 2,
    // 3 and 5 do. Renumbering the enumeration would shift this table.
    const int expected[] = {0, 0, 1, 1, 0, 1};
    for (int v = 0; v < 6; v++)
        EXPECT_EQ(needsDescrambling(static_cast<Encryption>(v)), expected[v]) << v;
}

TEST_F(Chunks, HandOffRenamesTheChunkAndWritesItsJob)
{
    // Neither alignment nor an analyse flag is set by this test, so the single profile gets its
    // job by being the one chosen for the thumbnail.
    ch->thumb = ch->postprocess = 1;
    profile *p = addProfile(500000, MediaType::Variant);
    // The number is larger than 32 bits can hold, so a narrowing anywhere on the way into the job
    // would change the text checked below.
    p->sequence = 1234567890123LL;
    vrltest::write_file(chunk(0), "ts bytes");

    postProcessChannel(eng, ch);

    std::string handed = vrl_pathf("/var/opt/vrl/ott%d/ott_ch_%d_%d.thumb.ts", eng.engineNo, CH, 0);
    // The chunk must be gone from its old name, which tells a rename from a copy. The job then has
    // to point at the new name.
    EXPECT_FALSE(vrltest::file_exists(chunk(0)));
    EXPECT_EQ(vrltest::read_file(handed), "ts bytes");
    ASSERT_TRUE(vrltest::file_exists(job(0)));
    EXPECT_EQ(elementText(job(0), "/analysis/path"), handed);
    EXPECT_EQ(elementText(job(0), "/analysis/profile_streamtype"), "Live");
    EXPECT_EQ(elementText(job(0), "/analysis/profile_sequence"), "1234567890123");
    EXPECT_EQ(elementText(job(0), "/analysis/engine_id"), "2");
    EXPECT_EQ(elementText(job(0), "/analysis/channel_id"), "5");
    EXPECT_EQ(attribute(job(0), "/analysis/chunk_info", "profile_bitrate"), "500000");
    EXPECT_EQ(attribute(job(0), "/analysis/chunk_info", "profile_sequence"), "1234567890123");
    EXPECT_EQ(attribute(job(0), "/analysis/chunk_info", "profile_chunknr"), "<none>");
}

TEST_F(Chunks, VodJobCarriesTheChunkNumberAndOtherFormatsTheirHandOffNames)
{
    // Each case pairs a channel type with the extension its chunk is stored under and the ending
    // it should have after the hand-off.
    struct Case {
        ChannelType type;
        const char *ext;
        const char *handed; /* nullptr: no hand-off */
        const char *message;
    } cases[] = {
        {ChannelType::Rtmp, "flv", "thumb.flv", "Prepearing RTMP"},
        {ChannelType::Dash, "mp4", "thumb.mp4", "Prepearing DASH"},
        {ChannelType::Smooth, "mp4", nullptr, "Analysis not supported for this format"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.message);
        ch->type = c.type;
        ch->thumb = ch->postprocess = 1;
        // The first round creates profile 0 and later rounds take it again. Calling addProfile
        // each time would append profiles 1 and 2, while the files below belong to profile 0.
        profile *p = ch->profiles[0] ? ch->profiles[0].get() : addProfile(100, MediaType::Video, StreamType::Vod);
        p->chunknr = 7;
        // A job left from the round before would count as pending and hold the channel back. It
        // would also make the check for no job fail in the last case.
        vrltest::remove_tree(job(0));
        vrltest::write_file(chunk(0, c.ext), "x");
        captureStdout();
        postProcessChannel(eng, ch);
        std::string out = capturedStdout();
        EXPECT_NE(out.find(c.message), std::string::npos) << out;
        if (c.handed) {
            EXPECT_EQ(elementText(job(0), "/analysis/path"),
                      vrl_pathf("/var/opt/vrl/ott%d/ott_ch_%d_0.%s", eng.engineNo, CH, c.handed));
            EXPECT_EQ(elementText(job(0), "/analysis/profile_streamtype"), "VoD");
            EXPECT_EQ(attribute(job(0), "/analysis/chunk_info", "profile_chunknr"), "7");
        } else {
            // A format without hand-off leaves no job behind and the chunk stays under its own
            // name.
            EXPECT_FALSE(vrltest::file_exists(job(0)));
            EXPECT_TRUE(vrltest::file_exists(chunk(0, c.ext)));
            /* The message is the last word of the hand-off, exactly as it reads. */
            std::string tail = std::string(c.message);
            // The size is compared first because the subtraction is unsigned: output shorter than
            // the message would wrap to a huge offset. The match runs to the very end, so even a
            // trailing newline would fail it.
            EXPECT_TRUE(out.size() >= tail.size() && out.compare(out.size() - tail.size(), tail.size(), tail) == 0)
                << out;
        }
    }
}

TEST_F(Chunks, PendingJobHoldsBackTheWholeChannelOutsideRealtime)
{
    // With alignment on, each of the two analysed profiles should get a job, which makes it
    // possible to see one profile holding back the other.
    ch->thumb = ch->postprocess = ch->alignment = 1;
    addProfile(100, MediaType::Variant);
    addProfile(200, MediaType::Variant);
    for (int i = 0; i < 2; i++) {
        ch->analyse[i] = 1;
        vrltest::write_file(chunk(i), "chunk");
    }
    // The pending job belongs to the second profile on purpose. If jobs were checked one profile
    // at a time during the hand-off, profile 0 would already have been renamed when profile 1 was
    // found busy.
    vrltest::write_file(job(1), "<analysis/>"); /* the extractor has not taken it yet */

    captureStdout();
    postProcessChannel(eng, ch);
    std::string out = capturedStdout();
    EXPECT_NE(out.find("Tex not finished with profile 1"), std::string::npos) << out;
    EXPECT_FALSE(vrltest::file_exists(job(0)));
    EXPECT_TRUE(vrltest::file_exists(chunk(0))) << "not handed over";
    EXPECT_EQ(vrltest::read_file(job(1)), "<analysis/>") << "the engine never touches a job it wrote";

    /* In realtime mode an HLS channel goes on all the same. */
    eng.realtimeActive = 1;
    // Chunk 0 is still in place because the call before handed nothing over, so this call has
    // something to work on. Job 1 is still pending too.
    postProcessChannel(eng, ch);
    // Back to normal mode, so that the last part is again under the rule that a pending job stops
    // the channel.
    eng.realtimeActive = 0;
    EXPECT_TRUE(vrltest::file_exists(job(0)));

    /* Once the extractor has taken every job, the next set is handed over. */
    vrltest::remove_tree(job(0));
    // Both jobs have to go: job 0 was written by the realtime call and job 1 was planted at the
    // start. Either one would stop the next hand-off.
    vrltest::remove_tree(job(1));
    ch->thumbs_ready = 0;
    // The chunks are written afresh, as the realtime call has renamed at least chunk 0 away.
    for (int i = 0; i < 2; i++)
        vrltest::write_file(chunk(i), "chunk");
    postProcessChannel(eng, ch);
    EXPECT_TRUE(vrltest::file_exists(job(0)));
    EXPECT_TRUE(vrltest::file_exists(job(1)));
}

TEST_F(Chunks, OnlyTheThumbnailProfileWritesAJobWithoutAlignment)
{
    ch->thumb = ch->postprocess = 1;
    // The audio profile takes slot 0, so the variants are profiles 1 and 2. With bitrates 100 and
    // 200, profile 2 is the one expected to supply the thumbnail.
    addProfile(0, MediaType::Audio);
    addProfile(100, MediaType::Variant);
    addProfile(200, MediaType::Variant);
    ch->analyse[2] = 1;
    vrltest::write_file(chunk(2), "chunk");
    postProcessChannel(eng, ch);
    EXPECT_TRUE(vrltest::file_exists(job(2))) << "the highest video profile stands in for thumb_profile -1";
    EXPECT_EQ(ch->thumb_profile, -1);

    /* An audio rendition is renamed but gets no job. */
    ch->alignment = 1;
    ch->analyse[0] = 1;
    // The job from the first half would otherwise still be pending and stop the channel before the
    // audio chunk is reached.
    vrltest::remove_tree(job(2));
    vrltest::write_file(chunk(0), "audio");
    postProcessChannel(eng, ch);
    EXPECT_FALSE(vrltest::file_exists(job(0)));
    // The rename shows that the audio profile was processed, so the missing job is a decision and
    // not the result of a skipped profile.
    EXPECT_TRUE(vrltest::file_exists(vrl_pathf("/var/opt/vrl/ott%d/ott_ch_%d_0.thumb.ts", eng.engineNo, CH)));
}

TEST_F(Chunks, ThumbsDocumentListsTheAnalysedVideoProfiles)
{
    ch->thumb = ch->postprocess = 1;
    addProfile(0, MediaType::Audio);
    // The two variants differ in encryption as well as bitrate, so that the attributes of the
    // listed entries can be told apart.
    addProfile(100, MediaType::Variant)->encryption = Encryption::Aes128;
    addProfile(200, MediaType::Variant);
    std::string thumbs = vrl_pathf(PATH_OTT_CH_THUMBS_FMT, eng.engineNo, CH);

    writeThumbsDocument(eng, ch);
    // Without alignment the document names the thumbnail profile's job, here profile 2. The path
    // is that of the job and not of the chunk, and no job file has been written by this test.
    EXPECT_EQ(elementText(thumbs, "/thumbs/path"), job(2));
    EXPECT_EQ(attribute(thumbs, "/thumbs/path", "profile_id"), "2");
    EXPECT_EQ(attribute(thumbs, "/thumbs/path", "selected"), "true");
    EXPECT_EQ(attribute(thumbs, "/thumbs/path", "encryption"), "false");

    ch->alignment = 1;
    // Profile 1 is now both the selected and the encrypted one. The first entry must therefore say
    // true twice, and the second, profile 2, must not be selected.
    ch->thumb_profile = 1;
    writeThumbsDocument(eng, ch);
    XMLDOC *doc = XMLDOC_New(thumbs.c_str());
    char error[XMLDOC_ERRLEN];
    ASSERT_TRUE(XMLDOC_Open(doc, nullptr, error)) << error;
    PLIST *paths = PLIST_New(10);
    XMLDOC_FindElements(doc, nullptr, "/thumbs/path", paths);
    // This is an assertion that ends the test on failure, because the two list entries are read by
    // index right after it.
    ASSERT_EQ(PLIST_Num(paths), 2) << "the audio rendition is not listed";
    char buf[64];
    auto *first = static_cast<XMLNODE *>(PLIST_Get(paths, 0));
    XMLDOC_GetAttribute(first, "selected", buf, sizeof buf);
    EXPECT_STREQ(buf, "true");
    XMLDOC_GetAttribute(first, "encryption", buf, sizeof buf);
    EXPECT_STREQ(buf, "true");
    XMLDOC_GetAttribute(static_cast<XMLNODE *>(PLIST_Get(paths, 1)), "selected", buf, sizeof buf);
    EXPECT_STREQ(buf, "false");
    // The list holds nodes found in the document, so it is dropped before the document itself.
    PLIST_Free(paths, 0);
    XMLDOC_Free(doc);

    /* A channel without profiles gets an empty document. */
    eng.channels[CH].reset();
    // Resetting the slot has left ch pointing at a destroyed channel. SetUp creates a new one and
    // points ch at it, which also clears the profiles and flags set above.
    SetUp();
    ch->thumb = 1;
    // The count is set by hand, as addProfile has not run and a count below zero is possible
    // before it does.
    ch->profile_count = 0;
    writeThumbsDocument(eng, ch);
    EXPECT_EQ(elementText(thumbs, "/thumbs/path"), "<none>");
}

/* A DRM-protected HDS chunk goes the way an AES-128 one goes, and fails
 * there as it always has; only other methods are "unsupported". */
TEST_F(Chunks, DrmChunkIsTriedAsAes128AndFails)
{
    // The first two cases must give the same report, which shows that they take the same way. The
    // third is refused for its method, and the last must not mention descrambling at all.
    struct Case {
        Encryption encryption;
        const char *report; /* nullptr: no descrambling */
    } cases[] = {
        {Encryption::Drm, "Failed to descramble chunk"},
        {Encryption::Aes128, "Failed to descramble chunk"},
        {Encryption::Mixed, "Unsupported crypto"},
        {Encryption::Other, nullptr},
    };
    ch->type = ChannelType::Hds;
    ch->postprocess = 1;
    // No key file is written for this profile, so an attempt to decrypt has to fail.
    profile *p = addProfile(100, MediaType::Variant);
    for (const Case &c : cases) {
        SCOPED_TRACE(static_cast<int>(c.encryption));
        p->encryption = c.encryption;
        // The chunk is written anew for each case, so a round does not depend on what the one
        // before did to the file.
        vrltest::write_file(chunk(0, "f4f"), "f4f bytes");
        captureStdout();
        postProcessChannel(eng, ch);
        std::string out = capturedStdout();
        if (c.report)
            EXPECT_NE(out.find(c.report), std::string::npos) << out;
        else
            EXPECT_EQ(out.find("descramble"), std::string::npos) << out;
        // The chunk must keep its bytes in all four cases: a failed or skipped descrambling may
        // not leave a half-written file in its place.
        EXPECT_EQ(vrltest::read_file(chunk(0, "f4f")), "f4f bytes");
    }
}

TEST_F(Chunks, StoredAesChunkIsDecryptedBeforeTrmeterSeesIt)
{
    const unsigned char key[16] = {'k', 'e', 'y', '-', 'f', 'o', 'r', '-', 't', 'e', 's', 't', 's', '!', '!', '!'};
    std::string plain;
    // Twenty transport stream packets of 188 bytes, each starting with the sync byte 0x47. That
    // makes 3760 bytes, or 235 whole AES blocks.
    for (int i = 0; i < 20; i++)
        plain += "\x47" + std::string(187, 'p');
    ch->etr = ch->postprocess = 1;
    profile *p = addProfile(100, MediaType::Variant);
    p->encryption = Encryption::Aes128;
    // No IV is set on the profile at first, so it comes from the sequence number: 1004 is 0x3ec,
    // and the IV is that number as 16 big-endian bytes. The expected message below shows it in
    // full.
    p->sequence = 1004;
    unsigned char iv[16];
    ASSERT_TRUE(ivFromText(sequenceIvText(1004).c_str(), iv));
    // The key file holds the 16 raw bytes. The length is given because the array has no
    // terminating zero.
    vrltest::write_file(file(PATH_OTT_PR_KEY_FMT, 0), std::string(reinterpret_cast<const char *>(key), 16));
    vrltest::write_file(chunk(0), vrltest::aesEncrypt(plain, key, iv));
    /* trmeter stand-in at its device path */
    std::string trmeter = vrl_path(PATH_TRMETER);
    // The symlink needs an existing parent directory, so everything before the last slash is
    // created first.
    vrltest::make_dirs(trmeter.substr(0, trmeter.rfind('/')));
    ASSERT_EQ(symlink(TRMETER_BIN, trmeter.c_str()), 0);

    captureStdout();
    postProcessChannel(eng, ch);
    std::string out = capturedStdout();
    EXPECT_NE(out.find("Using chunk-number based IV: 0x000000000000000000000000000003ec"), std::string::npos)
        << out;
    EXPECT_NE(out.find("Decryption successful!"), std::string::npos);
    EXPECT_EQ(vrltest::read_file(chunk(0)), plain);
    // The comparison covers the whole log, so trmeter ran once, on this chunk. Its count of 20
    // packets shows that it was given the decrypted data.
    EXPECT_EQ(vrltest::read_file(vrl_path(testbed::PATH_TRMETER_LOG)), chunk(0) + " packets=20 ok\n");

    /* The playlist's IV wins over the sequence number; a wrong one leaves
     * the first block garbled, which trmeter notices. */
    setString(&p->iv, "0x000102030405060708090a0b0c0d0e0f");
    vrltest::write_file(chunk(0), vrltest::aesEncrypt(plain, key, iv));
    postProcessChannel(eng, ch);
    // In CBC mode the IV is mixed into the first block alone, while each later block depends on
    // the ciphertext before it. A wrong IV therefore spoils bytes 0 to 15 and leaves the rest
    // intact, which proves that the profile's IV was used.
    EXPECT_NE(vrltest::read_file(chunk(0)).substr(0, 16), plain.substr(0, 16));
    EXPECT_EQ(vrltest::read_file(chunk(0)).substr(16), plain.substr(16));

    /* Without the key the chunk stays as it was. */
    vrltest::remove_tree(file(PATH_OTT_PR_KEY_FMT, 0));
    // The ciphertext is kept so that the chunk can be compared byte for byte after the failed
    // attempt.
    std::string cipher = vrltest::aesEncrypt(plain, key, iv);
    vrltest::write_file(chunk(0), cipher);
    captureStdout();
    postProcessChannel(eng, ch);
    out = capturedStdout();
    EXPECT_NE(out.find("Failed to descramble chunk"), std::string::npos) << out;
    EXPECT_EQ(vrltest::read_file(chunk(0)), cipher);
}

TEST_F(Chunks, EtrOnlyRunsOnHlsChannels)
{
    ch->type = ChannelType::Dash;
    ch->etr = ch->postprocess = 1;
    addProfile(100, MediaType::Video);
    // Two profiles are needed to see that the message is given more than once for the channel.
    addProfile(200, MediaType::Video);
    vrltest::write_file(chunk(0, "mp4"), "x");
    vrltest::write_file(chunk(1, "mp4"), "x");
    captureStdout();
    postProcessChannel(eng, ch);
    std::string out = capturedStdout();
    size_t first = out.find("Unable to do ETR analysis on non HLS channel");
    ASSERT_NE(first, std::string::npos) << out;
    // The search starts one character after the first hit, so it can be met only by a second copy
    // of the message.
    EXPECT_NE(out.find("Unable to do ETR analysis on non HLS channel", first + 1), std::string::npos);
}

// Adds an HTTP origin whose answers are set per path. A route has to be set before the fetch that
// uses it, and the origin's request counts show whether a fetch took place at all.
class ChunkFetch : public Chunks {
protected:
    vrltest::ScriptedOrigin origin;
};

TEST_F(ChunkFetch, MeasuresTheDownloadAndStoresOnlyAnalysedProfiles)
{
    origin.route("/seg.ts", R"({"size": 250000})");
    ch->postprocess = 1;
    profile *stored = addProfile(100, MediaType::Variant);
    profile *discarded = addProfile(200, MediaType::Variant);
    ch->analyse[0] = 1;

    // The arguments after the URL are the wait flag, the target duration and the chunk's own
    // duration. The last two differ here so that a mix-up between them shows.
    fetchChunk(eng, stored, origin.url("/seg.ts").c_str(), 0, 4.0f, 2.5f);
    fetchChunk(eng, discarded, origin.url("/seg.ts").c_str(), 0, 4.0f, 2.5f);
    EXPECT_EQ(origin.count("/seg.ts"), 2);
    for (profile *p : {stored, discarded}) {
        SCOPED_TRACE(p->profilenr);
        EXPECT_EQ(p->fail, 0) << p->error;
        EXPECT_EQ(p->size, 250000);
        EXPECT_FLOAT_EQ(p->chunklength, 2.5f);
        EXPECT_FLOAT_EQ(p->targetlength, 4.0f);
        // The actual bitrate comes from the chunk's own duration: 250000 bytes * 8 / 2.5 s =
        // 800000. With the target duration of 4 s it would be 500000.
        EXPECT_EQ(p->actualbitrate, 800000);
        // The time is the divisor in the expected rate below, so the test stops here if it is
        // zero.
        ASSERT_GT(p->fetchtime, 0.0f);
        // The value is the share of the chunk's duration spent on fetching it, in whole percent
        // and cut off: 0.5 s for a 2.5 s chunk gives 20.
        EXPECT_EQ(p->headroom, static_cast<int>(p->fetchtime / 2.5f * 100));
        long header = static_cast<long>(vrltest::read_file(file(PATH_OTT_PR_CHUNK_HTTP_FMT, p->profilenr)).size());
        EXPECT_GT(header, 0);
        // The download rate counts the response header as well as the body. A local fetch can
        // exceed an int: 250300 bytes in 0.0009 s are about 2.2e9 bits per second, so the expected
        // value is capped at 2147483647.
        double expected = (header + 250000) / static_cast<double>(p->fetchtime) * 8;
        EXPECT_EQ(p->dlbitrate, expected < 2147483647.0 ? static_cast<int>(expected) : 2147483647);
    }
    EXPECT_EQ(vrltest::read_file(chunk(0)).size(), 250000u);
    // The second profile was downloaded and measured like the first, but without its analyse flag
    // nothing is kept on disk.
    EXPECT_FALSE(vrltest::file_exists(chunk(1)));
}

TEST_F(ChunkFetch, KeyIsFetchedWithEveryStoredChunkAndRangesAreAsked)
{
    origin.route("/seg.ts", R"({"body": "0123456789"})");
    origin.route("/k.key", R"({"body": "sixteen byte key"})");
    ch->postprocess = 1;
    ch->analyse[0] = 1;
    profile *p = addProfile(100, MediaType::Variant);
    setString(&p->keyurl, origin.url("/k.key").c_str());
    std::strcpy(p->range, "2-5");
    fetchChunk(eng, p, origin.url("/seg.ts").c_str(), 0, 2.0f, 2.0f);
    // The same fetch again, with the key URL unchanged. The key must be asked for a second time,
    // as its content may change behind one URL.
    fetchChunk(eng, p, origin.url("/seg.ts").c_str(), 0, 2.0f, 2.0f);
    EXPECT_EQ(origin.count("/k.key"), 2);
    EXPECT_EQ(vrltest::read_file(file(PATH_OTT_PR_KEY_FMT, 0)), "sixteen byte key");
    // The profile's range goes out as a standard byte range with the unit in front.
    EXPECT_EQ(origin.last_header("/seg.ts", "Range"), "bytes=2-5");

    /* Chunks of channels that are not post-processed fetch no key. */
    ch->postprocess = 0;
    // The analyse flag and the key URL are still set, so the missing key request is due to
    // postprocess alone.
    fetchChunk(eng, p, origin.url("/seg.ts").c_str(), 0, 2.0f, 2.0f);
    EXPECT_EQ(origin.count("/k.key"), 2);
}

TEST_F(ChunkFetch, FailedTransferKeepsThePreviousMeasurements)
{
    // The first request gets 1000 bytes and the second a 404, so one profile sees a good transfer
    // followed by a failed one.
    origin.route("/seg.ts", R"({"sequence": [{"size": 1000}, {"status": 404}]})");
    profile *p = addProfile(100, MediaType::Variant);
    fetchChunk(eng, p, origin.url("/seg.ts").c_str(), 0, 2.0f, 2.0f);
    ASSERT_EQ(p->size, 1000);
    // The rate differs from run to run, so the measured value is remembered instead of being
    // compared with a constant.
    int dl = p->dlbitrate;
    // The durations are changed to 6 s on purpose. If the failed fetch stored them, the chunk
    // length below would no longer be 2 s.
    fetchChunk(eng, p, origin.url("/seg.ts").c_str(), 0, 6.0f, 6.0f);
    EXPECT_EQ(p->fail, 2654);
    EXPECT_EQ(p->size, 1000);
    EXPECT_EQ(p->dlbitrate, dl);
    EXPECT_FLOAT_EQ(p->chunklength, 2.0f);
}

TEST_F(ChunkFetch, EmptyBodyGivesAnEmptyChunk)
{
    /* Over HTTP the header alone makes the result non-zero. */
    origin.route("/empty.ts", R"({"body": ""})");
    profile *p = addProfile(100, MediaType::Variant);
    // Size and bitrate start at 5, so the zeros checked below must have been written by this
    // fetch.
    p->size = 5;
    p->actualbitrate = 5;
    fetchChunk(eng, p, origin.url("/empty.ts").c_str(), 0, 2.0f, 2.0f);
    EXPECT_EQ(p->fail, 0) << p->error;
    EXPECT_EQ(p->size, 0);
    EXPECT_EQ(p->actualbitrate, 0);
    // The header bytes count towards the download rate, so it is above zero even though the body
    // is empty.
    EXPECT_GT(p->dlbitrate, 0);
    EXPECT_EQ(p->chunklength, 2.0f);
    EXPECT_EQ(p->targetlength, 2.0f);
}

TEST_F(ChunkFetch, FailedTransferLeavesNothingToDecryptAnalyseOrHandOver)
{
    // This file really exists and is readable, so a refusal must come from the protocol check and
    // not from a missing file.
    std::string local = root.file("/secret.txt");
    vrltest::write_file(local, "local file content");
    const std::string refused = "Protocol \"file\" not allowed, only http and https";
    origin.route("/seg.ts", R"({"body": "chunk bytes"})");
    origin.route("/gone.ts", R"({"status": 404, "body": "<html><body>Not Found</body></html>"})");
    origin.route("/k.key", R"({"body": "sixteen byte key"})");
    // The raw string is closed around the path to insert it, which gives a JSON object whose
    // redirect is a file URL.
    origin.route("/to-local", R"({"redirect": "file://)" + local + R"("})");
    // Each case spoils either the chunk or its key. chunkStored says which, and so decides whether
    // a hand-off is expected at the end.
    struct Case {
        const char *what;
        std::string chunkUrl, keyUrl;
        int fail;
        std::string error; /* prefix */
        bool chunkStored;   /* the chunk came, only its key failed */
    } cases[] = {
        {"404 with an error page", origin.url("/gone.ts"), origin.url("/k.key"), OTT_ERR_CLIENT, "404 Client error",
         false},
        {"local file", "file://" + local, origin.url("/k.key"), OTT_ERR_SEND, refused, false},
        {"redirect to a local file", origin.url("/to-local"), origin.url("/k.key"), OTT_ERR_SEND, refused, false},
        {"local key", origin.url("/seg.ts"), "file://" + local, OTT_ERR_SEND, refused, true},
        {"key redirected to a local file", origin.url("/seg.ts"), origin.url("/to-local"), OTT_ERR_SEND, refused,
         true},
        {"missing key", origin.url("/seg.ts"), origin.url("/nokey.key"), OTT_ERR_CLIENT, "404 Client error", true},
    };
    ch->postprocess = ch->thumb = 1;
    ch->analyse[0] = 1;
    profile *p = addProfile(100, MediaType::Variant);
    const std::string handed = vrl_pathf("/var/opt/vrl/ott%d/ott_ch_%d_0.thumb.ts", eng.engineNo, CH);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        /* What an earlier round left must not pass for this round's files. */
        vrltest::write_file(chunk(0), "earlier chunk");
        vrltest::write_file(file(PATH_OTT_PR_KEY_FMT, 0), "earlier key bytes");
        // Without this a job from the round before would hold the channel back, and an old
        // handed-over file would pass for a new one.
        vrltest::remove_tree(job(0));
        vrltest::remove_tree(handed);
        p->encryption = Encryption::Aes128;
        setString(&p->keyurl, c.keyUrl.c_str());
        // The error is cleared so that the code and text checked below come from this round.
        setProfileError(p, 0, "");

        captureStdout();
        fetchChunk(eng, p, c.chunkUrl.c_str(), 0, 2.0f, 2.0f);
        postProcessChannel(eng, ch);
        std::string out = capturedStdout();
        EXPECT_EQ(p->fail, c.fail);
        // A search limited to position 0 is a prefix test. The full message may go on after the
        // part given in the case.
        EXPECT_EQ(std::string(p->error).rfind(c.error, 0), 0u) << p->error;
        EXPECT_EQ(out.find("Failed to finialize decryption"), std::string::npos) << out;
        // This holds for both kinds of case: a stored chunk has been renamed, and after a failed
        // transfer the earlier chunk must have been removed.
        EXPECT_FALSE(vrltest::file_exists(chunk(0)));
        if (c.chunkStored) {
            // The earlier key must be gone too. If it stayed, the new chunk would be decrypted
            // with a key that does not belong to it.
            EXPECT_FALSE(vrltest::file_exists(file(PATH_OTT_PR_KEY_FMT, 0)));
            /* Without its key the chunk is handed on as it came. */
            EXPECT_NE(out.find("Unable to read decryption key"), std::string::npos) << out;
            EXPECT_EQ(vrltest::read_file(handed), "chunk bytes");
            EXPECT_TRUE(vrltest::file_exists(job(0)));
        } else {
            /* no chunk, no key fetched for it */
            EXPECT_EQ(vrltest::read_file(file(PATH_OTT_PR_KEY_FMT, 0)), "earlier key bytes");
            // The failed transfer left nothing to process, so the thumbnail step must not even
            // start.
            EXPECT_EQ(out.find("Doing thumbnailing"), std::string::npos) << out;
            EXPECT_FALSE(vrltest::file_exists(handed));
            EXPECT_FALSE(vrltest::file_exists(job(0)));
        }
    }
}

TEST_F(Chunks, FailedRtmpCaptureIsNeverHandedOver)
{
    ch->type = ChannelType::Rtmp;
    ch->thumb = ch->postprocess = 1;
    // The port has just been found free, so nothing should answer there and the connection fails
    // at once.
    setString(&ch->url, ("rtmp://127.0.0.1:" + std::to_string(vrltest::free_port()) + "/live/x").c_str());
    vrltest::write_file(chunk(0, "flv"), "earlier capture");
    captureStdout();
    EXPECT_EQ(processRtmpChannel(eng, ch), HandlerResult::Continue);
    postProcessChannel(eng, ch);
    std::string out = capturedStdout();
    // The test adds no profile itself: processRtmpChannel has to create slot 0. The assertion
    // stops the test before the pointer is used.
    ASSERT_NE(ch->profiles[0], nullptr);
    EXPECT_EQ(ch->profiles[0]->fail, OTT_ERR_CONNECT);
    EXPECT_EQ(ch->profiles[0]->size, 0);
    EXPECT_EQ(out.find("Doing thumbnailing"), std::string::npos) << out;
    EXPECT_FALSE(vrltest::file_exists(chunk(0, "flv")));
    // Passing "thumb.flv" as the extension gives the name the capture would have had after a
    // hand-off.
    EXPECT_FALSE(vrltest::file_exists(chunk(0, "thumb.flv")));
    EXPECT_FALSE(vrltest::file_exists(job(0)));
}

TEST_F(ChunkFetch, WaitingFetchGivesUpWhileTheExtractorHoldsTheJob)
{
    origin.route("/seg.ts", R"({"size": 100})");
    ch->postprocess = ch->thumb = 1;
    ch->analyse[0] = 1;
    profile *p = addProfile(100, MediaType::Variant);
    vrltest::write_file(job(0), "<analysis/>");

    captureStdout();
    // The flag 1 asks the fetch to wait for the pending job. Nobody removes it here, so the call
    // must give up without sending a request.
    fetchChunk(eng, p, origin.url("/seg.ts").c_str(), 1, 1.0f, 1.0f);
    std::string out = capturedStdout();
    EXPECT_EQ(origin.count("/seg.ts"), 0);
    EXPECT_NE(out.find("Waiting for tex to finish before downloading new chunk"), std::string::npos);
    EXPECT_NE(out.find("Failed"), std::string::npos);

    /* The extractor takes the job while the engine waits. */
    std::thread extractor([&] {
        // The job goes away after 0.3 s, well inside the 2 s durations passed to the fetch, so the
        // wait should end with a download.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        vrltest::remove_tree(job(0));
    });
    fetchChunk(eng, p, origin.url("/seg.ts").c_str(), 1, 2.0f, 2.0f);
    // The thread uses the fixture through references, so it must have ended before the test goes
    // on or returns.
    extractor.join();
    EXPECT_EQ(origin.count("/seg.ts"), 1);
    EXPECT_EQ(p->size, 100);

    /* Without the wait flag a pending job does not hold the download back. */
    vrltest::write_file(job(0), "<analysis/>");
    fetchChunk(eng, p, origin.url("/seg.ts").c_str(), 0, 2.0f, 2.0f);
    EXPECT_EQ(origin.count("/seg.ts"), 2);
}

} // namespace
