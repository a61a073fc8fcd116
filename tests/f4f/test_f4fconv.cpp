/* The f4fconv program: arguments, failures and their order, exit status. */
#include "f4f_fixtures.h"
#include "ffmpeg_media.h"
#include "testenv.h"

#include <gtest/gtest.h>

using namespace f4ftest;
using vrltest::file_exists;
using vrltest::read_file;
using vrltest::write_file;

namespace {

// The range constructor copies by length, so the zero bytes in boxes and tags reach the file
// intact.
std::string str(const Bytes &b) { return std::string(b.begin(), b.end()); }

// An AMF string (marker 2, length 10, "onMetaData") followed by marker 8, a zero count of four
// bytes and three closing bytes: 21 in all. The last byte is 0 on purpose, so that the converter's
// patching of it shows in the output.
const Bytes METADATA = {2, 0, 10, 'o', 'n', 'M', 'e', 't', 'a', 'D', 'a', 't', 'a', 8, 0, 0, 0, 0, 0, 0, 0};

/* The FLV header and metadata tag every successful run starts with. */
Bytes flvStart()
{
    // The converter overwrites the last metadata byte with 9, so the closing 0 0 0 becomes the AMF
    // object end marker 0 0 9.
    Bytes payload = METADATA;
    payload.back() = 9;
    // Nine header bytes with flags 5 (audio and video), then the four-byte zero "previous tag
    // size" that comes before the first tag.
    return cat({{'F', 'L', 'V', 1, 5, 0, 0, 0, 9, 0, 0, 0, 0}, flvTag(SCRIPT, 0, payload)});
}

} // namespace

TEST(F4fconv, FailuresAreReportedInOrderWithStatusOne)
{
    vrltest::TempDir dir;
    const std::string frag = dir.path() + "/frag.f4f", meta = dir.path() + "/frag.meta", out = dir.path() + "/out.flv";
    const std::string empty = dir.path() + "/empty.f4f", nomdat = dir.path() + "/nomdat.f4f";
    const std::string missing = dir.path() + "/missing";
    // A valid fragment, so that rows using it can fail only because of their other arguments.
    write_file(frag, str(box("mdat", flvTag(AUDIO, 0, mp3()))));
    write_file(meta, str(METADATA));
    write_file(empty, "");
    // Well-formed boxes without an mdat, so the search runs through the file to its end.
    write_file(nomdat, str(cat({box("abst", Bytes(40)), box("moof", Bytes(16))})));

    struct Case {
        const char *name;
        std::vector<std::string> args;
        std::string error; /* standard error starts with this */
        // False in every row: each of these failures has to come before the output file is
        // created. All rows share one path for it and nothing removes it in between, so a file
        // made by one row would fail the following ones too.
        bool outputMade;
    } cases[] = {
        {"no arguments", {}, "usage: " F4FCONV_BIN " <fragment file> <metadata file> <output file>\n", false},
        {"two arguments", {frag, meta}, "usage: ", false},
        {"four arguments", {frag, meta, out, out}, "usage: ", false},
        {"fragment missing", {missing, meta, out}, "Opening fragment file: No such file or directory\n", false},
        {"fragment is a directory", {dir.path(), meta, out}, "Opening fragment file: Is a directory\n", false},
        {"empty fragment", {empty, meta, out}, "Could not find mdat box\n", false},
        {"no mdat is reported before the metadata is looked at", {nomdat, missing, out}, "Could not find mdat box\n", false},
        {"metadata missing", {frag, missing, out}, "Opening metadata file: No such file or directory\n", false},
        {"output not creatable", {frag, meta, missing + "/out.flv"}, "Opening output file: No such file or directory\n", false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> argv = {F4FCONV_BIN};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        vrltest::RunResult r = vrltest::run_capture(argv);
        EXPECT_EQ(r.status, 1);
        // Only the start is compared, so a row may give just "usage: ". substr shortens itself
        // when the program printed less, which then fails as a mismatch.
        EXPECT_EQ(r.err.substr(0, c.error.size()), c.error);
        EXPECT_EQ(file_exists(out), c.outputMade);
    }
}

TEST(F4fconv, WritesTheFlvFileOrWhatPrecedesAMalformedMdat)
{
    vrltest::TempDir dir;
    const std::string meta = dir.path() + "/frag.meta", out = dir.path() + "/out.flv";
    write_file(meta, str(METADATA));
    // The first timestamp, 3000, becomes the base, so these two tags are expected at 0 and 23.
    Bytes tags = cat({flvTag(AUDIO, 3000, aac(0)), flvTag(AUDIO, 3023, aac(1))});
    Bytes overlong = box("mdat", tags);
    // Byte 3 is the lowest of the big-endian box size, so the box now claims one byte more than
    // the file holds.
    overlong[3] += 1;

    struct Case {
        const char *name;
        Bytes fragment;
        int status;
        // The whole file is compared. In the malformed row it is still flvStart(), as header and
        // metadata are written before the mdat header is refused.
        Bytes output;
        std::string error;
    } cases[] = {
        {"mdat after bootstrap and moof", cat({box("abst", Bytes(30)), box("moof", Bytes(20)), box("mdat", tags)}), 0,
         cat({flvStart(), flvTag(AUDIO, 0, aac(0)), flvTag(AUDIO, 23, aac(1))}), ""},
        {"only script data", box("mdat", cat({flvTag(SCRIPT, 0, {2, 0}), flvTag(SCRIPT, 0, {2, 1})})), 0, flvStart(), ""},
        {"tags after the mdat box stay out", cat({box("mdat", tags), flvTag(AUDIO, 3046, aac(1)), box("free", {})}), 0,
         cat({flvStart(), flvTag(AUDIO, 0, aac(0)), flvTag(AUDIO, 23, aac(1))}), ""},
        {"mdat declaring more than the file holds", cat({box("moof", Bytes(20)), overlong}), 1, flvStart(),
         "Boxheader malformed\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Fragment and output paths are reused by every row. The second row expects a shorter file
        // than the first, so output that was not truncated would show up as leftover bytes.
        const std::string frag = dir.path() + "/frag.f4f";
        write_file(frag, str(c.fragment));
        vrltest::RunResult r = vrltest::run_capture({F4FCONV_BIN, frag, meta, out});
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.err, c.error);
        EXPECT_EQ(read_file(out), str(c.output));
        // Expected in the failing row as well, since the box is found by type before its size is
        // judged.
        EXPECT_NE(r.out.find("\nFindTopHeader(mdat)\n\n"), std::string::npos);
    }
}

TEST(F4fconv, AFullDiskIsAFailure)
{
    vrltest::TempDir dir;
    const std::string frag = dir.path() + "/frag.f4f", meta = dir.path() + "/frag.meta";
    write_file(frag, str(box("mdat", flvTag(AUDIO, 0, mp3()))));
    write_file(meta, str(METADATA));
    // /dev/full opens normally and fails writes with ENOSPC. With buffered output that may surface
    // only at a flush or close, and the exit status must still show it.
    vrltest::RunResult r = vrltest::run_capture({F4FCONV_BIN, frag, meta, "/dev/full"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("No space left on device"), std::string::npos) << r.err;
}
