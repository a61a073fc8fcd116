/* F4M manifests: media elements to profile descriptions, base URLs,
 * bootstrap and DRM references, and manifests that cannot be read. */
#include "capture.h"
#include "channel.h"
#include "hds.h"
#include "testenv.h"
#include "urls.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

using namespace livemon;

namespace {

// Feeds small F4M manifests to the HDS reader and compares the outcome with tables of expected
// values. A case's body is wrapped by f4m(), written to a temporary file and loaded through
// F4mDocument; parse() then runs readHdsMediaList() and records each description its callback gets
// as a Seen. Other tests go one level lower and call resolveBootstrapInfo() on a single media
// node, or the URL helpers directly. Each case loads into a new document, so no case depends on
// what an earlier one left behind.
constexpr const char *CHANNEL_URL = "http://h:8080/a/b/manifest.f4m";

/* What a description handed to AddProfile said. */
struct Seen {
    // Bits per second: the attribute times 1000, so bitrate="1500" gives 1500000. Media without
    // the attribute give -1, although their description says "0 kbps".
    int bitrate;
    std::string description;
    int mediatype;
    int streamtype;
    // 1 for media addressed by url, 2 for media addressed by href, which point to a further
    // manifest.
    int stages;
    int encryption;
    std::string url;
    std::string confurl;
    std::string bootstrapUrl; /* "<none>" when absent */
    std::string bootstrapB64;
    std::string metadataB64;
};

// Lets parse() call text() on the string fields without caring which are plain strings and which
// are optionals; the overload is picked by type.
std::string text(const std::string &s)
{
    return s;
}

std::string text(const std::optional<std::string> &s)
{
    return s ? *s : "<none>";
}

// The root declares the F4M namespace as its default, so the elements of a body are written
// without a prefix.
std::string f4m(const std::string &body)
{
    return "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<manifest xmlns=\"http://ns.adobe.com/f4m/1.0\">\n" + body +
           "</manifest>\n";
}

// The reader's answer and the descriptions are kept apart because a manifest that fails can have
// handed on some media before the fault was met.
struct Parsed {
    std::optional<bool> read; /* none: the manifest had no root */
    std::vector<Seen> seen;
};

// Takes content through file, document, root and media list. Relative addresses resolve against
// the directory of channelUrl. The result holds copies only, so it stays valid after the document
// and the directory are destroyed on return.
Parsed parse(const std::string &content, const char *channelUrl = CHANNEL_URL)
{
    vrltest::TempDir dir;
    std::string path = dir.path() + "/m.f4m";
    vrltest::write_file(path, content);
    F4mDocument doc;
    // Loading succeeds for a file that can be read even when its content is no manifest; that
    // shows later, as a null root.
    EXPECT_TRUE(doc.load(path.c_str()));
    Parsed out;
    mxml_node_t *root = doc.manifest();
    if (!root)
        return out;
    // The callback gets a plain pointer, so it copies the fields during the call and does not keep
    // the pointer. The initializer is positional and must follow the member order of Seen: two
    // swapped strings would still compile and only confuse the results.
    out.read = readHdsMediaList(root, channelUrl, [&](profile *d) {
        out.seen.push_back({d->bitrate, d->description, static_cast<int>(d->mediatype), static_cast<int>(d->streamtype),
                            d->stages, encryptionValue(d->encryption),
                            text(d->url), text(d->confurl), text(d->bootstrapUrl), text(d->bootstrapB64),
                            text(d->metadataB64)});
    });
    return out;
}

} // namespace

