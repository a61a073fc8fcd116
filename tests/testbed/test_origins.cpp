/* The test origins that the transfer and end-to-end tests stand on. */
#include "nginx.h"
#include "origin.h"
#include "testenv.h"

#include <gtest/gtest.h>

namespace {

using vrltest::http_request;

TEST(NginxTest, ServesFilesOfItsRootAndStopsWithItsOwner)
{
    vrltest::TempDir root;
    vrltest::write_file(root.path() + "/live/index.m3u8", "#EXTM3U\n");
    int port;
    {
        vrltest::Nginx nginx(root.path());
        port = nginx.port();
        std::string body;
        EXPECT_EQ(http_request(port, "GET", "/live/index.m3u8", "", &body), 200);
        EXPECT_EQ(body, "#EXTM3U\n");
        EXPECT_EQ(http_request(port, "GET", "/live/missing.ts", "", &body), 404);
        EXPECT_EQ(nginx.url("/a"), "http://127.0.0.1:" + std::to_string(port) + "/a");
    }
    EXPECT_FALSE(vrltest::port_answers(port));
}

TEST(NginxTest, TwoInstancesRunSideBySideWithTlsAndRtmp)
{
    vrltest::TempDir root;
    vrltest::NginxOptions options;
    options.tls = true;
    options.rtmp = true;
    vrltest::Nginx a(root.path(), options);
    vrltest::Nginx b(root.path(), options);
    EXPECT_NE(a.port(), b.port());
    for (vrltest::Nginx *n : {&a, &b}) {
        EXPECT_TRUE(vrltest::port_answers(n->tls_port()));
        EXPECT_TRUE(vrltest::port_answers(n->rtmp_port()));
        EXPECT_EQ(n->rtmp_url("/live/s").rfind("rtmp://127.0.0.1:", 0), 0u);
    }
}

TEST(ScriptedOriginTest, AnswersAsRoutedAndCountsRequests)
{
    vrltest::ScriptedOrigin origin;
    origin.route("/seq", R"({"sequence": [{"status": 304}, {"status": 200, "body": "fresh"}]})");
    origin.route("/big", R"({"size": 70000, "length": "chunked"})");
    origin.route("/gone", R"({"status": 410, "body": "gone"})");

    struct Case {
        const char *target;
        int status;
        const char *body; /* nullptr: not checked */
    } cases[] = {
        {"/seq", 304, ""},
        {"/seq?x=1", 200, "fresh"},
        {"/seq", 200, "fresh"},
        {"/gone", 410, "gone"},
        {"/unrouted", 404, nullptr},
    };
    for (const Case &c : cases) {
        std::string body;
        EXPECT_EQ(http_request(origin.port(), "GET", c.target, "", &body), c.status) << c.target;
        if (c.body) {
            EXPECT_EQ(body, c.body) << c.target;
        }
    }
    std::string big;
    EXPECT_EQ(http_request(origin.port(), "GET", "/big", "", &big), 200);
    /* HTTP/1.0 client: the origin must not send chunk framing to it. */
    EXPECT_EQ(big.size(), 70000u);
    EXPECT_EQ(big.substr(0, 12), "012345678901");

    EXPECT_EQ(origin.count("/seq"), 3);
    EXPECT_EQ(origin.count("/unrouted"), 1);
    EXPECT_EQ(origin.count("/never"), 0);
    origin.reset();
    EXPECT_EQ(origin.count("/seq"), 0);
    EXPECT_EQ(http_request(origin.port(), "GET", "/gone", "", nullptr), 404);
}

TEST(ScriptedOriginTest, RemembersRequestHeaders)
{
    vrltest::ScriptedOrigin origin;
    origin.route("/h", R"({"body": "x"})");
    EXPECT_EQ(origin.last_header("/h", "Host"), "");
    EXPECT_EQ(http_request(origin.port(), "GET", "/h", "", nullptr), 200);
    EXPECT_EQ(origin.last_header("/h", "host"), "127.0.0.1");
    EXPECT_NE(origin.requests("/h").find("\"target\": \"/h\""), std::string::npos);
}

/* A files route: a missing file is a clean 404 (no answer already begun),
 * and `missing` makes matching names answer 404. */
TEST(ScriptedOriginTest, FilesRouteAnswersMissingFilesWith404)
{
    vrltest::TempDir dir;
    vrltest::write_file(dir.path() + "/chunk-stream0-00001.m4s", "v");
    vrltest::write_file(dir.path() + "/chunk-stream1-00001.m4s", "a");
    vrltest::ScriptedOrigin origin;
    auto files = [&](const std::string &missing) {
        origin.route("/c/*", R"({"files": ")" + dir.path() + R"(", "missing": ")" + missing + "\"}");
    };
    struct Case {
        const char *missing;
        const char *target;
        int status;
    } cases[] = {
        {"", "/c/chunk-stream0-00001.m4s", 200},
        {"", "/c/chunk-stream0-00002.m4s", 404},
        {"chunk-stream0-", "/c/chunk-stream0-00001.m4s", 404},
        {"chunk-stream0-", "/c/chunk-stream1-00001.m4s", 200},
    };
    for (const Case &c : cases) {
        files(c.missing);
        std::string body;
        EXPECT_EQ(http_request(origin.port(), "GET", c.target, "", &body), c.status) << c.missing << " " << c.target;
        if (c.status == 404) {
            EXPECT_EQ(body, "not found") << c.target;
        }
    }
}

