/* Image identification: flash archives, imgarc archives (with the testbed's
 * archiver) and single images under the two image keys. */
#include "webs/identify.h"

#include "algo/crc.h"
#include "algo/crypt.h"
#include "flarc/archive_writer.h"
#include "testenv.h"

#include <cstdlib>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace webs;

namespace {

const char ARVO_HEX[] = "0123456789abcdef0011223344556677";
const char BELT_HEX[] = "fedcba98765432108899aabbccddeeff";
const uint32_t ARVO[4] = {0x01234567, 0x89abcdef, 0x00112233, 0x44556677};
const uint32_t BELT[4] = {0xfedcba98, 0x76543210, 0x8899aabb, 0xccddeeff};

/* A single image: contents with their CRC-32 (most significant byte
 * first), the whole blocks encrypted with the key. */
std::string single_image(size_t size, const std::string &marker, const uint32_t *key, bool good_crc = true)
{
    std::string plain(size - 4, '\0');
    for (size_t i = 0; i < plain.size(); i++)
        plain[i] = static_cast<char>(i * 7 + 3);
    plain.replace(size / 2, marker.size(), marker);
    uint32_t crc = crc32(plain.data(), plain.size()) ^ (good_crc ? 0 : 1);
    for (int shift = 24; shift >= 0; shift -= 8)
        plain.push_back(static_cast<char>(crc >> shift & 0xff));
    encrypt_buffer(plain.data(), plain.size() & ~size_t{7}, key);
    return plain;
}

/* One identification: the file's bytes and what must be recognised. */
struct IdentifyCase {
    const char *name;
    std::string bytes;
    bool ok;
    int hardware, model;
};

/* hardware and model are only promised when the file is recognised. */
void expectIdentified(bool (*identify)(const char *, int *, int *), const std::string &path, const IdentifyCase &c)
{
    SCOPED_TRACE(c.name);
    int hw = -1, model = -1;
    EXPECT_EQ(identify(path.c_str(), &hw, &model), c.ok);
    if (c.ok) {
        EXPECT_EQ(hw, c.hardware);
        EXPECT_EQ(model, c.model);
    }
}

class IdentifyTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        setenv("TERNHTTPD_KEY_ARVO", ARVO_HEX, 1);
        setenv("TERNHTTPD_KEY_BELT", BELT_HEX, 1);
        vrltest::make_dirs(root.path() + "/tmp");
    }
    void TearDown() override
    {
        unsetenv("TERNHTTPD_KEY_ARVO");
        unsetenv("TERNHTTPD_KEY_BELT");
    }
    std::string put(const std::string &name, const std::string &bytes)
    {
        const std::string path = root.file("/in/" + name);
        vrltest::write_file(path, bytes);
        return path;
    }
    void install_imgarc()
    {
        const std::string bin = root.file("/opt/vrl/bin/imgarc");
        ASSERT_EQ(symlink((vrltest::binary_dir() + "/testbed/imgarc/imgarc").c_str(), bin.c_str()), 0);
    }
    std::string imgarc_archive(const std::string &name, const std::string &image)
    {
        const std::string in = put(name + ".img", image);
        const std::string out = root.file("/in/" + name);
        const std::string cmd = vrltest::binary_dir() + "/testbed/imgarc/imgarc -c " + out + " " + in;
        EXPECT_EQ(std::system(cmd.c_str()), 0);
        return out;
    }

    vrltest::TempRoot root;
};

} // namespace

TEST_F(IdentifyTest, SingleImages)
{
    const IdentifyCase cases[] = {
        {"ARVO probe", single_image(20000, "Linux 2.6 probe", ARVO), true, 1, 1},
        {"ARVO extractor, ragged size", single_image(20003, "Linux 2.6 extractor", ARVO), true, 1, 2},
        {"BELT probe", single_image(40000, "Linux 2.6 probe", BELT), true, 2, 1},
        {"BELT neither", single_image(40000, "Linux 3.1 thing", BELT), true, 2, 0},
        {"bad CRC", single_image(20000, "Linux 2.6 probe", ARVO, false), false, 0, 0},
        {"smallest size", single_image(10000, "Linux 2.6 probe", ARVO), true, 1, 1},
        {"9,999 bytes", single_image(9999, "Linux 2.6 probe", ARVO), false, 0, 0},
        {"too large", single_image(IDENT_MAX_SIZE, "Linux 2.6 probe", ARVO), false, 0, 0},
    };
    for (const IdentifyCase &c : cases)
        expectIdentified(identify_single_image, put("img", c.bytes), c);
    int hw = 0, model = 0;
    EXPECT_FALSE(identify_single_image(root.file("/in/none").c_str(), &hw, &model));
}

