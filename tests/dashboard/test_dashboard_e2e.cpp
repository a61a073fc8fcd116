/* The dashboard end to end: ffmpeg writes a live HLS channel, nginx serves
 * it, the real livemon monitors it with the extractor stand-in, ternhttpd
 * (beside the server-application stand-in) serves the dashboard tree, a real
 * Prometheus scrapes /bin/metrics every second and headless Chromium loads
 * the page. A screenshot of the page is kept under the build tree. */
#include "ffmpeg_live.h"
#include "ipc_namespace.h"
#include "livemon_run.h"
#include "nginx.h"
#include "serverapp.h"
#include "status_fixture.h"
#include "testenv.h"
#include "webs_process.h"

#include <gtest/gtest.h>

#include <regex>
#include <unistd.h>

namespace {

constexpr int ENGINE = 1;
constexpr int SECOND = 1000;

bool have(const char *path) { return access(path, X_OK) == 0; }

/* A private Prometheus: its own data directory, a loopback port, one job
 * scraping the dashboard's metrics program every second. */
class Prometheus {
public:
    bool start(int target_port)
    {
        port_ = vrltest::free_port();
        std::string config = dir_.path() + "/prometheus.yml";
        vrltest::write_file(config, "global:\n"
                                    "  scrape_interval: 1s\n"
                                    "  scrape_timeout: 1s\n"
                                    "scrape_configs:\n"
                                    "  - job_name: livemon\n"
                                    "    metrics_path: /bin/metrics\n"
                                    "    static_configs:\n"
                                    "      - targets: ['127.0.0.1:" +
                                        std::to_string(target_port) + "']\n");
        if (!process_.start({"/usr/bin/prometheus", "--config.file=" + config,
                             "--storage.tsdb.path=" + dir_.path() + "/data",
                             "--web.listen-address=127.0.0.1:" + std::to_string(port_), "--log.level=warn"},
                            vrltest::ServerProcess::Output::Discard))
            return false;
        return vrltest::wait_until(
            [&] { return vrltest::http_request(port_, "GET", "/-/ready", "", nullptr) == 200; }, 30 * SECOND);
    }
    /* An instant query through the HTTP API, flattened. */
    std::map<std::string, std::string> query(const std::string &expr)
    {
        std::string body;
        if (vrltest::http_request(port_, "GET", "/api/v1/query?query=" + expr, "", &body) != 200)
            return {};
        return dashtest::parseJson(body);
    }

private:
    vrltest::TempDir dir_;
    vrltest::ServerProcess process_;
    int port_ = 0;
};

/* The profiles of the channel card in a DOM dump: name -> download rate. */
std::map<std::string, double> cardProfiles(const std::string &dom, const std::string &key)
{
    std::map<std::string, double> out;
    size_t card = dom.find("data-key=\"" + key + "\"");
    if (card == std::string::npos)
        return out;
    size_t end = dom.find("</section>", card);
    std::string text = dom.substr(card, end - card);
    /* [\s\S]: a row may hold line breaks (badge titles). */
    std::regex row("<tr data-profile=\"([^\"]*)\"[^>]*>[\\s\\S]*?<td class=\"dl\" data-value=\"([0-9.]+)\"");
    for (std::sregex_iterator it(text.begin(), text.end(), row), stop; it != stop; ++it)
        out[(*it)[1]] = std::stod((*it)[2]);
    return out;
}

TEST(DashboardE2e, LiveChannelInPrometheusAndInTheBrowser)
{
    REQUIRE_PRIVATE_IPC();
    if (!have("/usr/bin/prometheus") || !have("/usr/bin/chromium"))
        GTEST_SKIP() << "prometheus or chromium is not installed (scripts/install-deps.sh)";
    vrltest::TempRoot root;
    vrltest::installStandIns();
    const std::string www = root.path() + "/www";
    vrltest::make_dirs(www);

    vrltest::HlsOptions opts;
    opts.video_kbps = {150, 400};
    vrltest::FfmpegHls encoder(www + "/live", opts);
    ASSERT_TRUE(encoder.start());
    ASSERT_TRUE(encoder.waitSegments(2, 30 * SECOND)) << vrltest::read_file(encoder.logPath());
    vrltest::Nginx nginx(www);
    vrltest::writeChannelList({{"sleep", "2"}},
                              {{{"id", "0"}, {"name", "Live test"}, {"address", nginx.url("/live/master.m3u8")},
                                {"thumb", "true"}, {"etr", "true"}}},
                              ENGINE);
    vrltest::Extractor extractor(ENGINE, root.path() + "/extractor.log");
    ASSERT_TRUE(extractor.start());
    vrltest::Livemon livemon(ENGINE, 2);
    ASSERT_TRUE(livemon.start());

    /* The installed document tree, as the device has it. */
    vrltest::TempDir work;
    ASSERT_EQ(dashtest::run({"cp", "-a", vrltest::binary_dir() + "/dashboard/cb", work.path() + "/"}).status, 0);
    vrltest::ServerApp app;
    ASSERT_TRUE(app.start());
    webstest::WebServer web;
    ASSERT_TRUE(web.start(work.path(), 0));
    Prometheus prometheus;
    ASSERT_TRUE(prometheus.start(web.port()));

    ASSERT_TRUE(livemon.waitRounds(0, 2, 40 * SECOND)) << livemon.log();

    /* Prometheus has the download rate of both profiles, plausibly: above
     * the stream's own rate (loopback is fast), below 10 GB/s. */
    std::map<std::string, std::string> result;
    auto bothProfiles = [&] {
        result = prometheus.query("livemon_profile_download_bitrate_bytes_per_second");
        return result["data.result.length"] == "2";
    };
    ASSERT_TRUE(vrltest::wait_until(bothProfiles, 20 * SECOND)) << "last answer has "
                                                                  << result["data.result.length"] << " series";
    std::set<std::string> profiles;
    for (int i = 0; i < 2; i++) {
        const std::string r = "data.result." + std::to_string(i) + ".";
        SCOPED_TRACE(result[r + "metric.profile"]);
        EXPECT_EQ(result[r + "metric.engine"], "\"1\"");
        EXPECT_EQ(result[r + "metric.channel"], "\"0\"");
        EXPECT_EQ(result.count(r + "metric.channel_name"), 0u) << "the name is in the info series alone";
        EXPECT_EQ(result[r + "metric.job"], "\"livemon\"");
        profiles.insert(result[r + "metric.profile"]);
        std::string value = result[r + "value.1"];
        ASSERT_GE(value.size(), 2u);
        double bytes = std::stod(value.substr(1, value.size() - 2));
        EXPECT_GT(bytes, 150000 / 8);
        EXPECT_LT(bytes, 1e10);
    }
    EXPECT_EQ(profiles.size(), 2u);
    /* The channel's name joins in from the info series. */
    auto named = prometheus.query("livemon_profile_download_bitrate_bytes_per_second%20*%20on(engine,channel)%20"
                                  "group_left(channel_name)%20livemon_channel_info");
    EXPECT_EQ(named["data.result.length"], "2");
    EXPECT_EQ(named["data.result.0.metric.channel_name"], "\"Live test\"");
    auto age = prometheus.query("max(livemon_status_document_age_seconds)");
    ASSERT_TRUE(age.count("data.result.0.value.1"));
    EXPECT_LT(std::stod(age["data.result.0.value.1"].substr(1)), 20) << "documents are fresh";
    auto up = prometheus.query("up");
    EXPECT_EQ(up["data.result.0.value.1"], "\"1\"");

    /* The channel's thumbnail, once the extractor has made one, through the
     * URL the JSON gives. */
    std::map<std::string, std::string> status;
    auto hasThumbnail = [&] {
        std::string body;
        if (vrltest::http_request(web.port(), "GET", "/bin/status", "", &body) != 200)
            return false;
        status = dashtest::parseJson(body);
        return status["engines.0.channels.0.thumbnail"].rfind("\"/bin/thumb?engine=1&channel=0&t=", 0) == 0;
    };
    ASSERT_TRUE(vrltest::wait_until(hasThumbnail, 30 * SECOND)) << status["engines.0.channels.0.thumbnail"];
    std::string thumbUrl = status["engines.0.channels.0.thumbnail"];
    std::string image;
    ASSERT_EQ(vrltest::http_request(web.port(), "GET", thumbUrl.substr(1, thumbUrl.size() - 2), "", &image), 200);
    EXPECT_EQ(image.rfind("\xFF\xD8\xFF", 0), 0u) << "a JPEG: " << image.substr(0, 40);

    /* Headless Chromium: the page lists the channel with its profiles and
     * their download rates after several polls, with no script error. */
    vrltest::TempDir profile;
    const std::string shots = vrltest::binary_dir() + "/tests/dashboard/artifacts";
    vrltest::make_dirs(shots);
    const std::string screenshot = shots + "/dashboard-e2e.png";
    unlink(screenshot.c_str());
    const std::vector<std::string> chromium = {
        "timeout", "60", "/usr/bin/chromium", "--headless", "--no-sandbox", "--disable-gpu", "--no-first-run",
        "--disable-dev-shm-usage", "--hide-scrollbars", "--window-size=1280,760",
        "--user-data-dir=" + profile.path(), "--enable-logging=stderr", "--v=0", "--virtual-time-budget=8000"};
    std::vector<std::string> dump = chromium;
    dump.insert(dump.end(), {"--dump-dom", web.url("/index.html")});
    dashtest::Ran dom = dashtest::run(dump);
    ASSERT_EQ(dom.status, 0) << dom.out;
    EXPECT_EQ(dom.out.find("Uncaught"), std::string::npos) << dom.out;
    EXPECT_NE(dom.out.find("<pre id=\"script-errors\" hidden=\"\"></pre>"), std::string::npos)
        << "script errors on the page";
    EXPECT_NE(dom.out.find("data-name=\"Live test\""), std::string::npos);
    std::map<std::string, double> rows = cardProfiles(dom.out, "1/0");
    ASSERT_EQ(rows.size(), 2u) << dom.out;
    for (const auto &[name, rate] : rows) {
        SCOPED_TRACE(name);
        EXPECT_TRUE(profiles.count("\"" + name + "\""));
        EXPECT_GT(rate, 150000);
    }
    EXPECT_NE(dom.out.find("<polyline"), std::string::npos) << "plots drawn from more than one poll";
    /* trmeter judged the stored chunks of the live encoder: clean */
    EXPECT_NE(dom.out.find("data-source=\"transport\" data-state=\"ok\""), std::string::npos) << dom.out;
    EXPECT_EQ(dom.out.find("data-source=\"transport\" data-state=\"alarm\""), std::string::npos) << dom.out;

    std::vector<std::string> shot = chromium;
    shot.insert(shot.end(), {"--screenshot=" + screenshot, web.url("/index.html")});
    EXPECT_EQ(dashtest::run(shot).status, 0);
    EXPECT_TRUE(vrltest::file_exists(screenshot));
    EXPECT_TRUE(livemon.running());
    EXPECT_TRUE(web.alive());
}

} // namespace