TEST(HdsManifest, MediaElementsBecomeDescriptions)
{
    struct Case {
        const char *what;
        std::string body;
        std::vector<Seen> expected;
    };
    const std::string bootById = "<bootstrapInfo profile=\"named\" id=\"b0\" url=\"boot0.abst\"/>\n";
    // Some rows depend on the order of the media. In the fourth, the second media names neither
    // bootstrap nor metadata and gets both from the first. In the fifth, the href media take
    // neither, and their encryption stays 0 because no bootstrap is resolved for them. In the
    // last, the second media has no address: reading ends there, the third is not announced, and
    // the result is still success since one description was handed on.
    const Case cases[] = {
        {"one-stage, referenced bootstrap url, live",
         "<streamType>live</streamType>\n" + bootById +
             "<media bitrate=\"1500\" url=\"stream0\" bootstrapInfoId=\"b0\"><metadata>AgAKb25NZXRhRGF0YQ==</metadata></media>\n",
         {{1500000, "1500 kbps", 5, static_cast<int>(StreamType::Live), 1, 4, "http://h:8080/a/b/stream0", "http://h:8080/a/b/stream0",
           "http://h:8080/a/b/boot0.abst", "<none>", "AgAKb25NZXRhRGF0YQ=="}}},
        {"inline global bootstrap, recorded in any case, no bitrate",
         "<streamType>Recorded</streamType>\n<bootstrapInfo profile=\"named\">\n  AAAAAWFic3Q=\n</bootstrapInfo>\n"
         "<media url=\"s\"/>\n",
         {{-1, "0 kbps", 5, static_cast<int>(StreamType::Vod), 1, 4, "http://h:8080/a/b/s", "http://h:8080/a/b/s", "", "AAAAAWFic3Q=",
           "<none>"}}},
        {"base64 wrapped over lines is joined",
         "<bootstrapInfo profile=\"named\">AAAA\nAWFi\n  c3Q=</bootstrapInfo>\n<media url=\"s\"/>\n",
         {{-1, "0 kbps", 5, 0, 1, 4, "http://h:8080/a/b/s", "http://h:8080/a/b/s", "", "AAAAAWFic3Q=", "<none>"}}},
        {"references and metadata carry to later media",
         bootById + "<media bitrate=\"800\" url=\"v1\" bootstrapInfoId=\"b0\"><metadata>TWFu</metadata></media>\n"
                    "<media bitrate=\"400\" url=\"http://cdn/v2\"/>\n",
         {{800000, "800 kbps", 5, 0, 1, 4, "http://h:8080/a/b/v1", "http://h:8080/a/b/v1",
           "http://h:8080/a/b/boot0.abst", "<none>", "TWFu"},
          {400000, "400 kbps", 5, 0, 1, 4, "http://cdn/v2", "http://cdn/v2", "http://h:8080/a/b/boot0.abst", "<none>",
           "TWFu"}}},
        {"second-stage media take no bootstrap",
         "<bootstrapInfo profile=\"named\">AAAA</bootstrapInfo>\n<media url=\"v1\"/>\n"
         "<media bitrate=\"300\" href=\"https://x/v2.f4m\"/>\n<media href=\"v3.f4m\"/>\n",
         {{-1, "0 kbps", 5, 0, 1, 4, "http://h:8080/a/b/v1", "http://h:8080/a/b/v1", "", "AAAA", "<none>"},
          {300000, "300 kbps", 5, 0, 2, 0, "https://x/v2.f4m", "https://x/v2.f4m", "", "<none>", "<none>"},
          {-1, "0 kbps", 5, 0, 2, 0, "http://h:8080/a/b/v3.f4m", "http://h:8080/a/b/v3.f4m", "", "<none>", "<none>"}}},
        {"absolute base url", "<baseURL>http://other/x/</baseURL>\n<media url=\"s\"/>\n",
         {{-1, "0 kbps", 5, 0, 1, 4, "http://other/x/s", "http://other/x/s", "", "<none>", "<none>"}}},
        {"rooted base url", "<baseURL>/live/</baseURL>\n<media url=\"s\"/>\n",
         {{-1, "0 kbps", 5, 0, 1, 4, "http://h:8080/live/s", "http://h:8080/live/s", "", "<none>", "<none>"}}},
        {"relative base url", "<baseURL>sub</baseURL>\n<media url=\"s\"/>\n",
         {{-1, "0 kbps", 5, 0, 1, 4, "http://h:8080/a/b/sub/s", "http://h:8080/a/b/sub/s", "", "<none>", "<none>"}}},
        {"empty base url keeps the base", "<baseURL></baseURL>\n<media url=\"s\"/>\n",
         {{-1, "0 kbps", 5, 0, 1, 4, "http://h:8080/a/b/s", "http://h:8080/a/b/s", "", "<none>", "<none>"}}},
        {"drm header by id", "<drmAdditionalHeader id=\"d1\">x</drmAdditionalHeader>\n"
                             "<media url=\"s\" drmAdditionalHeaderId=\"d1\"/>\n",
         {{-1, "0 kbps", 5, 0, 1, 2, "http://h:8080/a/b/s", "http://h:8080/a/b/s", "", "<none>", "<none>"}}},
        {"later media without url ends the list", "<media url=\"s\"/>\n<media bitrate=\"5\"/>\n<media url=\"t\"/>\n",
         {{-1, "0 kbps", 5, 0, 1, 4, "http://h:8080/a/b/s", "http://h:8080/a/b/s", "", "<none>", "<none>"}}},
    };
    for (const Case &c : cases) {
        Parsed p = parse(f4m(c.body));
        EXPECT_TRUE(p.read.value_or(false)) << c.what;
        // The loop below indexes p.seen by the expected count, so a shorter list has to end the
        // test here.
        ASSERT_EQ(p.seen.size(), c.expected.size()) << c.what;
        for (size_t i = 0; i < c.expected.size(); i++) {
            const Seen &s = p.seen[i], &e = c.expected[i];
            // The fields are compared one by one because Seen has no comparison operator, and so
            // that a failure names the field as well as the row.
            EXPECT_EQ(s.bitrate, e.bitrate) << c.what << " #" << i;
            EXPECT_EQ(s.description, e.description) << c.what << " #" << i;
            EXPECT_EQ(s.mediatype, e.mediatype) << c.what << " #" << i;
            EXPECT_EQ(s.streamtype, e.streamtype) << c.what << " #" << i;
            EXPECT_EQ(s.stages, e.stages) << c.what << " #" << i;
            EXPECT_EQ(s.encryption, e.encryption) << c.what << " #" << i;
            EXPECT_EQ(s.url, e.url) << c.what << " #" << i;
            EXPECT_EQ(s.confurl, e.confurl) << c.what << " #" << i;
            EXPECT_EQ(s.bootstrapUrl, e.bootstrapUrl) << c.what << " #" << i;
            EXPECT_EQ(s.bootstrapB64, e.bootstrapB64) << c.what << " #" << i;
            EXPECT_EQ(s.metadataB64, e.metadataB64) << c.what << " #" << i;
        }
    }
}

