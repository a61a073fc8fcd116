#include "capture.h"
#include "flarc/extract.h"

#include "algo/crc.h"
#include "algo/crypt.h"
#include "flarc_fixture.h"
#include "flarc/flarc_paths.h"

#include <dirent.h>
#include <optional>
#include <set>
#include <sstream>
#include <sys/stat.h>

using namespace flarc;
using namespace flarctest;
using testing::HasSubstr;
using vrltest::captureStderr;
using vrltest::captureStdout;
using vrltest::capturedStderr;
using vrltest::capturedStdout;

namespace {

/* One member of each storage form; odd sizes keep a clear tail. */
std::vector<FlarcMember> all_forms()
{
    return {
        {"both.bin", "packed+encrypted", text_corpus(5000, 1), true, true, 0, 0},
        {"crypt.bin", "encrypted", random_bytes(1003, 2), false, true, 0, 0},
        {"pack.txt", "packed", text_corpus(30000, 3), true, false, 0, 0},
        {"plain.dat", "", random_bytes(77, 4), false, false, 0, 0},
    };
}

class ExtractTest : public FlarcTest {};

TEST_F(ExtractTest, EveryKeyTypeAndStorageForm)
{
    const char *options[3] = {"-k40", "-10", "-k30"};
    for (int keytype = 0; keytype < 3; keytype++) {
        SCOPED_TRACE(options[keytype]);
        auto members = all_forms();
        std::string ar = make_archive("forms.far", members, keytype);
        mkdir("out", 0700);
        RunResult r = run_flarc({"-e", ar, "--all", "-p", "out", options[keytype]});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err, "");
        for (const auto &m : members) {
            EXPECT_TRUE(contents("out/" + m.name) == str(m.data)) << m.name;
            EXPECT_THAT(r.out, HasSubstr("Extracted out/" + m.name + " from forms.far\n"));
        }
        EXPECT_TRUE(leftovers().empty());
        vrltest::remove_tree("out");
    }
}

TEST_F(ExtractTest, WrongKeyFailsTheCheck)
{
    FlarcMember m{"secret.bin", "", random_bytes(4096, 9), false, true, 0, 0};
    FlarcStored s = store(m, FLARC_KEY_MX40);
    std::string ar = make_stored("keyed.far", {s});
    FlarcEntry entries[FLARC_MAX_ENTRIES];
    int count = 0;
    ASSERT_EQ(read_directory(ar.c_str(), entries, &count), 0);

    /* Decrypting with the MX10 key gives other bytes: the check value fails. */
    uint32_t key10[4];
    key_of(FLARC_KEY_MX10, key10);
    Bytes wrong = s.data;
    decrypt_buffer(wrong.data(), wrong.size(), key10);
    char expected[128];
    snprintf(expected, sizeof expected, "Wrong CRC %08x for secret.bin %08x\n",
             crc_mpeg_shifted(wrong.data(), wrong.size()), s.entry.check_value);

    captureStderr();
    EXPECT_EQ(extract_member(ar.c_str(), entries, 0, "", FLARC_KEY_MX10), -1);
    EXPECT_EQ(capturedStderr(), expected);
    EXPECT_FALSE(vrltest::file_exists("secret.bin"));
    EXPECT_TRUE(leftovers().empty());

    /* A packed member decrypted wrongly fails in the unpacker or the check. */
    make_archive("packed.far", {{"p.txt", "", text_corpus(8000, 5), true, true, 0, 0}});
    captureStderr();
    captureStdout();
    EXPECT_EQ(extract_members("packed.far", "", "", FLARC_KEY_MX30), -1);
    capturedStdout();
    EXPECT_NE(capturedStderr(), "");
    EXPECT_FALSE(vrltest::file_exists("p.txt"));
    EXPECT_TRUE(leftovers().empty());
}

TEST_F(ExtractTest, MissingKeyNamesTheModel)
{
    unsetenv("FLARC_KEY_MX30");
    make_archive("m.far", {{"open.txt", "", Bytes(20, 'o')}, {"closed.bin", "", Bytes(64, 'c'), false, true}},
                 FLARC_KEY_MX30);
    captureStderr();
    captureStdout();
    EXPECT_EQ(extract_members("m.far", "", "", FLARC_KEY_MX30), -1);
    EXPECT_EQ(capturedStdout(), "Extracted open.txt from m.far\n");
    std::string err = capturedStderr();
    EXPECT_THAT(err, HasSubstr("No key for model MX30"));
    EXPECT_THAT(err, HasSubstr("FLARC_KEY_MX30"));
    EXPECT_TRUE(leftovers().empty());
}