TEST_F(IdentifyTest, KeysAreSettings)
{
    uint32_t key[4];
    std::string why;
    ASSERT_TRUE(load_image_key(IMAGE_KEY_BELT, key, &why));
    EXPECT_EQ(std::vector<uint32_t>(key, key + 4), std::vector<uint32_t>(BELT, BELT + 4));

    unsetenv("TERNHTTPD_KEY_ARVO");
    EXPECT_FALSE(load_image_key(IMAGE_KEY_ARVO, key, &why));
    EXPECT_NE(why.find("TERNHTTPD_KEY_ARVO"), std::string::npos) << why;
    EXPECT_NE(why.find("ARVO=<32 hex digits>"), std::string::npos) << why;
    /* Without the first key the image under the second is still found. */
    int hw = 0, model = 0;
    EXPECT_TRUE(identify_single_image(put("b", single_image(20000, "Linux 2.6 probe", BELT)).c_str(), &hw, &model));
    EXPECT_EQ(hw, 2);

    const std::string file = root.file("/opt/vrl/etc/keys/ternhttpd.keys");
    vrltest::write_file(file, "# keys\nARVO=" + std::string(ARVO_HEX) + "\n");
    chmod(file.c_str(), 0644);
    EXPECT_FALSE(load_image_key(IMAGE_KEY_ARVO, key, &why));
    EXPECT_NE(why.find("refused"), std::string::npos) << why;
    chmod(file.c_str(), 0600);
    ASSERT_TRUE(load_image_key(IMAGE_KEY_ARVO, key, &why)) << why;
    EXPECT_EQ(key[0], ARVO[0]);
    setenv("TERNHTTPD_KEY_ARVO", "12345", 1);
    EXPECT_FALSE(load_image_key(IMAGE_KEY_ARVO, key, &why));
    EXPECT_NE(why.find("not 32 hex digits"), std::string::npos) << why;
}

TEST_F(IdentifyTest, FlashArchives)
{
    auto archive = [&](std::vector<std::string> names) {
        std::vector<flarc::FlarcMember> members;
        for (const std::string &n : names)
            members.push_back(flarc::FlarcMember{n, "d", std::vector<uint8_t>(300, 7), false, false, 0, 0x1000});
        std::string err;
        const std::string path = root.file("/in/ar.far");
        EXPECT_TRUE(flarc::flarc_write_archive(path.c_str(), members, nullptr, &err)) << err;
        return vrltest::read_file(path);
    };
    const std::string two = archive({"kernel.bin", "mx10_probe.txt"});
    const IdentifyCase cases[] = {
        {"mx50", archive({"kernel.bin", "mx50_probe.txt"}), true, 4, 3},
        {"mx10", two, true, 5, 1},
        {"mx30 first", archive({"mx30_extractor.txt", "mx10_probe.txt"}), true, 6, 2},
        {"no known member", archive({"kernel.bin", "boot.cfg"}), true, 4, 3},
        {"header only", std::string(flarc::FLARC_HEADER), true, 4, 3},
        {"cut inside a directory entry", archive({"kernel.bin"}) + std::string(100, 'x'), false, 0, 0},
        {"cut inside member data", archive({"kernel.bin", "boot.cfg"}).substr(0, 29 + 164 + 300 + 164 + 10), false,
         0, 0},
        {"known member past a cut member", two.substr(0, 29 + 164 + 100), false, 0, 0},
        {"other header", "Flarco flash files Varlenwicc" + two.substr(29), false, 0, 0},
    };
    for (const IdentifyCase &c : cases)
        expectIdentified(identify_flash_archive, put("f.far", c.bytes), c);
}

TEST_F(IdentifyTest, ImagesThroughTheArchiver)
{
    install_imgarc();
    const std::string probe = single_image(30000, "Linux 2.6 probe", BELT);
    struct Case {
        const char *name;
        std::string path;
        bool ok;
        int hardware, model;
    } cases[] = {
        {"imgarc archive of a good image", imgarc_archive("a.tea2", probe), true, 3, 1},
        {"imgarc archive of a bad image", imgarc_archive("b.tea2", single_image(30000, "x", BELT, false)), false, 0,
         0},
        {"single image", put("c.tea", single_image(30000, "Linux 2.6 extractor", ARVO)), true, 1, 2},
        {"flash archive first", put("d.far", std::string(flarc::FLARC_HEADER)), true, 4, 3},
        {"nothing known", put("e.tea", std::string(20000, 'z')), false, 0, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        int hw = -1, model = -1;
        EXPECT_EQ(identify_image(c.path.c_str(), &hw, &model), c.ok);
        EXPECT_EQ(hw, c.hardware);
        EXPECT_EQ(model, c.model);
    }
    /* The extracted image lives under a private name and is removed. */
    EXPECT_EQ(std::system(("test -z \"$(ls " + root.path() + "/tmp | grep file2)\"").c_str()), 0);
}