// An empty baseURL does not fail the manifest, but it is reported on standard output with more
// text than the bare opening words.
TEST(HdsManifest, EmptyBaseUrlIsReportedWithItsOwnText)
{
    vrltest::captureStdout();
    Parsed p = parse(f4m("<baseURL></baseURL>\n<media url=\"s\"/>\n"));
    std::string out = vrltest::capturedStdout();
    EXPECT_TRUE(p.read.value_or(false));
    size_t at = out.find("Error with baseurl!");
    // Must hold before the next step: compare() throws when its start position is npos.
    ASSERT_NE(at, std::string::npos) << out;
    // The opening words are 19 characters and the newline makes 20. Equality would mean that the
    // line ends right after the exclamation mark, with no detail.
    EXPECT_NE(out.compare(at, 20, "Error with baseurl!\n"), 0) << out;
}

TEST(HdsManifest, MalformedManifestsFail)
{
    // A first media without url or href is a failure, while a later one merely ends the list, as
    // the table of MediaElementsBecomeDescriptions shows. A reference to an id that is not there
    // fails at whichever media it stands.
    const struct {
        const char *what;
        std::string body;
        size_t announced; /* descriptions handed on before the failure */
    } cases[] = {
        {"no media", "<id>x</id>\n", 0},
        {"first media without url or href", "<media bitrate=\"100\"/>\n<media url=\"s\"/>\n", 0},
        {"referenced bootstrap missing", "<media url=\"s\" bootstrapInfoId=\"nope\"/>\n", 0},
        {"referenced drm header missing",
         "<media url=\"s\"/>\n<media url=\"t\" drmAdditionalHeaderId=\"nope\"/>\n", 1},
    };
    for (const auto &c : cases) {
        Parsed p = parse(f4m(c.body));
        // The default is true here, the reverse of the success table, so a manifest without a root
        // would not pass as a failure of the reader.
        EXPECT_FALSE(p.read.value_or(true)) << c.what;
        // In the last row the first media is good and already announced when the second names a
        // missing header, hence 1.
        EXPECT_EQ(p.seen.size(), c.announced) << c.what;
    }
}