TEST(KeyOptionTest, NamesTheKeyTypeOrNone)
{
    struct Case {
        const char *word;
        std::optional<int> keytype;
    } cases[] = {
        {"-k40", FLARC_KEY_MX40}, {"-k10", FLARC_KEY_MX10}, {"-10", FLARC_KEY_MX10},
        {"-k30", FLARC_KEY_MX30}, {"-k20", std::nullopt},   {"-30", std::nullopt},
        {"-k4", std::nullopt},    {"k40", std::nullopt},    {"", std::nullopt},
        {"-f", std::nullopt},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.word);
        EXPECT_EQ(flarc_key_option(c.word), c.keytype);
    }
}

TEST_F(ExtractTest, KeyFileMustBeOwnerOnly)
{
    for (const char *var : KEY_VARS)
        unsetenv(var);
    std::string keyfile = vrl_path(PATH_FLARC_KEYS);
    vrltest::make_dirs(vrl_path(PATH_KEY_DIR));
    vrltest::write_file(keyfile, std::string("# device keys\nMX10=") + TEST_KEYS[1] + "\n");
    struct Case {
        mode_t mode;
        bool loaded;
        const char *message;
    } cases[] = {
        {0600, true, ""},
        {0400, true, ""},
        {0640, false, "refused"},
        {0604, false, "refused"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.mode);
        ASSERT_EQ(chmod(keyfile.c_str(), c.mode), 0);
        uint32_t key[4] = {}, expected[4];
        key_of(FLARC_KEY_MX10, expected);
        std::string err;
        EXPECT_EQ(flarc_load_key(FLARC_KEY_MX10, key, &err), c.loaded);
        EXPECT_THAT(err, HasSubstr(c.message));
        if (c.loaded) {
            EXPECT_EQ(memcmp(key, expected, sizeof key), 0);
        }
    }
    chmod(keyfile.c_str(), 0600);
    uint32_t key[4];
    std::string err;
    EXPECT_FALSE(flarc_load_key(FLARC_KEY_MX40, key, &err));
    EXPECT_THAT(err, HasSubstr("No key for model MX40"));

    /* The environment wins over the file. */
    setenv("FLARC_KEY_MX10", TEST_KEYS[2], 1);
    uint32_t expected[4];
    key_of(FLARC_KEY_MX30, expected);
    EXPECT_TRUE(flarc_load_key(FLARC_KEY_MX10, key, &err));
    EXPECT_EQ(memcmp(key, expected, sizeof key), 0);
    setenv("FLARC_KEY_MX10", "0123", 1);
    EXPECT_FALSE(flarc_load_key(FLARC_KEY_MX10, key, &err));
    EXPECT_THAT(err, HasSubstr("not 32 hex digits"));
}

