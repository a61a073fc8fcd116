/*
 * Checks how archives are read, listed and validated, down to the exact message or table printed.
 * Broken files are built byte by byte from header() and member(), while sound ones for listing and
 * validation go through the fixture's writer helpers. The entry tests need no file: they encode
 * into a raw buffer and decode from one. Relative archive names work because the fixture changes
 * into a private directory first. Output capture has to start before the call under test and is
 * collected right after it.
 */
#include "capture.h"
#include "flarc/archive.h"

#include "flarc_fixture.h"

#include <cstring>

using namespace flarc;
using namespace flarctest;
using vrltest::captureStderr;
using vrltest::captureStdout;
using vrltest::capturedStderr;
using vrltest::capturedStdout;

namespace {

Bytes header()
{
    return Bytes(FLARC_HEADER, FLARC_HEADER + FLARC_HEADER_LEN);
}

/* A raw entry with the given stored size followed by that many data bytes. */
Bytes member(uint32_t stored_size, const char *name = "part", size_t data_bytes = SIZE_MAX)
{
    FlarcEntry e;
    e.stored_size = stored_size;
    e.plain_size = stored_size;
    e.name = name;
    // The default data_bytes appends as many bytes as the entry claims. An explicit count makes
    // the entry lie: member(500, "cut", 100) promises 500 bytes and supplies 100. It also lets a
    // claim of 0xFFFFFF00 bytes be tested without allocating nearly 4 GiB.
    Bytes raw(FLARC_ENTRY_LEN);
    flarc_entry_encode(e, raw.data());
    raw.resize(raw.size() + (data_bytes == SIZE_MAX ? stored_size : data_bytes), 0x5A);
    return raw;
}

struct DirCase {
    const char *name;
    Bytes file;
    int result;
    int count;
    // Used as a printf format with the path as its one argument; a message without %s ignores it,
    // and an empty one means that nothing may be printed.
    const char *message; /* %s: the archive path */
};

// The cases come in pairs on both sides of a limit: 192 and 193 bytes, 20 and 21 members. The size
// near 4 GiB is there because adding 0x100 to 0xFFFFFF00 wraps to 0 in 32 bits, so an end position
// computed that way could seem to lie inside the file.
std::vector<DirCase> dir_cases()
{
    Bytes twenty = header(), twenty_one;
    for (int i = 0; i < 20; i++)
        twenty = concat({twenty, member(3)});
    twenty_one = concat({twenty, member(3)});
    Bytes short_by_one = concat({header(), member(0)});
    short_by_one.pop_back();
    // Long enough to get past the length check, so the changed first byte alone decides and the
    // message ending in [2] is expected.
    Bytes bad_header = concat({header(), member(0)});
    bad_header[0] = 'f';
    return {
        {"192 bytes with a right header", short_by_one, -1, 0,
         "File %s does not seem to be a valid archive\n"},
        {"193 bytes: one empty member", concat({header(), member(0), Bytes(0)}), 0, 1, ""},
        {"header alone", header(), -1, 0, "File %s does not seem to be a valid archive\n"},
        {"wrong header", concat({bad_header, Bytes(1)}), -1, 0,
         "File %s does not seem to be a valid archive [2]\n"},
        {"two members", concat({header(), member(10), member(300, "other")}), 0, 2, ""},
        {"10 trailing bytes", concat({header(), member(40), Bytes(10, 1)}), -1, 0,
         "Leftover bytes 10 in archive\n"},
        {"stored size past the end", concat({header(), member(500, "cut", 100)}), -1, 0,
         "Error reading archive %s\n"},
        {"stored size near 4 GiB", concat({header(), member(0xFFFFFF00u, "huge", 100)}), -1, 0,
         "Error reading archive %s\n"},
        {"20 members", twenty, 0, 20, ""},
        {"21 members", twenty_one, -1, 0, "Too many files in archive %s (at most 20)\n"},
    };
}

class ArchiveTest : public FlarcTest {};

TEST_F(ArchiveTest, DirectoryBoundaries)
{
    for (const auto &c : dir_cases()) {
        SCOPED_TRACE(c.name);
        std::string path = work_.path() + "/case.far";
        vrltest::write_file(path, str(c.file));
        FlarcEntry entries[FLARC_MAX_ENTRIES];
        // A start value that no case expects shows that the count is written on failure too, where
        // it must become 0.
        int count = -5;
        captureStderr();
        EXPECT_EQ(read_directory(path.c_str(), entries, &count), c.result);
        std::string err = capturedStderr();
        EXPECT_EQ(count, c.count);
        char expected[512];
        snprintf(expected, sizeof expected, c.message, path.c_str());
        EXPECT_EQ(err, expected);
    }
}

TEST_F(ArchiveTest, MissingFileCannotBeOpened)
{
    FlarcEntry entries[FLARC_MAX_ENTRIES];
    int count = 3;
    captureStderr();
    EXPECT_EQ(read_directory("no-such.far", entries, &count), -1);
    EXPECT_EQ(capturedStderr(), "Could not open archive\n");
    EXPECT_EQ(count, 0);
}

TEST_F(ArchiveTest, EntryFieldsAreLittleEndianAtTheirOffsets)
{
    FlarcEntry e;
    e.stored_size = 0x04030201;
    e.plain_size = 0x08070605;
    e.check_value = 0xDDCCBBAA;
    e.encrypted = 1;
    e.packed = 2;
    e.name = "kernel.bin";
    e.description = "Linux kernel";
    e.flash_begin = 0x00120000;
    e.flash_size = 0x00200000;
    uint8_t raw[FLARC_ENTRY_LEN];
    // The filler exposes bytes the encoder leaves alone: the string terminators and the zeros from
    // offset 64 to 163 must be written by it.
    memset(raw, 0xEE, sizeof raw);
    flarc_entry_encode(e, raw);
    // Three 4-byte numbers, lowest byte first, then the two flag bytes, 14 bytes in all. The name
    // therefore starts at 14, the description 21 bytes later at 35, and the flash fields at 56.
    const uint8_t head[] = {1, 2, 3, 4, 5, 6, 7, 8, 0xAA, 0xBB, 0xCC, 0xDD, 1, 2};
    EXPECT_EQ(memcmp(raw, head, sizeof head), 0);
    EXPECT_STREQ(reinterpret_cast<char *>(raw + 14), "kernel.bin");
    EXPECT_STREQ(reinterpret_cast<char *>(raw + 35), "Linux kernel");
    const uint8_t flash[] = {0x00, 0x00, 0x12, 0x00, 0x00, 0x00, 0x20, 0x00};
    EXPECT_EQ(memcmp(raw + 56, flash, sizeof flash), 0);
    EXPECT_EQ(Bytes(raw + 64, raw + 164), Bytes(100, 0));

    FlarcEntry back = flarc_entry_decode(raw);
    EXPECT_EQ(back.stored_size, e.stored_size);
    EXPECT_EQ(back.check_value, e.check_value);
    EXPECT_EQ(back.name, e.name);
    EXPECT_EQ(back.description, e.description);
    EXPECT_EQ(back.flash_size, e.flash_size);
}

TEST_F(ArchiveTest, UnterminatedNamesStopAtTwentyCharacters)
{
    uint8_t raw[FLARC_ENTRY_LEN];
    // With no zero byte anywhere, only the field width can end the strings: 20 characters out of
    // 21 bytes.
    memset(raw, 'x', sizeof raw);
    FlarcEntry e = flarc_entry_decode(raw);
    EXPECT_EQ(e.name, std::string(20, 'x'));
    EXPECT_EQ(e.description, std::string(20, 'x'));
}

TEST_F(ArchiveTest, ListingColumns)
{
    // The four entries cover the percentage columns. 250 of 1000 bytes saves 75%, 12 for 10 gives
    // -20%, and 512 bytes in 1024 of flash use 50%. Zero divisors count as 1: 10 bytes in no flash
    // show 1000%, and 2 stored bytes for an empty member show -100%.
    FlarcStored packed;
    packed.entry = {250, 1000, 0x1234abcd, 1, 1, "rootfs.img", "root file system", 0x40000, 0x100000};
    packed.data.assign(250, 0);
    FlarcStored plain;
    plain.entry = {512, 512, 0xffff0000, 0, 0, "boot", "", 0x1000, 1024};
    plain.data.assign(512, 0);
    FlarcStored grown;
    grown.entry = {12, 10, 7, 0, 1, "tiny", "grew", 0, 0};
    grown.data.assign(12, 0);
    FlarcStored empty;
    empty.entry = {2, 0, 0xffff, 0, 1, "none", "", 0, 16};
    empty.data.assign(2, 0);
    std::string path = make_stored("list.far", {packed, plain, grown, empty});

    captureStdout();
    EXPECT_EQ(list_archive(path.c_str()), 0);
    std::string dashes(113, '-');
    EXPECT_EQ(capturedStdout(),
              "#   name                       CRC     size  packed   encrypted   flash-beg   flash-sz   "
              "flash-use   descr\n" +
                  dashes + "\n" +
                  " 1  rootfs.img            1234abcd     1000     75%           Y   00040000    "
                  "00100000          0%   root file system\n"
                  " 2  boot                  ffff0000      512    (no)           n   00001000    "
                  "00000400         50%   \n"
                  " 3  tiny                  00000007       10    -20%           n   00000000    "
                  "00000000       1000%   grew\n"
                  " 4  none                  0000ffff        0   -100%           n   00000000    "
                  "00000010          0%   \n" +
                  dashes + "\n");
}

TEST_F(ArchiveTest, ListingAndValidationOfBadArchive)
{
    // 300 bytes is more than the smallest archive needs, so the header comparison rejects the
    // file, not the length check.
    vrltest::write_file("bad.far", std::string(300, 'z'));
    captureStdout();
    captureStderr();
    EXPECT_EQ(list_archive("bad.far"), -1);
    EXPECT_EQ(validate_archive("bad.far"), -1);
    std::string err = capturedStderr();
    EXPECT_EQ(capturedStdout(), "No\n");
    // Both calls report the error on stderr, but only validation prints its verdict on stdout; the
    // failed listing must not print even its column heads.
    EXPECT_EQ(err, "File bad.far does not seem to be a valid archive [2]\n"
              "File bad.far does not seem to be a valid archive [2]\n");

    make_archive("good.far", {{"a", "", Bytes(5, 1)}});
    captureStdout();
    EXPECT_EQ(validate_archive("good.far"), 0);
    EXPECT_EQ(capturedStdout(), "Yes\n");
}

} // namespace