TEST(HdsManifest, UnreadableFilesHaveNoManifest)
{
    // The binary row gives its length because a leading zero byte would end a plain C string at
    // once; 9 covers the eight bytes and the literal's terminator.
    const struct {
        const char *what;
        std::string content;
    } cases[] = {
        {"not closed", "<manifest><media url=\"s\">"},
        {"cut short after the declaration", "<?xml version=\"1.0\"?>\n<manifest><media url=\"s\"/>"},
        {"mismatched tags", "<manifest><media url=\"s\"></manifest></media>"},
        {"binary", std::string("\x00\x01\xff<\x80>&&", 9)},
        {"empty", ""},
        {"other root", "<playlist><media url=\"s\"/></playlist>"},
    };
    vrltest::TempDir dir;
    for (const auto &c : cases) {
        std::string path = dir.path() + "/m.f4m";
        vrltest::write_file(path, c.content);
        F4mDocument doc;
        EXPECT_TRUE(doc.load(path.c_str())) << c.what;
        EXPECT_EQ(doc.manifest(), nullptr) << c.what;
    }
    // With no file to read, load() itself answers false. Asking for the root afterwards is still
    // allowed and gives null.
    F4mDocument missing;
    EXPECT_FALSE(missing.load((dir.path() + "/none.f4m").c_str()));
    EXPECT_EQ(missing.manifest(), nullptr);
}

// The return code and the error in the target are separate answers. A missing attribute or a
// duplicate header sets fail to 2670 and still returns 0, while an unresolved reference sets it
// and returns 1.
TEST(HdsManifest, BootstrapReferenceErrorsLandInTheTarget)
{
    const struct {
        const char *what;
        std::string body;
        int rc;
        int fail;
        const char *error;
        // The row that fails on the bootstrap expects 0 and the one that fails on the DRM header
        // expects 4, so a change in how far resolution gets before it stops shows here.
        int encryption;
        std::string bootstrapUrl; /* "<none>" when not set */
    } cases[] = {
        {"referenced bootstrap without profile attribute goes on",
         "<bootstrapInfo id=\"b\" url=\"http://o/b.abst\"/>\n<media url=\"s\" bootstrapInfoId=\"b\"/>\n", 0, 2670,
         "Missing required attribute", 4, "http://o/b.abst"},
        {"referenced bootstrap missing", "<media url=\"s\" bootstrapInfoId=\"b\"/>\n", 1, 2670, "No bootstrap present",
         0, "<none>"},
        {"referenced drm missing", "<media url=\"s\" drmAdditionalHeaderId=\"d\"/>\n", 1, 2670,
         "Referenced DRM missing", 4, "<none>"},
        {"two global drm headers",
         "<drmAdditionalHeader>a</drmAdditionalHeader><drmAdditionalHeader>b</drmAdditionalHeader>\n"
         "<media url=\"s\"/>\n",
         0, 2670, "Duplicate tags", 2, "<none>"},
        {"one global drm header", "<drmAdditionalHeader>a</drmAdditionalHeader>\n<media url=\"s\"/>\n", 0, 0, "", 2,
         "<none>"},
        {"last global bootstrap wins",
         "<bootstrapInfo profile=\"named\" url=\"one\"/><bootstrapInfo profile=\"named\" url=\"two\"/>"
         "<bootstrapInfo id=\"x\" profile=\"named\" url=\"three\"/>\n<media url=\"s\"/>\n",
         0, 0, "", 4, "http://h:8080/a/b/two"},
    };
    vrltest::TempDir dir;
    for (const auto &c : cases) {
        std::string path = dir.path() + "/m.f4m";
        vrltest::write_file(path, f4m(c.body));
        F4mDocument doc;
        ASSERT_TRUE(doc.load(path.c_str()));
        mxml_node_t *root = doc.manifest();
        ASSERT_NE(root, nullptr) << c.what;
        mxml_node_t *media = mxmlFindElement(root, root, "media", nullptr, nullptr, MXML_DESCEND);
        // Target and ref are new for each row; otherwise an error or url of the row before could
        // pass for this one's.
        auto targetOwner = std::make_unique<profile>();
        profile *target = targetOwner.get();
        HdsBootstrapRef ref;
        // The base has no trailing slash, the same form that hdsManifestBase() returns.
        EXPECT_EQ(resolveBootstrapInfo(target, root, media, &ref, "http://h:8080/a/b"), c.rc) << c.what;
        EXPECT_EQ(target->fail, c.fail) << c.what;
        EXPECT_STREQ(target->error, c.error) << c.what;
        EXPECT_EQ(encryptionValue(target->encryption), c.encryption) << c.what;
        EXPECT_EQ(ref.url ? *ref.url : "<none>", c.bootstrapUrl) << c.what;
    }
}