TEST_F(ExtractTest, OutputDirectoryAndMemberChoice)
{
    make_archive("two.far", {{"a.cfg", "", Bytes(10, 'a')}, {"b.cfg", "", Bytes(11, 'b'), true}});
    mkdir("out", 0700);
    vrltest::write_file("out/a.cfg", "old contents, longer than the new");

    RunResult r = run_flarc({"-e", "two.far", "-p", "out", "--all"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "Extracted out/a.cfg from two.far\nExtracted out/b.cfg from two.far\n");
    EXPECT_EQ(contents("out/a.cfg"), std::string(10, 'a'));
    EXPECT_EQ(contents("out/b.cfg"), std::string(11, 'b'));

    /* Later options override earlier ones: --all, then one member. */
    r = run_flarc({"-e", "two.far", "--all", "ignored-word", "-f", "b.cfg"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "Extracted b.cfg from two.far\n");
    EXPECT_FALSE(vrltest::file_exists("a.cfg"));

    r = run_flarc({"-e", "two.far", "-f", "absent.cfg"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(leftovers().empty());
}

/* Output paths of up to 99 characters are written whole; a longer one
 * would be cut (so "abc" and "axe" would both become .../a) and its member
 * is refused instead, while the others go on. */
TEST_F(ExtractTest, LongOutputPathsAreRefused)
{
    make_archive("long.far", {{"abc", "", Bytes(5, '1')}, {"axe", "", Bytes(6, '2')}, {"b", "", Bytes(7, '3')}});
    struct Case {
        size_t dir_length;
        int status;
        std::set<std::string> extracted, refused;
    } cases[] = {
        {95, 0, {"abc", "axe", "b"}, {}},  /* 95 + "/abc" is exactly 99 */
        {96, 255, {"b"}, {"abc", "axe"}}, /* cut, both would become .../ab */
        {97, 255, {"b"}, {"abc", "axe"}}, /* cut, both would become .../a */
        {98, 255, {}, {"abc", "axe", "b"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.dir_length);
        std::string dir(c.dir_length, 'd');
        ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
        RunResult r = run_flarc({"-e", "long.far", "--all", "-p", dir});
        EXPECT_EQ(r.status, c.status) << r.err;
        std::set<std::string> written;
        if (DIR *d = opendir(dir.c_str())) {
            while (dirent *e = readdir(d))
                if (e->d_name[0] != '.')
                    written.insert(e->d_name);
            closedir(d);
        }
        EXPECT_EQ(written, c.extracted);
        for (const auto &name : c.extracted) {
            EXPECT_THAT(r.out, HasSubstr("Extracted " + dir + "/" + name + " from long.far\n"));
        }
        for (const auto &name : c.refused) {
            EXPECT_THAT(r.err, HasSubstr("Can't extract " + name + ": output path " + dir + "/" + name +
                                         " is longer than 99 characters\n"));
        }
        EXPECT_EQ(contents(dir + "/b"), c.extracted.count("b") ? std::string(7, '3') : "");
        EXPECT_TRUE(leftovers().empty());
    }
}

/* An output that cannot be created or written fails its member and the
 * exit status, and leaves nothing behind; the other members go on. */
TEST_F(ExtractTest, OutputFailures)
{
    make_archive("two.far", {{"full", "", Bytes(3000, 'f'), true}, {"b.cfg", "", Bytes(11, 'b')}});
    vrltest::write_file("plainfile", "a regular file, no directory");
    /* out/full leads to a device without space. */
    mkdir("out", 0700);
    ASSERT_EQ(symlink("/dev/full", "out/full"), 0);
    struct Case {
        const char *what;
        std::vector<std::string> args;
        std::vector<std::string> messages;
        const char *extracted; /* expected standard output */
    } cases[] = {
        {"directory is a regular file",
         {"-e", "two.far", "--all", "-p", "plainfile"},
         {"Can't create plainfile/full\n", "Can't create plainfile/b.cfg\n"},
         ""},
        {"device without space", {"-e", "two.far", "-f", "full", "-p", "/dev"},
         {"Saving /dev/full failed - disk full?\n"}, ""},
        {"device without space, then a good member",
         {"-e", "two.far", "--all", "-p", "out"},
         {"Saving out/full failed - disk full?\n"},
         "Extracted out/b.cfg from two.far\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        RunResult r = run_flarc(c.args);
        EXPECT_EQ(r.status, 255);
        for (const auto &m : c.messages) {
            EXPECT_THAT(r.err, HasSubstr(m));
        }
        EXPECT_EQ(r.out, c.extracted);
        EXPECT_EQ(contents("plainfile"), "a regular file, no directory");
        EXPECT_TRUE(leftovers().empty());
    }
    /* The device link is left as it was. */
    struct stat st;
    ASSERT_EQ(lstat("out/full", &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    EXPECT_EQ(contents("out/b.cfg"), std::string(11, 'b'));
}

struct DamageCase {
    const char *name;
    void (*damage)(FlarcStored &);
    const char *message; /* member-specific stderr text expected */
};

TEST_F(ExtractTest, DamagedMembersFailAlone)
{
    const DamageCase cases[] = {
        {"check value", [](FlarcStored &s) { s.entry.check_value ^= 1; }, "Wrong CRC "},
        {"cut stream",
         [](FlarcStored &s) {
             s.data.resize(s.data.size() / 2);
             s.entry.stored_size = static_cast<uint32_t>(s.data.size());
         },
         "Cannot unpack tmpfile_"},
        {"plain size too large", [](FlarcStored &s) { s.entry.plain_size += 1000; },
         "Expected 7000 bytes, got 6000 for victim\n"},
        {"plain size too small", [](FlarcStored &s) { s.entry.plain_size -= 1000; },
         "Expected 5000 bytes, got 5001 for victim\n"},
        {"unpacked size", [](FlarcStored &s) { s.entry.packed = 0; }, "Wrong number of bytes read for victim\n"},
        {"leading out", [](FlarcStored &s) { s.entry.name = "../victim"; }, "Refusing file name \"../victim\""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        FlarcStored victim = store({"victim", "", text_corpus(6000, 8), true, false});
        c.damage(victim);
        FlarcStored good = store({"good", "", Bytes(300, 'g'), true, true});
        make_stored("damaged.far", {victim, good});
        captureStderr();
        captureStdout();
        EXPECT_EQ(extract_members("damaged.far", "", "", FLARC_KEY_MX40), -1);
        std::string out = capturedStdout();
        EXPECT_THAT(capturedStderr(), HasSubstr(c.message));
        /* The unpacker may add its own end-of-file line. */
        EXPECT_THAT(out, HasSubstr("Extracted good from damaged.far\n"));
        EXPECT_EQ(out.find("Extracted victim"), std::string::npos);
        EXPECT_FALSE(vrltest::file_exists("victim"));
        EXPECT_FALSE(vrltest::file_exists("../victim"));
        EXPECT_EQ(contents("good"), std::string(300, 'g'));
        EXPECT_TRUE(leftovers().empty());
        unlink("good");
    }
}

TEST_F(ExtractTest, WildcardSkipsNonArchives)
{
    mkdir("ars", 0700);
    vrltest::write_file("ars/a.far", std::string(400, 'x'));
    vrltest::write_file("ars/c.far", "short");
    make_archive("ars/b.far", {{"m", "", Bytes(3, 'm')}});
    vrltest::write_file("ars/b.txt", "not matched");

    captureStderr();
    EXPECT_EQ(resolve_archive("ars/*.far"), "ars/b.far");
    std::string err = capturedStderr();
    /* Directory order decides which impostors come first; each one seen
     * is rejected once, and names not matching are never read. */
    const std::string rejected_a = "File ars/a.far does not seem to be a valid archive [2]";
    const std::string rejected_c = "File ars/c.far does not seem to be a valid archive";
    std::istringstream lines(err);
    std::set<std::string> seen;
    for (std::string line; std::getline(lines, line);) {
        EXPECT_TRUE(line == rejected_a || line == rejected_c) << line;
        EXPECT_TRUE(seen.insert(line).second) << line;
    }

    captureStderr();
    EXPECT_EQ(resolve_archive("ars/*.none"), "ars/*.none");
    EXPECT_EQ(resolve_archive("ars/a.far"), "ars/a.far");
    capturedStderr();

    RunResult r = run_flarc({"-e", "ars/*.far", "--all"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "Extracted m from ars/b.far\n");
}

TEST_F(ExtractTest, NumbersHexOrDecimal)
{
    const std::pair<const char *, int> cases[] = {
        {"0x10000", 65536}, {"0X1f", 31}, {"65536", 65536}, {"0", 0}, {"0xFFFFFFFF", -1}, {"12abc", 12},
    };
    for (const auto &[text, value] : cases)
        EXPECT_EQ(parse_number(text), value) << text;
}

std::string usage_text()
{
    return "\tflarc -e <ar> --all [-p <path>] [-kkey]    : Extract all files\n"
           "\tflarc -e <ar> -f <file> [-p <path>] [-kkey]: Extract <file>\n"
           "\tflarc -l <ar>                              : List files in archive\n"
           "\tflarc -v <ar>                              : Returns 0 iff archive seems valid\n"
           "\tflarc -b <ar> <fstart> <fsize> <file> [-kkey]: Writes binary flash image to <file>\n"
           "\n"
           "\tFLAGS:  -e:encrypt  -z:zip  -d:add description   -p:save to folder instead of cwd\n"
           "\t        -kkey:use <key> for -a, -e and -b, where <key> is one of\n"
           "\t        40 (MX40), 10 (MX10) or 30 (MX30)\n"
           "\tPARAMS: <fbeg>:where to save file in flash   <fsz>:available flash for file\n"
           "\tPARAMS: <fstart>:start of flash address  <fsize>:size of flash in bytes\n"
           "\tIf <ar> contains wildcards, then first archive that matches is used\n"
           "Returns 0 on success otherwise -1\n"
           "\n";
}

TEST_F(ExtractTest, CommandLine)
{
    make_archive("ok.far", {{"x", "", Bytes(9, 'x')}});
    vrltest::write_file("bad.far", std::string(200, 'b'));
    struct Case {
        std::vector<std::string> args;
        int status;
        const char *out; /* nullptr: the usage text */
    } cases[] = {
        {{}, 255, nullptr},
        {{"-l"}, 255, nullptr},
        {{"-l", "ok.far", "extra"}, 255, nullptr},
        {{"-e", "ok.far"}, 255, nullptr},
        {{"-e", "ok.far", "-p", "."}, 255, nullptr},
        {{"-b", "ok.far", "0", "16"}, 255, nullptr},
        {{"-q", "ok.far"}, 255, nullptr},
        {{"-v", "ok.far"}, 0, "Yes\n"},
        {{"-v", "bad.far"}, 255, "No\n"},
        {{"-l", "bad.far"}, 255, ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.args.empty() ? "(none)" : c.args[0] + " " + std::to_string(c.args.size()));
        RunResult r = run_flarc(c.args);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.out, c.out ? c.out : usage_text());
    }
}

} // namespace
