/* URL helpers and session-id normalisation. */
#include "channel.h"
#include "debug/print.h"
#include "urls.h"

#include <cstdlib>
#include <cstring>
#include <gtest/gtest.h>

using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStdout;

namespace {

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
        trimRight(buf.data());
        EXPECT_STREQ(buf.c_str(), c.out) << '"' << c.in << '"';
    }
}

class SessionIdTest : public testing::Test {
protected:
    void SetUp() override { compileSessionIdPatterns(); }
    void TearDown() override { set_report_level(2); }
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
        setString(&field, c.url);
        removeSessionId(&field);
        EXPECT_EQ(field, c.normalised) << c.url;
    }
}

TEST_F(SessionIdTest, ReportsOldAndNewUrlOrNoMatch)
{
    set_report_level(4);
    setString(&field, "http://cdn/a_w42.ts");
    CaptureStdout();
    removeSessionId(&field);
    EXPECT_EQ(GetCapturedStdout(), "Old URL: http://cdn/a_w42.ts\nNew URL: http://cdn/a.ts\n");

    const char *before = field.data();
    CaptureStdout();
    removeSessionId(&field);
    EXPECT_EQ(GetCapturedStdout(), "No match found\n");
    EXPECT_EQ(field.data(), before); /* untouched, not even copied */
}

TEST_F(SessionIdTest, CompilingReportsEachPattern)
{
    set_report_level(4);
    CaptureStdout();
    compileSessionIdPatterns();
    EXPECT_EQ(GetCapturedStdout(),
              "Compiling regular expressions for session id matching:\n"
              " '\\?wowzasessionid=[0-9]+': OK\n"
              " 'WowzaSessions\\([0-9]+\\)': OK\n"
              " '_w[0-9]+': OK\n"
              " '&id=[0-9a-zA-z%+]+': OK\n");
}

TEST_F(SessionIdTest, EmptyFieldStaysEmpty)
{
    removeSessionId(&field);
    EXPECT_EQ(field, "");
}

} // namespace