/* A DRM header gives the profile DRM, not the AES-128 value that HLS keys
 * give and that post-processing can decrypt. */
TEST(HdsManifest, DrmHeaderGivesDrmEncryption)
{
    const struct {
        const char *what;
        std::string body;
        Encryption encryption;
    } cases[] = {
        {"header by id", "<drmAdditionalHeader id=\"d\">x</drmAdditionalHeader>\n<media url=\"s\" drmAdditionalHeaderId=\"d\"/>\n",
         Encryption::Drm},
        {"global header", "<drmAdditionalHeader>a</drmAdditionalHeader>\n<media url=\"s\"/>\n", Encryption::Drm},
        {"no header", "<media url=\"s\"/>\n", Encryption::Other},
    };
    vrltest::TempDir dir;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        std::string path = dir.path() + "/m.f4m";
        vrltest::write_file(path, f4m(c.body));
        F4mDocument doc;
        ASSERT_TRUE(doc.load(path.c_str()));
        mxml_node_t *root = doc.manifest();
        ASSERT_NE(root, nullptr);
        profile target{};
        HdsBootstrapRef ref;
        // The return code is left unchecked because the rows differ only in the encryption they
        // give.
        resolveBootstrapInfo(&target, root, mxmlFindElement(root, root, "media", nullptr, nullptr, MXML_DESCEND), &ref,
                             "http://h:8080/a/b");
        // The enum is compared, not encryptionValue(): that number is 2 both for DRM and for
        // AES-128, so it could not tell the two apart.
        EXPECT_EQ(target.encryption, c.encryption);
    }
}

TEST(HdsManifest, BaseUrlRules)
{
    const struct {
        const char *base;
        const char *text;
        const char *expected;
    } cases[] = {
        {"http://h/a/b", "/live/", "http://h/live"},
        {"http://h/a/b", "/", "http://h"},
        {"http://h", "/x", "http://h/x"},
        {"http://h/a/b", "https://c/d/", "https://c/d"},
        {"http://h/a/b", "c/", "http://h/a/b/c"},
        {"http://h/a/b", "c//", "http://h/a/b/c/"},
        {"", "/x", "/x"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(hdsApplyBaseUrl(c.base, c.text), c.expected) << c.base << " + " << c.text;

    // The base is what stands before the last slash. A string without a slash comes back
    // unchanged.
    EXPECT_EQ(hdsManifestBase("http://h/a/b/m.f4m"), "http://h/a/b");
    EXPECT_EQ(hdsManifestBase("nohost"), "nohost");
    EXPECT_EQ(hdsMediaUrl("http://h/a", "https://x/y"), "https://x/y");
    EXPECT_EQ(hdsMediaUrl("http://h/a", "stream0"), "http://h/a/stream0");
}