/* A relayed live MPD: each fault changes what it names, once or while on. */
TEST(ScriptedOriginTest, RelaysAnMpdWithFaults)
{
    vrltest::TempDir dir;
    const std::string mpd = dir.path() + "/manifest.mpd";
    vrltest::write_file(mpd, "<MPD type=\"dynamic\" availabilityStartTime=\"2026-12-16T10:00:00.250Z\" "
                             "publishTime=\"2026-12-16T10:05:00Z\"><Period><AdaptationSet><Representation id=\"0\">"
                             "<SegmentTemplate><SegmentTimeline><S t=\"100\" d=\"10\" r=\"2\" /></SegmentTimeline>"
                             "</SegmentTemplate></Representation></AdaptationSet></Period></MPD>");
    vrltest::ScriptedOrigin origin;
    auto get = [&](const std::string &fault) {
        origin.route("/live.mpd", R"({"relay": ")" + mpd + R"(", "fault": ")" + fault + "\"}");
        std::string body;
        EXPECT_EQ(http_request(origin.port(), "GET", "/live.mpd", "", &body), 200);
        return body;
    };
    auto has = [](const std::string &body, const std::string &text) { return body.find(text) != std::string::npos; };
    const std::string timeline = R"(<S t="100" d="10" /><S t="110" d="10" /><S t="120" d="10" />)";
    EXPECT_TRUE(has(get("none"), timeline)) << "one S per segment";
    EXPECT_TRUE(has(get("gap"), R"(<S t="110" d="10" /><S t="130" d="10" />)"));
    EXPECT_TRUE(has(get("none"), timeline));
    EXPECT_TRUE(has(get("ast"), "availabilityStartTime=\"2026-12-16T09:59:50.250Z\""));
    EXPECT_TRUE(has(get("none"), "availabilityStartTime=\"2026-12-16T09:59:50.250Z\"")) << "moved once, for good";
    EXPECT_TRUE(has(get("publish"), "publishTime=\"2026-12-16T10:04:00.000Z\""));
    /* frozen: the encoder's newer MPD is not served until the fault ends */
    const std::string frozen = get("freeze");
    vrltest::write_file(mpd, "<MPD type=\"dynamic\" publishTime=\"2026-12-16T10:05:02Z\"></MPD>");
    EXPECT_EQ(get("freeze"), frozen);
    EXPECT_TRUE(has(get("none"), "10:04:02.000Z"));
}

} // namespace
