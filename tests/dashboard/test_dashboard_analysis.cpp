/* The channels' analysis documents in the dashboard's answers: every
 * source's checks and figures in the status JSON (read back by Python's
 * strict parser), the known sources' families in the metrics (checked by
 * promtool), unreadable and unknown documents kept, other channels' never
 * mixed in. */
#include "clib/analysis_doc.h"
#include "dashboard/analysis_reader.h"
#include "dashboard/json_writer.h"
#include "dashboard/prometheus_writer.h"
#include "dashboard/status_reader.h"
#include "status_fixture.h"

#include <gtest/gtest.h>
#include <unistd.h>

namespace {

using dashtest::Elements;

constexpr std::time_t NOW = 2000000000;

void writeAnalysis(int engine, int channel, const analysis::Document &doc)
{
    std::string error;
    ASSERT_TRUE(analysis::write(vrl_pathf(PATH_OTT_ANALYSIS_FMT, engine, channel, doc.source.c_str()), doc, &error))
        << error;
}

analysis::Check check(const char *name, bool alarm, double value, long long total, int priority,
                      const char *evidence = "")
{
    analysis::Check c;
    c.name = name;
    c.alarm = alarm;
    c.since = 1999999000;
    c.value = value;
    c.total = total;
    c.priority = priority;
    c.evidence = evidence;
    return c;
}

class DashboardAnalysis : public testing::Test {
protected:
    void SetUp() override
    {
        vrltest::make_dirs(vrl_path(PATH_VAR_DIR));
        ASSERT_TRUE(dashtest::writeStatusDocument(1, 3, dashtest::channelElements("Three", 2),
                                                  {dashtest::profileElements("a", 1000), dashtest::profileElements("b", 2000)}));
        ASSERT_TRUE(dashtest::writeStatusDocument(1, 31, dashtest::channelElements("Thirty-one", 1),
                                                  {dashtest::profileElements("a", 1000)}));
    }
    vrltest::TempRoot root;
};

TEST_F(DashboardAnalysis, EverySourceReachesJsonAndTheKnownOnesTheMetrics)
{
    analysis::Document transport;
    transport.source = "transport";
    transport.engine = 1;
    transport.channel = 3;
    transport.updated = 1999999990;
    analysis::Profile &t1 = transport.profile(1);
    t1.sequence = 901;
    t1.updated = 1999999990;
    t1.checks = {check("Continuity_count_error", true, 2, 17, 1, "pid 256: expected 5, got \"7\" <x>"),
                 check("PTS_error", false, 0, 3, 2)};
    t1.figures = {{"packets", 11280, ""}, {"bitrate", 1234567.5, "bit/s"}};
    writeAnalysis(1, 3, transport);

    analysis::Document content;
    content.source = "content";
    content.updated = 1999999980;
    analysis::Profile &c0 = content.profile(0);
    c0.sequence = 900;
    c0.checks = {check("black", false, 0.25, 0, 0), check("silent", true, 1, 4, 0, "no sound for 12 s")};
    writeAnalysis(1, 3, content);

    analysis::Document conformance;
    conformance.source = "conformance";
    analysis::Profile &k0 = conformance.profile(0);
    k0.error = "no initialisation segment";
    k0.checks = {check("target_duration", true, 7, 5, 0)};
    writeAnalysis(1, 3, conformance);

    analysis::Document future; /* a source this dashboard does not know yet */
    future.source = "captions";
    future.profile(0).checks = {check("missing", true, 1, 1, 0)};
    writeAnalysis(1, 3, future);

    /* channel 31's document is its own; a broken one of channel 3 stays, marked */
    analysis::Document other = transport;
    other.channel = 31;
    other.profiles[0].checks[0].total = 99;
    writeAnalysis(1, 31, other);
    vrltest::write_file(vrl_pathf(PATH_OTT_ANALYSIS_FMT, 1, 3, "broken"), "<analysis source=");
    /* neither a temporary file nor a name of another form is a document */
    vrltest::write_file(vrl_pathf(PATH_OTT_ANALYSIS_FMT, 1, 3, "transport") + ".tmp", "<analysis/>");
    vrltest::write_file(vrl_pathf(PATH_OTT_ANALYSIS_FMT, 1, 3, "Upper"), "<analysis/>");

    dashboard::Snapshot snap = dashboard::readSnapshot(NOW);
    ASSERT_EQ(snap.engines.size(), 1u);
    ASSERT_EQ(snap.engines[0].channels.size(), 2u);
    std::string json_text = dashboard::toJson(snap);
    auto json = dashtest::parseJson(json_text);
    ASSERT_FALSE(json.empty()) << json_text;
    const std::string a = "engines.0.channels.0.analysis.";
    const std::string t = a + "transport.profiles.0.";
    std::vector<std::pair<std::string, std::string>> expected = {
        {a + "transport.updated", "1999999990"},
        {a + "transport.error", "\"\""},
        {a + "transport.profiles.length", "1"},
        {t + "id", "1"},
        {t + "sequence", "901"},
        {t + "error", "\"\""},
        {t + "checks.length", "2"},
        {t + "checks.0.name", "\"Continuity_count_error\""},
        {t + "checks.0.state", "\"alarm\""},
        {t + "checks.0.since", "1999999000"},
        {t + "checks.0.value", "2"},
        {t + "checks.0.total", "17"},
        {t + "checks.0.priority", "1"},
        {t + "checks.0.evidence", "\"pid 256: expected 5, got \\\"7\\\" <x>\""},
        {t + "checks.1.state", "\"ok\""},
        {t + "checks.1.priority", "2"},
        {t + "figures.packets", "11280"},
        {t + "figures.bitrate", "1234567.5"},
        {a + "content.profiles.0.checks.0.value", "0.25"},
        {a + "content.profiles.0.checks.0.priority", "null"},
        {a + "content.profiles.0.checks.1.evidence", "\"no sound for 12 s\""},
        {a + "conformance.profiles.0.error", "\"no initialisation segment\""},
        {a + "captions.profiles.0.checks.0.name", "\"missing\""},
        {a + "broken.profiles.length", "0"},
        {"engines.0.channels.1.analysis.transport.profiles.0.checks.0.total", "99"},
    };
    for (const auto &[path, value] : expected) {
        auto it = json.find(path);
        ASSERT_NE(it, json.end()) << path << "\n" << json_text;
        EXPECT_EQ(it->second, value) << path;
    }
    EXPECT_NE(json[a + "broken.error"], "\"\"");
    for (const auto &[path, value] : json) {
        EXPECT_EQ(path.find(a + "Upper"), std::string::npos) << path;
        EXPECT_EQ(path.find(".tmp"), std::string::npos) << path;
    }

    std::string metrics = dashboard::toMetrics(snap);
    auto got = dashtest::samples(metrics);
    /* Profiles are labelled by name as in the status families (channel 3
     * lists "a" and "b"); one the status document does not list keeps its index. */
    const std::string l3 = "engine=\"1\",channel=\"3\",profile=";
    std::vector<std::pair<std::string, std::string>> series = {
        {"livemon_transport_alarm{" + l3 + "\"b\",indicator=\"Continuity_count_error\"}", "1"},
        {"livemon_transport_alarm{" + l3 + "\"b\",indicator=\"PTS_error\"}", "0"},
        {"livemon_transport_errors_total{" + l3 + "\"b\",indicator=\"Continuity_count_error\"}", "17"},
        {"livemon_transport_errors_total{" + l3 + "\"b\",indicator=\"PTS_error\"}", "3"},
        {"livemon_transport_errors_total{engine=\"1\",channel=\"31\",profile=\"1\",indicator=\"Continuity_count_error\"}",
         "99"},
        {"livemon_transport_figure{" + l3 + "\"b\",figure=\"bitrate\"}", "1234567.5"},
        {"livemon_content_alarm{" + l3 + "\"a\",check=\"silent\"}", "1"},
        {"livemon_content_value{" + l3 + "\"a\",check=\"black\"}", "0.25"},
        {"livemon_conformance_violation{" + l3 + "\"a\",rule=\"target_duration\"}", "1"},
        {"livemon_conformance_violations_total{" + l3 + "\"a\",rule=\"target_duration\"}", "5"},
    };
    for (const auto &[name, value] : series) {
        auto it = got.find(name);
        ASSERT_NE(it, got.end()) << name << "\n" << metrics;
        EXPECT_EQ(it->second, value) << name;
    }
    EXPECT_EQ(metrics.find("captions"), std::string::npos) << "unknown sources have no families";
    EXPECT_NE(metrics.find("# TYPE livemon_transport_errors_total counter\n"), std::string::npos);
    if (access("/usr/bin/promtool", X_OK) == 0) {
        dashtest::Ran r = dashtest::run({"promtool", "check", "metrics"}, {}, metrics);
        EXPECT_EQ(r.status, 0) << r.out << metrics;
    }
}

TEST(DashboardAnalysisNames, OnlyTheChannelsOwnDocumentsAreTaken)
{
    struct Case {
        const char *name;
        int channel;
        const char *source; /* nullptr: not a document of that channel */
    } cases[] = {
        {"analysis_3_transport.xml", 3, "transport"},
        {"analysis_3_content.xml", 3, "content"},
        {"analysis_3_my_check2.xml", 3, "my_check2"},
        {"analysis_31_transport.xml", 3, nullptr},
        {"analysis_31_transport.xml", 31, "transport"},
        {"analysis_3_transport.xml.tmp", 3, nullptr},
        {"analysis_3_.xml", 3, nullptr},
        {"analysis_3_2x.xml", 3, nullptr},
        {"analysis_3_Transport.xml", 3, nullptr},
        {"analysis_3_a-b.xml", 3, nullptr},
        {"analysis__transport.xml", 0, nullptr},
        {"analysis_3.xml", 3, nullptr},
        {"ott3.xml", 3, nullptr},
    };
    for (const Case &c : cases) {
        auto got = dashboard::analysisSource(c.name, c.channel);
        if (c.source)
            EXPECT_EQ(got, std::optional<std::string>(c.source)) << c.name;
        else
            EXPECT_FALSE(got.has_value()) << c.name << " -> " << *got;
    }
}

} // namespace
