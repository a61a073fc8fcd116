/* URL rules and session-id normalisation. Where a rule gives another URL
 * than libcurl's URL API, the tables show libcurl's answer beside it and
 * say how they differ: those are the reasons the rules stay our own. */
#include "capture.h"
#include "channel.h"
#include "debug/print.h"
#include "urls.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <curl/curl.h>
#include <gtest/gtest.h>
#include <memory>
#include <optional>

using namespace livemon;

using vrltest::captureStdout;
using vrltest::capturedStdout;

namespace {

// Deleter for CurlUrl. It frees the handle on the early "refused" returns as well.
struct CurlUrlCleanup {
    void operator()(CURLU *u) const { curl_url_cleanup(u); }
};
using CurlUrl = std::unique_ptr<CURLU, CurlUrlCleanup>;

// Returns one part of a parsed URL as text. A part that the URL lacks gives "", the same as any
// other failure, so callers cannot tell the two apart. libcurl allocates the text, so it is copied
// and then released with curl_free.
std::string curlPart(CURLU *u, CURLUPart part, unsigned flags = 0)
{
    char *text = nullptr;
    if (curl_url_get(u, part, &text, flags) != CURLUE_OK)
        return "";
    std::string out = text;
    curl_free(text);
    return out;
}

/* libcurl's resolution of reference against base (RFC 3986), or
 * "refused" when it takes either as malformed. */
std::string curlResolve(const char *base, const char *reference)
{
    CurlUrl u(curl_url());
    // The order matters: the handle must hold the base first, because setting a relative URL on a
    // handle that already has one resolves it against that one.
    if (curl_url_set(u.get(), CURLUPART_URL, base, 0) != CURLUE_OK ||
        curl_url_set(u.get(), CURLUPART_URL, reference, 0) != CURLUE_OK)
        return "refused";
    return curlPart(u.get(), CURLUPART_URL);
}

/* libcurl's reading of a URL: scheme, host, port, path; all "refused"
 * when it takes the URL as malformed. */
struct CurlSplit {
    std::string scheme, host, port, path;
};
// The scheme, host, port and path come from one parse, so a malformed URL gives "refused" in the
// four fields rather than a mix.
CurlSplit curlSplit(const char *url)
{
    CurlUrl u(curl_url());
    // The flag lets schemes through that this libcurl build cannot transfer, so the result depends
    // on the URL's form and not on build options.
    if (curl_url_set(u.get(), CURLUPART_URL, url, CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK)
        return {"refused", "refused", "refused", "refused"};
    // Without CURLU_DEFAULT_PORT a URL that names no port would give "" here; with it, http gives
    // "80", which can be compared with splitUrl.
    return {curlPart(u.get(), CURLUPART_SCHEME), curlPart(u.get(), CURLUPART_HOST),
            curlPart(u.get(), CURLUPART_PORT, CURLU_DEFAULT_PORT), curlPart(u.get(), CURLUPART_PATH)};
}

/* Every cut on the same URLs: which part of a manifest URL each format
 * keeps as its base. */
TEST(UrlCutTest, EachCutOnTheSameUrls)
{
    struct Case {
        const char *url;
        const char *baseDir;        /* HLS, Smooth */
        const char *dirWithSlash;   /* DASH */
        const char *manifestBase;   /* HDS */
        const char *schemeAndHost;  /* Smooth, DASH, HDS root references */
        const char *beforeThird;    /* HLS root references */
        const char *scheme;         /* transfer error texts */
    } cases[] = {
        {"http://h:8080/live/index.m3u8", "http://h:8080/live", "http://h:8080/live/", "http://h:8080/live",
         "http://h:8080", "http://h:8080", "http"},
        /* Only the HLS and Smooth base drops query and fragment first. */
        {"http://h/a/m?t=x/y#f", "http://h/a", "http://h/a/m?t=x/", "http://h/a/m?t=x", "http://h", "http://h",
         "http"},
        {"http://h/a?next=http://x/y", "http://h", "http://h/a?next=http://x/", "http://h/a?next=http://x",
         "http://h", "http://h", "http"},
        /* No path: the directory cuts go into "//". */
        {"http://h", "http:/", "http://", "http:/", "http://h", "http://h", "http"},
        {"file:///etc/x", "file:///etc", "file:///etc/", "file:///etc", "file://", "file://", "file"},
        /* Without "://" the two scheme-and-host cuts part. */
        {"h/a/b", "h/a", "h/a/", "h/a", "h", "h/a/b", "h/a/b"},
        {"//cdn/a/b", "//cdn/a", "//cdn/a/", "//cdn/a", "", "//cdn", "//cdn/a/b"},
        {"nohost", "nohost", "", "nohost", "nohost", "nohost", "nohost"},
        {"", "", "", "", "", "", ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.url);
        EXPECT_EQ(urlBaseDir(c.url), c.baseDir);
        EXPECT_EQ(urlDirWithSlash(c.url), c.dirWithSlash);
        EXPECT_EQ(hdsManifestBase(c.url), c.manifestBase);
        // Without "://" this cut stops at the first "/", so "h/a/b" gives "h" and "//cdn/a/b"
        // gives "". urlBeforeThirdSlash just counts slashes: "h/a/b" has two and stays whole,
        // "//cdn/a/b" is cut to "//cdn".
        EXPECT_EQ(urlSchemeAndHost(c.url), c.schemeAndHost);
        EXPECT_EQ(urlBeforeThirdSlash(c.url), c.beforeThird);
        EXPECT_EQ(urlScheme(c.url), c.scheme);
    }
    // The three directory cuts take a null URL as an empty one. The other three are exercised with
    // text only.
    EXPECT_EQ(urlBaseDir(nullptr), "");
    EXPECT_EQ(urlDirWithSlash(nullptr), "");
    EXPECT_EQ(hdsManifestBase(nullptr), "");
}

/* One reference under one manifest URL, made absolute by each format's rule
 * the way its parser chains the cuts, beside libcurl's RFC 3986 answer. */
TEST(ResolveRulesTest, EachFormatBesideLibcurl)
{
    struct Case {
        const char *manifest;
        const char *ref;
        const char *hls;        /* resolveUrl(urlBaseDir(manifest), ref) */
        const char *smooth;     /* smoothUrlTemplate(urlBaseDir(manifest), ref) */
        const char *dash;       /* dashBaseUrl(ref, manifest) */
        const char *hdsMedia;   /* hdsMediaUrl(hdsManifestBase(manifest), ref) */
        const char *hdsBaseUrl; /* hdsApplyBaseUrl(hdsManifestBase(manifest), ref) */
        const char *libcurl;
        const char *differs; /* from libcurl, when a rule does */
    } cases[] = {
        {"http://h/live/index.m3u8", "1.ts", "http://h/live/1.ts", "http://h/live/1.ts", "http://h/live/1.ts",
         "http://h/live/1.ts", "http://h/live/1.ts", "http://h/live/1.ts", "none: a plain relative reference"},
        {"http://h/live/index.m3u8", "/v/1.ts", "http://h/v/1.ts", "http://h/v/1.ts", "http://h/v/1.ts",
         "http://h/live//v/1.ts", "http://h/v/1.ts", "http://h/v/1.ts",
         "HDS media: a root reference is joined to the directory"},
        {"http://h/live/index.m3u8", "../v/./1.ts", "http://h/live/../v/./1.ts", "http://h/live/../v/./1.ts",
         "http://h/live/../v/./1.ts", "http://h/live/../v/./1.ts", "http://h/live/../v/./1.ts", "http://h/v/1.ts",
         "dot segments are kept"},
        {"http://h/live/index.m3u8", "//cdn/a.ts", "http://h//cdn/a.ts", "http://h//cdn/a.ts", "http://h//cdn/a.ts",
         "http://h/live///cdn/a.ts", "http://h//cdn/a.ts", "http://cdn/a.ts",
         "a network-path reference is joined as a path"},
        {"http://h/live/index.m3u8", "?t=1", "http://h/live/?t=1", "http://h/live/?t=1", "http://h/live/?t=1",
         "http://h/live/?t=1", "http://h/live/?t=1", "http://h/live/index.m3u8?t=1",
         "a query-only reference replaces the file name"},
        {"http://h/live/index.m3u8", "", "http://h/live/", "http://h/live/", "http://h/live/", "http://h/live/",
         "http://h/live", "http://h/live/", "HDS baseURL: the trailing \"/\" goes"},
        {"http://h/live/index.m3u8", "seg 1.ts", "http://h/live/seg 1.ts", "http://h/live/seg 1.ts",
         "http://h/live/seg 1.ts", "http://h/live/seg 1.ts", "http://h/live/seg 1.ts", "http://h/live/seg%201.ts",
         "a space stays unencoded"},
        {"http://h/live/index.m3u8", "HTTP://cdn/a.ts", "HTTP://cdn/a.ts", "http://h/live/HTTP://cdn/a.ts",
         "HTTP://cdn/a.ts", "http://h/live/HTTP://cdn/a.ts", "HTTP://cdn/a.ts", "http://cdn/a.ts",
         "the scheme keeps its case; Smooth and HDS media test it case-sensitively"},
        {"http://h/live/index.m3u8", "https://cdn/a/", "https://cdn/a/", "https://cdn/a/", "https://cdn/a/",
         "https://cdn/a/", "https://cdn/a", "https://cdn/a/", "HDS baseURL: the trailing \"/\" goes"},
        {"http://h/live/index.m3u8", "http_v/1.ts", "http://h/live/http_v/1.ts", "http://h/live/http_v/1.ts",
         "http://h/live/http_v/1.ts", "http_v/1.ts", "http://h/live/http_v/1.ts", "http://h/live/http_v/1.ts",
         "HDS media: whatever begins with \"http\" counts as absolute"},
        {"http://h/live/index.m3u8", "a.ts?u=http://x/y", "a.ts?u=http://x/y", "http://h/live/a.ts?u=http://x/y",
         "a.ts?u=http://x/y", "http://h/live/a.ts?u=http://x/y", "a.ts?u=http://x/y",
         "http://h/live/a.ts?u=http://x/y", "HLS, DASH, HDS baseURL: \"://\" anywhere counts as absolute"},
        {"http://h/live/index.m3u8?t=a/b", "1.ts", "http://h/live/1.ts", "http://h/live/1.ts",
         "http://h/live/index.m3u8?t=a/1.ts", "http://h/live/index.m3u8?t=a/1.ts",
         "http://h/live/index.m3u8?t=a/1.ts", "http://h/live/1.ts",
         "DASH and HDS cut a query holding \"/\" as if it were path"},
        {"http://h", "x.ts", "http://x.ts", "http://x.ts", "http://x.ts", "http://x.ts", "http://x.ts",
         "http://h/x.ts", "a manifest URL without path loses its host"},
        {"http://h", "/x.ts", "http://x.ts", "http:/x.ts", "http://h/x.ts", "http:///x.ts", "http:/x.ts",
         "http://h/x.ts", "a manifest URL without path loses its host"},
    };
    for (const Case &c : cases) {
        // The differs text is not checked; it goes into the trace so that a failure names the rule
        // concerned.
        SCOPED_TRACE(std::string(c.manifest) + " + \"" + c.ref + "\" (" + c.differs + ")");
        std::string hlsBase = urlBaseDir(c.manifest);
        std::string hdsBase = hdsManifestBase(c.manifest);
        EXPECT_EQ(resolveUrl(hlsBase.c_str(), c.ref), c.hls);
        EXPECT_EQ(smoothUrlTemplate(hlsBase, c.ref), c.smooth);
        // DASH takes the reference first and the uncut manifest URL second, since it makes its own
        // cut. Both are strings, so swapped arguments would still compile.
        EXPECT_EQ(dashBaseUrl(c.ref, c.manifest), c.dash);
        // hdsMediaUrl and hdsApplyBaseUrl start from the same base but treat a root reference
        // differently: "/v/1.ts" is appended to the directory by the first and put after the host
        // by the second.
        EXPECT_EQ(hdsMediaUrl(hdsBase, c.ref), c.hdsMedia);
        EXPECT_EQ(hdsApplyBaseUrl(hdsBase, c.ref), c.hdsBaseUrl);
        EXPECT_EQ(curlResolve(c.manifest, c.ref), c.libcurl);
    }
}

// A null reference gives the manifest's directory, which is "" when the manifest has no "/". With
// a null manifest there is nothing to join, and the reference comes back as it is, a leading "/"
// included.
TEST(ResolveRulesTest, DashWithoutBaseTextTakesTheManifestDirectory)
{
    EXPECT_EQ(dashBaseUrl(nullptr, "http://h/a/m.mpd"), "http://h/a/");
    EXPECT_EQ(dashBaseUrl(nullptr, "m.mpd"), "");
    EXPECT_EQ(dashBaseUrl("/x/", nullptr), "/x/");
    EXPECT_EQ(dashBaseUrl("seg/", nullptr), "seg/");
}

/* Only HLS and an absolute HDS baseURL are held to URL_MAX_LEN here; the
 * other results are cut where setString stores them. A template's address
 * is made absolute; a SegmentURL's media is appended whatever it holds. */
TEST(ResolveRulesTest, DashTemplateAndListSegmentsAgainstTheBase)
{
    struct Case {
        const char *base;
        const char *reference;
        const char *url;  /* dashSegmentUrl */
        const char *list; /* dashListSegmentUrl */
    } cases[] = {
        {"http://h/live/", "chunk-1.m4s", "http://h/live/chunk-1.m4s", "http://h/live/chunk-1.m4s"},
        /* dot segments stay */
        {"http://h/live/", "v/../chunk-1.m4s", "http://h/live/v/../chunk-1.m4s", "http://h/live/v/../chunk-1.m4s"},
        {"http://h:8080/live/", "/abs/1.m4s", "http://h:8080/abs/1.m4s", "http://h:8080/live//abs/1.m4s"},
        {"http://h/live/", "https://cdn/x/1.m4s", "https://cdn/x/1.m4s", "http://h/live/https://cdn/x/1.m4s"},
        {"http://h/live/one.mp4", "", "http://h/live/one.mp4", "http://h/live/one.mp4"},
        /* a base without a slash after the host: the whole base is the host */
        {"http://h", "/a.m4s", "http://h/a.m4s", "http://h/a.m4s"},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(dashSegmentUrl(c.base, c.reference), c.url) << c.base << " + " << c.reference;
        EXPECT_EQ(dashListSegmentUrl(c.base, c.reference), c.list) << c.base << " + " << c.reference;
    }
    // A null media counts as an empty one: the base itself is the address.
    EXPECT_EQ(dashListSegmentUrl("http://h/live/one.mp4", nullptr), "http://h/live/one.mp4");
}

/* HDS fragment addresses: the suffix goes after whatever the media URL
 * ends with, a query included. */
TEST(FillRulesTest, HdsFragmentSuffix)
{
    // The suffix is "Seg", the segment, "-Frag" and the fragment, with no separator before it. The
    // UINT32_MAX row catches signed formatting, which would print -1.
    struct Case {
        const char *media;
        uint32_t segment, fragment;
        const char *url;
    } cases[] = {
        {"http://h/live/s", 1, 3, "http://h/live/sSeg1-Frag3"},
        {"http://h/live/s?t=1", 2, 40, "http://h/live/s?t=1Seg2-Frag40"},
        {"", 0, 0, "Seg0-Frag0"},
        {"http://h/s", UINT32_MAX, UINT32_MAX, "http://h/sSeg4294967295-Frag4294967295"},
    };
    for (const Case &c : cases)
        EXPECT_EQ(hdsFragmentUrl(c.media, c.segment, c.fragment), c.url) << c.media;
}

/* Smooth chunk templates: only the exact placeholders are filled in, each
 * every time it occurs; {CustomAttributes} anywhere gives no address. */
TEST(FillRulesTest, SmoothChunkTemplate)
{
    // Placeholders match by exact case and with their closing brace, so "{Bitrate}", "{start}" and
    // "{bitrate" stay as text. The start time is 64 bits wide: 123456789012 does not fit in 32,
    // and negative values keep their sign.
    struct Case {
        const char *tpl;
        int bitrate;
        int64_t start;
        const char *url; /* nullptr: none */
    } cases[] = {
        {"http://h/Q({bitrate})/F(video={start time})", 800000, 123456789012LL, "http://h/Q(800000)/F(video=123456789012)"},
        {"http://h/{bitrate}{bitrate}/{start time}{start time}", 1, 0, "http://h/11/00"},
        {"http://h/{Bitrate}/{start}/{bitrate", 5, 7, "http://h/{Bitrate}/{start}/{bitrate"},
        {"http://h/F({start time})", 0, INT64_MAX, "http://h/F(9223372036854775807)"},
        {"http://h/F({start time})", -1, -20, "http://h/F(-20)"},
        {"http://h/{bitrate}/{CustomAttributes}", 1, 1, nullptr},
        {"{CustomAttributes}{bitrate}", 1, 1, nullptr},
        {"", 1, 1, ""},
    };
    for (const Case &c : cases) {
        std::optional<std::string> url = smoothChunkFromTemplate(c.tpl, c.bitrate, c.start);
        // An assertion, because the next step dereferences url. It also tells "no address" apart
        // from the empty address that an empty template gives.
        ASSERT_EQ(url.has_value(), c.url != nullptr) << c.tpl;
        if (c.url) {
            EXPECT_EQ(*url, c.url) << c.tpl;
        }
    }
}

TEST(ResolveRulesTest, LengthLimits)
{
    std::string longRef = "http://x/" + std::string(2000, 'r');
    EXPECT_EQ(hdsApplyBaseUrl("http://h", longRef.c_str()).size(), URL_MAX_LEN);
    std::string longBase = "http://h/" + std::string(2000, 'b');
    // The two extra characters are the joining "/" and the "c": a relative result comes back at
    // 2011 characters, uncut. Callers that need the limit have to get it where they store the
    // result.
    EXPECT_EQ(hdsApplyBaseUrl(longBase, "c").size(), longBase.size() + 2);
    EXPECT_EQ(smoothUrlTemplate(longBase, "c").size(), longBase.size() + 2);
    EXPECT_EQ(hdsMediaUrl(longBase, "c").size(), longBase.size() + 2);
    // DASH returns an absolute reference unshortened, unlike the HDS baseURL above.
    EXPECT_EQ(dashBaseUrl(longRef.c_str(), "http://h/m.mpd"), longRef);
}

TEST(SplitUrlTest, HttpAndHttpsForms)
{
    // The port is text and falls back to "80" or "443" by scheme; a missing path becomes "/". The
    // file is what follows the last "/" of the path, query included, and is empty when the path
    // ends in "/". A rejected URL leaves the four texts empty.
    struct Case {
        const char *url;
        bool valid;
        const char *host, *port, *path, *file;
    } cases[] = {
        {"http://h:8080/a/b.m3u8", true, "h", "8080", "/a/b.m3u8", "b.m3u8"},
        {"http://h:8080", true, "h", "8080", "/", ""},
        {"http://h/a/b.ts?x=1", true, "h", "80", "/a/b.ts?x=1", "b.ts?x=1"},
        {"http://h", true, "h", "80", "/", ""},
        {"https://h:8443/x/y.mpd", true, "h", "8443", "/x/y.mpd", "y.mpd"},
        {"https://cdn.example/z.ism/Manifest", true, "cdn.example", "443", "/z.ism/Manifest", "Manifest"},
        {"https://h/dir/", true, "h", "443", "/dir/", ""},
        {"rtmp://h/live/s", false, "", "", "", ""},
        {"", false, "", "", "", ""},
    };
    for (const Case &c : cases) {
        // Capturing has to begin before splitUrl, since the message for a rejected URL is printed
        // during the call.
        captureStdout();
        UrlParts p = splitUrl(c.url);
        std::string out = capturedStdout();
        EXPECT_EQ(p.valid, c.valid) << c.url;
        EXPECT_EQ(p.host, c.host) << c.url;
        EXPECT_EQ(p.port, c.port) << c.url;
        EXPECT_EQ(p.path, c.path) << c.url;
        EXPECT_EQ(p.file, c.file) << c.url;
        // A valid URL must print nothing; a rejected one prints exactly one line with the URL as
        // given.
        EXPECT_EQ(out, c.valid ? "" : "Invalid URL: " + std::string(c.url) + "\n") << c.url;
    }
}

/* The file name of the error texts comes from the scanf forms, which read
 * some URLs otherwise than libcurl does (its path shown for comparison). */
TEST(SplitUrlTest, FormsBesideLibcurl)
{
    // The host ends at the first ":" and the port runs on to the next "/". So "u:pw@h" splits into
    // "u" and "pw@h", and "[::1]:8080" into "[" and ":1]:8080". The file name is taken after the
    // last "/" of the whole path text, so "/a/b.ts?x=/y" gives "y".
    struct Case {
        const char *url;
        bool valid;
        const char *host, *port, *path, *file;
        const char *curlHost, *curlPort, *curlPath;
        const char *differs;
    } cases[] = {
        {"http://h/a/b.ts?x=/y", true, "h", "80", "/a/b.ts?x=/y", "y", "h", "80", "/a/b.ts",
         "query and fragment belong to the path; a \"/\" in them moves the file name"},
        {"http://h/a/b.ts#p/2", true, "h", "80", "/a/b.ts#p/2", "2", "h", "80", "/a/b.ts",
         "query and fragment belong to the path; a \"/\" in them moves the file name"},
        {"HTTP://h/a.ts", false, "", "", "", "", "h", "80", "/a.ts", "the scheme is matched case-sensitively"},
        {"http://u:pw@h/a.ts", true, "u", "pw@h", "/a.ts", "a.ts", "h", "80", "/a.ts",
         "user information is read as host and port"},
        {"http://[::1]:8080/a.ts", true, "[", ":1]:8080", "/a.ts", "a.ts", "[::1]", "8080", "/a.ts",
         "an IPv6 address is cut at its first \":\""},
        {"http://h:port/a.ts", true, "h", "port", "/a.ts", "a.ts", "refused", "refused", "refused",
         "the port is not checked"},
        {"http://h/a b.ts", true, "h", "80", "/a", "a", "refused", "refused", "refused",
         "the path ends at white space"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.url) + " (" + c.differs + ")");
        captureStdout();
        UrlParts p = splitUrl(c.url);
        capturedStdout();
        EXPECT_EQ(p.valid, c.valid);
        EXPECT_EQ(p.host, c.host);
        EXPECT_EQ(p.port, c.port);
        EXPECT_EQ(p.path, c.path);
        EXPECT_EQ(p.file, c.file);
        CurlSplit curl = curlSplit(c.url);
        EXPECT_EQ(curl.host, c.curlHost);
        EXPECT_EQ(curl.port, c.curlPort);
        EXPECT_EQ(curl.path, c.curlPath);
    }
}

/* The scheme named when a transfer is refused: the text before "://" as
 * written, where libcurl lower-cases it and wants one. */
TEST(UrlSchemeTest, TextBeforeSeparatorBesideLibcurl)
{
    // Text without "://" is returned whole, so "nonsense" is its own scheme, and no character
    // check is made, so "a b" passes. libcurl refuses both.
    struct Case {
        const char *url;
        const char *scheme;
        const char *libcurl;
    } cases[] = {
        {"file:///etc/x", "file", "file"},
        {"gopher://h/x", "gopher", "gopher"},
        {"FILE:///etc/x", "FILE", "file"},
        {"nonsense", "nonsense", "refused"},
        {"a b://h/", "a b", "refused"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.url);
        EXPECT_EQ(urlScheme(c.url), c.scheme);
        EXPECT_EQ(curlSplit(c.url).scheme, c.libcurl);
    }
}

// The order of the cuts matters. Cutting "index.m3u8?next=/other/path" at its last "/" first would
// leave "/other" behind in the base. A trailing "/" counts as an empty last segment, so "/a/b/"
// loses just the slash, and text without a "/" stays whole.
TEST(UrlBaseDirTest, CutsQueryThenFragmentThenLastSegment)
{
    struct Case {
        const char *url;
        const char *base;
    } cases[] = {
        {"http://h/live/index.m3u8?token=1#a", "http://h/live"},
        {"http://h/live/index.m3u8?next=/other/path", "http://h/live"},
        {"http://h/live/index.m3u8#part/2", "http://h/live"},
        {"http://h:8080/a/b/", "http://h:8080/a/b"},
        {"index.m3u8", "index.m3u8"},
        {"", ""},
    };
    for (const Case &c : cases)
        EXPECT_EQ(urlBaseDir(c.url), c.base) << c.url;
}

TEST(UrlBaseDirTest, LongUrlIsCutToCapacity)
{
    std::string url = "http://h/" + std::string(2000, 'a') + "/x.m3u8";
    std::string base = urlBaseDir(url.c_str());
    EXPECT_EQ(base.size(), URL_MAX_LEN);
    EXPECT_EQ(base.substr(0, 10), "http://h/a");
}

TEST(ResolveUrlTest, AbsoluteRootRelativeAndRelativeReferences)
{
    struct Case {
        const char *base;
        const char *ref;
        const char *result;
    } cases[] = {
        {"http://h:8080/live/x", "/v/1.m3u8", "http://h:8080/v/1.m3u8"},
        {"http://h:8080/live/x", "1.m3u8", "http://h:8080/live/x/1.m3u8"},
        {"http://h:8080/live/x", "https://cdn/a.ts", "https://cdn/a.ts"},
        {"http://h:8080/live/x", "sub/2.ts?t=1", "http://h:8080/live/x/sub/2.ts?t=1"},
        /* No third "/": the base is scheme and host already. */
        {"http://h", "/seg.ts", "http://h/seg.ts"},
        {"https://h/a", "/b", "https://h/b"},
    };
    for (const Case &c : cases)
        EXPECT_EQ(resolveUrl(c.base, c.ref), c.result) << c.base << " + " << c.ref;
}

// The joined and the absolute reference are both held to the limit.
TEST(ResolveUrlTest, ResultIsCutToCapacity)
{
    std::string ref(3000, 'r');
    EXPECT_EQ(resolveUrl("http://h/a", ref.c_str()).size(), URL_MAX_LEN);
    EXPECT_EQ(resolveUrl("http://h/a", ("http://x/" + ref).c_str()).size(), URL_MAX_LEN);
}

TEST(TrimRightTest, RemovesTrailingWhiteSpaceOnly)
{
    struct Case {
        const char *in;
        const char *out;
    } cases[] = {
        {"#EXTM3U\r\n", "#EXTM3U"},
        {"seg 1.ts \t \n", "seg 1.ts"},
        {"  lead", "  lead"},
        {" \r\n\t", ""},
        {"", ""},
    };
    for (const Case &c : cases) {
        std::string buf = c.in;
        // trimRight works in place on the characters, so it needs a writable copy. The std::string
        // does not learn of its new length, which is why the check compares up to the terminator
        // instead of comparing buf itself.
        trimRight(buf.data());
        EXPECT_STREQ(buf.c_str(), c.out) << '"' << c.in << '"';
    }
}

// Compiles the patterns anew for each test; field starts out empty.
class SessionIdTest : public testing::Test {
protected:
    void SetUp() override { compileSessionIdPatterns(ids); }
    // The report level outlives a test, and some tests here raise it to 4, so it is put back for
    // those that follow.
    void TearDown() override { set_report_level(2); }
    SessionIdPatterns ids;
    std::string field;
};

TEST_F(SessionIdTest, FirstMatchingPatternRemovesItsFirstMatch)
{
    struct Case {
        const char *url;
        const char *normalised;
    } cases[] = {
        {"http://cdn/x/chunklist_w12345.m3u8", "http://cdn/x/chunklist.m3u8"},
        {"http://cdn/x/a.m3u8?wowzasessionid=77", "http://cdn/x/a.m3u8"},
        {"http://cdn/WowzaSessions(991)/a.m3u8", "http://cdn//a.m3u8"},
        {"http://cdn/a.m3u8?x=1&id=Ab9%2B+", "http://cdn/a.m3u8?x=1"},
        /* Two "_w" numbers: only the first goes. */
        {"http://cdn/media_w11_w22.m3u8", "http://cdn/media_w22.m3u8"},
        /* The query id is tried before the chunk-list suffix. */
        {"http://cdn/chunk_w5.m3u8?wowzasessionid=9", "http://cdn/chunk_w5.m3u8"},
        {"http://cdn/plain/a.m3u8", "http://cdn/plain/a.m3u8"},
        {"http://cdn/_wx.m3u8", "http://cdn/_wx.m3u8"},
    };
    for (const Case &c : cases) {
        // field is reused, so each case has to load its URL before the removal edits it in place.
        setString(&field, c.url);
        removeSessionId(ids, &field);
        EXPECT_EQ(field, c.normalised) << c.url;
    }
}

TEST_F(SessionIdTest, ReportsOldAndNewUrlOrNoMatch)
{
    // The messages are expected at this level; raising it comes before the calls whose output is
    // captured.
    set_report_level(4);
    setString(&field, "http://cdn/a_w42.ts");
    captureStdout();
    removeSessionId(ids, &field);
    EXPECT_EQ(capturedStdout(), "Old URL: http://cdn/a_w42.ts\nNew URL: http://cdn/a.ts\n");

    // The first call already removed "_w42", so this second call on its result takes the no-match
    // path.
    const char *before = field.data();
    captureStdout();
    removeSessionId(ids, &field);
    EXPECT_EQ(capturedStdout(), "No match found\n");
    EXPECT_EQ(field.data(), before); /* untouched, not even copied */
}

TEST_F(SessionIdTest, CompilingReportsEachPattern)
{
    set_report_level(4);
    captureStdout();
    // Compiles a second time, because SetUp did so before the level was raised and the capture
    // began. The expected text also fixes the order in which the patterns are tried, which
    // removeSessionId's results depend on.
    compileSessionIdPatterns(ids);
    EXPECT_EQ(capturedStdout(),
              "Compiling regular expressions for session id matching:\n"
              " '\\?wowzasessionid=[0-9]+': OK\n"
              " 'WowzaSessions\\([0-9]+\\)': OK\n"
              " '_w[0-9]+': OK\n"
              " '&id=[0-9a-zA-z%+]+': OK\n");
}

// field has not been assigned here, so this covers a channel text that was never set.
TEST_F(SessionIdTest, EmptyFieldStaysEmpty)
{
    removeSessionId(ids, &field);
    EXPECT_EQ(field, "");
}

} // namespace
