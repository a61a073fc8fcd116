/* Alerts end to end: ffmpeg writes a live HLS channel, nginx serves it (and
 * answers 503 while a flag file exists: the origin gone), livemon monitors
 * it, the dashboard's metrics program answers on loopback, a real
 * Prometheus scrapes it and evaluates the shipped alerting rules (hold-downs
 * shortened to seconds), a real Alertmanager routes the alerts to a webhook
 * receiver. An outage gives exactly one firing notification and one
 * resolved; a fault toggled every 5 s gives at most one firing. */
#include "ffmpeg_live.h"
#include "ipc_namespace.h"
#include "livemon_run.h"
#include "loopback_script.h"
#include "nginx.h"
#include "status_fixture.h"
#include "testenv.h"

#include <gtest/gtest.h>

#include <chrono>
#include <sstream>
#include <thread>
#include <unistd.h>

namespace {

constexpr int ENGINE = 1;
constexpr int SECOND = 1000;

bool have(const char *path) { return access(path, X_OK) == 0; }

/* The shipped rules with their hold-downs in seconds instead of minutes. */
std::string shortenedRules()
{
    std::string rules = vrltest::read_file(vrltest::source_dir() + "/dashboard/alerts/livemon.rules.yml");
    auto replaceAll = [&](const std::string &from, const std::string &to) {
        for (size_t at = 0; (at = rules.find(from, at)) != std::string::npos; at += to.size())
            rules.replace(at, from.size(), to);
    };
    replaceAll("keep_firing_for: 2m", "keep_firing_for: 20s");
    replaceAll("for: 2m", "for: 4s");
    replaceAll("for: 5m", "for: 4s");
    replaceAll("for: 1m", "for: 4s");
    return rules;
}

class Alerting {
public:
    bool start(int metricsPort, int webhookPort)
    {
        const std::string d = dir_.path();
        amPort_ = vrltest::free_port();
        vrltest::write_file(d + "/alertmanager.yml",
                            "route:\n"
                            "  receiver: hook\n"
                            "  group_by: [alertname, engine, channel]\n"
                            "  group_wait: 1s\n"
                            "  group_interval: 2s\n"
                            "  repeat_interval: 1h\n"
                            "receivers:\n"
                            "  - name: hook\n"
                            "    webhook_configs:\n"
                            "      - url: http://127.0.0.1:" +
                                std::to_string(webhookPort) + "/\n");
        if (!alertmanager_.start({"/usr/bin/prometheus-alertmanager", "--config.file=" + d + "/alertmanager.yml",
                                  "--storage.path=" + d + "/am", "--cluster.listen-address=",
                                  "--web.listen-address=127.0.0.1:" + std::to_string(amPort_), "--log.level=warn"},
                                 vrltest::ServerProcess::Output::Discard))
            return false;
        vrltest::write_file(d + "/livemon.rules.yml", shortenedRules());
        promPort_ = vrltest::free_port();
        vrltest::write_file(d + "/prometheus.yml", "global:\n"
                                                   "  scrape_interval: 1s\n"
                                                   "  scrape_timeout: 1s\n"
                                                   "  evaluation_interval: 1s\n"
                                                   "rule_files: [" + d + "/livemon.rules.yml]\n"
                                                   "alerting:\n"
                                                   "  alertmanagers:\n"
                                                   "    - static_configs:\n"
                                                   "        - targets: ['127.0.0.1:" + std::to_string(amPort_) + "']\n"
                                                   "scrape_configs:\n"
                                                   "  - job_name: livemon\n"
                                                   "    metrics_path: /bin/metrics\n"
                                                   "    static_configs:\n"
                                                   "      - targets: ['127.0.0.1:" + std::to_string(metricsPort) + "']\n");
        if (!prometheus_.start({"/usr/bin/prometheus", "--config.file=" + d + "/prometheus.yml",
                                "--storage.tsdb.path=" + d + "/data",
                                "--web.listen-address=127.0.0.1:" + std::to_string(promPort_), "--log.level=warn"},
                               vrltest::ServerProcess::Output::Discard))
            return false;
        auto ready = [](int port) {
            return vrltest::wait_until(
                [&] { return vrltest::http_request(port, "GET", "/-/ready", "", nullptr) == 200; }, 30 * SECOND);
        };
        return ready(amPort_) && ready(promPort_);
    }
    /* The value of an instant query's first result, or empty. */
    std::string value(const std::string &expr)
    {
        std::string body;
        if (vrltest::http_request(promPort_, "GET", "/api/v1/query?query=" + expr, "", &body) != 200)
            return "";
        auto flat = dashtest::parseJson(body);
        return flat["data.result.0.value.1"];
    }

private:
    vrltest::TempDir dir_;
    vrltest::ServerProcess alertmanager_, prometheus_;
    int amPort_ = 0, promPort_ = 0;
};

int countLines(const std::string &log, const std::string &line)
{
    std::istringstream in(log);
    int n = 0;
    for (std::string l; std::getline(in, l);)
        n += l == line;
    return n;
}

TEST(AlertingE2e, AnOutageNotifiesOnceAndAFlappingFaultAtMostOnce)
{
    REQUIRE_PRIVATE_IPC();
    if (!have("/usr/bin/prometheus") || !have("/usr/bin/prometheus-alertmanager"))
        GTEST_SKIP() << "prometheus or prometheus-alertmanager is not installed (scripts/install-deps.sh)";
    vrltest::TempRoot root;
    vrltest::installStandIns();
    const std::string www = root.path() + "/www", gone = root.path() + "/origin-gone";
    vrltest::make_dirs(www);

    vrltest::HlsOptions opts;
    opts.video_kbps = {150};
    vrltest::FfmpegHls encoder(www + "/live", opts);
    ASSERT_TRUE(encoder.start());
    ASSERT_TRUE(encoder.waitSegments(2, 30 * SECOND)) << vrltest::read_file(encoder.logPath());
    vrltest::NginxOptions nginxOptions;
    nginxOptions.http_extra = "location ^~ /live/ { if (-f " + gone + ") { return 503; } }";
    vrltest::Nginx nginx(www, nginxOptions);
    vrltest::writeChannelList({{"sleep", "1"}},
                              {{{"id", "0"}, {"name", "Live"}, {"address", nginx.url("/live/master.m3u8")}}}, ENGINE);
    vrltest::Livemon livemon(ENGINE, 2);
    ASSERT_TRUE(livemon.start());

    vrltest::TempDir work;
    const std::string log = work.path() + "/notifications";
    vrltest::write_file(log, "");
    dashtest::LoopbackScript metrics, webhook;
    ASSERT_TRUE(metrics.start("page_server.py", {vrltest::binary_dir() + "/dashboard/cb"}));
    ASSERT_TRUE(webhook.start("webhook_receiver.py", {}, {log}));
    Alerting alerting;
    ASSERT_TRUE(alerting.start(metrics.port(), webhook.port()));

    const std::string firing = "firing LivemonChannelAlarm 1/0", resolved = "resolved LivemonChannelAlarm 1/0";
    auto notified = [&](const std::string &line, int n) {
        return [&, n] { return countLines(vrltest::read_file(log), line) >= n; };
    };
    /* Healthy first: the channel's alarm series is 0 in Prometheus. */
    ASSERT_TRUE(vrltest::wait_until([&] { return alerting.value("livemon_channel_alarm_id") == "\"0\""; },
                                    60 * SECOND))
        << livemon.log();

    /* The origin goes away for a while, then comes back. */
    vrltest::write_file(gone, "");
    ASSERT_TRUE(vrltest::wait_until(notified(firing, 1), 60 * SECOND)) << vrltest::read_file(log);
    unlink(gone.c_str());
    ASSERT_TRUE(vrltest::wait_until(notified(resolved, 1), 90 * SECOND)) << vrltest::read_file(log);
    std::this_thread::sleep_for(std::chrono::seconds(3)); /* nothing more comes */
    EXPECT_EQ(countLines(vrltest::read_file(log), firing), 1) << vrltest::read_file(log);
    EXPECT_EQ(countLines(vrltest::read_file(log), resolved), 1) << vrltest::read_file(log);

    /* A fault toggled every 5 s for half a minute: the hold-downs let at most one firing through. */
    const int firingBefore = countLines(vrltest::read_file(log), firing);
    for (int i = 0; i < 6; i++) {
        if (i % 2 == 0)
            vrltest::write_file(gone, "");
        else
            unlink(gone.c_str());
        std::this_thread::sleep_for(std::chrono::seconds(5));
    }
    unlink(gone.c_str());
    std::this_thread::sleep_for(std::chrono::seconds(6));
    EXPECT_LE(countLines(vrltest::read_file(log), firing) - firingBefore, 1) << vrltest::read_file(log);
    EXPECT_TRUE(livemon.running());
}

} // namespace
