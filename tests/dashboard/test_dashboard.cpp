/* The dashboard's answers over status documents written as the engine
 * writes them: the JSON the page reads (checked by Python's strict JSON
 * parser), the Prometheus metrics (checked by promtool), documents that
 * cannot be read, no documents, several engines, and the programs as the
 * web server runs them. */
#include "dashboard/json_writer.h"
#include "dashboard/prometheus_writer.h"
#include "dashboard/status_reader.h"
#include "dashboard/thumbnail.h"
#include "status_fixture.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <sstream>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using dashtest::Elements;

constexpr std::time_t NOW = 2000000000;

/* promtool's verdict on metrics text: empty when accepted, else its output. */
std::string promtoolProblems(const std::string &metrics)
{
    dashtest::Ran r = dashtest::run({"promtool", "check", "metrics"}, {}, metrics);
    return r.status == 0 ? "" : "promtool status " + std::to_string(r.status) + ": " + r.out;
}

bool havePromtool() { return access("/usr/bin/promtool", X_OK) == 0; }

void expectFields(const std::map<std::string, std::string> &got,
                  const std::vector<std::pair<std::string, std::string>> &expected, const std::string &what)
{
    for (const auto &[path, value] : expected) {
        SCOPED_TRACE(what + " " + path);
        auto it = got.find(path);
        ASSERT_NE(it, got.end());
        EXPECT_EQ(it->second, value);
    }
}

class Dashboard : public testing::Test {
protected:
    void SetUp() override { vrltest::make_dirs(vrl_path(PATH_VAR_DIR)); }
    vrltest::TempRoot root;
};

/* A channel with a name full of markup characters and two profiles, every
 * field distinct, so each one is seen to arrive under its own name. */
TEST_F(Dashboard, EveryFieldOfTheDocumentsReachesJsonAndMetrics)
{
    Elements ch = dashtest::channelElements("News & \"Sport\" <HD> 'live'", 2);
    dashtest::set(ch, "roundcount", "37");
    dashtest::set(ch, "active", "true");
    dashtest::set(ch, "alarmid", "17");
    dashtest::set(ch, "alarmtxt", "Chunk < 50% & late");
    dashtest::set(ch, "roundTime", "6");
    dashtest::set(ch, "manifestSize", "777");
    dashtest::set(ch, "encryption", "3");
    dashtest::set(ch, "progress", "50");
    Elements p0 = dashtest::profileElements("160x90", 150000);
    Elements p1 = dashtest::profileElements("1280x720 backup", 3000000);
    dashtest::set(p1, "alarmid", "4");
    dashtest::set(p1, "alarmtxt", "HTTP 404");
    dashtest::set(p1, "actual_bitrate", "2890123");
    dashtest::set(p1, "size", "722530");
    dashtest::set(p1, "streamtype", "2");
    dashtest::set(p1, "mediatype", "3");
    dashtest::set(p1, "targetlength", "4.000000");
    dashtest::set(p1, "chunklength", "3.840000");
    dashtest::set(p1, "dlbitrate", "868215");
    dashtest::set(p1, "fetchtime", "0.250000");
    dashtest::set(p1, "manifestSize", "512");
    dashtest::set(p1, "headroom", "7");
    dashtest::set(p1, "encryption", "2");
    dashtest::set(p1, "sequence", "123456789012");
    dashtest::set(p1, "sequence_age", "9");
    dashtest::set(p1, "active", "true");
    ASSERT_TRUE(dashtest::writeStatusDocument(1, 4, ch, {p0, p1}));
    /* The newest of two thumbnails of the channel is the one shown. */
    std::string older = vrl_pathf(PATH_OTT_STATE_FMT, 1) + "/ott_ch_4_0.thumb.jpg";
    std::string newer = vrl_pathf(PATH_OTT_STATE_FMT, 1) + "/ott_ch_4_1.thumb.jpg";
    vrltest::write_file(older, "\xFF\xD8old");
    vrltest::write_file(newer, "\xFF\xD8new");
    struct timespec times[2] = {{1500000000, 0}, {1500000000, 0}};
    utimensat(AT_FDCWD, older.c_str(), times, 0);
    times[0].tv_sec = times[1].tv_sec = 1600000000;
    utimensat(AT_FDCWD, newer.c_str(), times, 0);

    dashboard::Snapshot snap = dashboard::readSnapshot(NOW);
    ASSERT_EQ(snap.engines.size(), 1u);
    ASSERT_EQ(snap.engines[0].channels.size(), 1u);
    EXPECT_EQ(snap.engines[0].channels[0].thumbnail, newer);

    auto json = dashtest::parseJson(dashboard::toJson(snap));
    ASSERT_FALSE(json.empty()) << dashboard::toJson(snap);
    const std::string c = "engines.0.channels.0.";
    expectFields(json,
                 {{"taken", "2000000000"},
                  {"engines.length", "1"},
                  {"engines.0.engine", "1"},
                  {c + "engine", "1"},
                  {c + "id", "4"},
                  {c + "readable", "true"},
                  {c + "error", "\"\""},
                  {c + "manifest_age", "9"},
                  {c + "profile_count", "2"},
                  {c + "roundcount", "37"},
                  {c + "active", "true"},
                  {c + "name", "\"News & \\\"Sport\\\" <HD> 'live'\""},
                  {c + "url", "\"http://127.0.0.1:8080/live/master.m3u8\""},
                  {c + "type", "\"HLS\""},
                  {c + "alarmid", "17"},
                  {c + "alarmtxt", "\"Chunk < 50% & late\""},
                  {c + "roundTime", "6"},
                  {c + "manifestSize", "777"},
                  {c + "encryption", "3"},
                  {c + "progress", "50"},
                  {c + "thumbnail", "\"/bin/thumb?engine=1&channel=4&t=1600000000\""},
                  {c + "profiles.length", "2"},
                  {c + "profiles.0.name", "\"160x90\""},
                  {c + "profiles.0.dlbitrate", "6000000"},
                  {c + "profiles.0.sequence_age", "0"},
                  {c + "profiles.1.slot", "1"},
                  {c + "profiles.1.name", "\"1280x720 backup\""},
                  {c + "profiles.1.bitrate", "3000000"},
                  {c + "profiles.1.alarmid", "4"},
                  {c + "profiles.1.alarmtxt", "\"HTTP 404\""},
                  {c + "profiles.1.url", "\"http://127.0.0.1:8080/live/1280x720 backup.m3u8\""},
                  {c + "profiles.1.actual_bitrate", "2890123"},
                  {c + "profiles.1.size", "722530"},
                  {c + "profiles.1.streamtype", "2"},
                  {c + "profiles.1.mediatype", "3"},
                  {c + "profiles.1.targetlength", "4"},
                  {c + "profiles.1.chunklength", "3.84"},
                  {c + "profiles.1.dlbitrate", "868215"},
                  {c + "profiles.1.fetchtime", "0.25"},
                  {c + "profiles.1.manifestSize", "512"},
                  {c + "profiles.1.headroom", "7"},
                  {c + "profiles.1.encryption", "2"},
                  {c + "profiles.1.sequence", "123456789012"},
                  {c + "profiles.1.sequence_age", "9"},
                  {c + "profiles.1.active", "true"}},
                 "json");
    EXPECT_TRUE(json.count(c + "document_age_seconds"));

    std::string metrics = dashboard::toMetrics(snap);
    const std::string chl = "engine=\"1\",channel=\"4\"";
    const std::string p1l = chl + ",profile=\"1280x720 backup\"";
    auto got = dashtest::samples(metrics);
    expectFields(got,
                 {{"livemon_status_documents{engine=\"1\"}", "1"},
                  {"livemon_status_document_readable{" + chl + "}", "1"},
                  {"livemon_channel_info{" + chl +
                       ",channel_name=\"News & \\\"Sport\\\" <HD> 'live'\",type=\"HLS\",url=\"http://127.0.0.1:8080/live/master.m3u8\"}",
                   "1"},
                  {"livemon_channel_alarm{" + chl + "}", "1"},
                  {"livemon_channel_alarm_id{" + chl + "}", "17"},
                  {"livemon_channel_profiles{" + chl + "}", "2"},
                  {"livemon_channel_rounds_total{" + chl + "}", "37"},
                  {"livemon_channel_round_time_seconds{" + chl + "}", "6"},
                  {"livemon_channel_manifest_size_bytes{" + chl + "}", "777"},
                  {"livemon_channel_manifest_age_seconds{" + chl + "}", "9"},
                  {"livemon_channel_encryption{" + chl + "}", "3"},
                  {"livemon_channel_progress_ratio{" + chl + "}", "0.5"},
                  {"livemon_channel_active{" + chl + "}", "1"},
                  {"livemon_profile_bitrate_bytes_per_second{" + p1l + "}", "375000"},
                  {"livemon_profile_download_bitrate_bytes_per_second{" + p1l + "}", "108526.875"},
                  {"livemon_profile_actual_bitrate_bytes_per_second{" + p1l + "}", "361265.375"},
                  {"livemon_profile_headroom_ratio{" + p1l + "}", "0.070000000000000007"},
                  {"livemon_profile_sequence{" + p1l + "}", "123456789012"},
                  {"livemon_profile_sequence_age_seconds{" + p1l + "}", "9"},
                  {"livemon_profile_chunk_length_seconds{" + p1l + "}", "3.8399999999999999"},
                  {"livemon_profile_target_length_seconds{" + p1l + "}", "4"},
                  {"livemon_profile_chunk_size_bytes{" + p1l + "}", "722530"},
                  {"livemon_profile_fetch_time_seconds{" + p1l + "}", "0.25"},
                  {"livemon_profile_manifest_size_bytes{" + p1l + "}", "512"},
                  {"livemon_profile_stream_type{" + p1l + "}", "2"},
                  {"livemon_profile_media_type{" + p1l + "}", "3"},
                  {"livemon_profile_encryption{" + p1l + "}", "2"},
                  {"livemon_profile_alarm{" + p1l + "}", "1"},
                  {"livemon_profile_alarm_id{" + p1l + "}", "4"},
                  {"livemon_profile_active{" + p1l + "}", "1"},
                  {"livemon_profile_alarm{" + chl + ",profile=\"160x90\"}", "0"},
                  {"livemon_profile_download_bitrate_bytes_per_second{" + chl + ",profile=\"160x90\"}", "750000"}},
                 "metrics");
    EXPECT_TRUE(got.count("livemon_status_document_age_seconds{" + chl + "}")) << metrics;
    EXPECT_NE(metrics.find("# TYPE livemon_channel_rounds_total counter\n"), std::string::npos);
    EXPECT_NE(metrics.find("# HELP livemon_profile_download_bitrate_bytes_per_second Download rate of the last chunk, "
                           "in bytes per second.\n"),
              std::string::npos);
    if (havePromtool()) {
        EXPECT_EQ(promtoolProblems(metrics), "") << metrics;
    }
}

/* Documents that cannot be read stay in both answers, marked, with the
 * readable channel beside them unaffected. */
TEST_F(Dashboard, UnreadableDocumentsAreReportedNotDropped)
{
    ASSERT_TRUE(dashtest::writeStatusDocument(1, 0, dashtest::channelElements("Good", 1),
                                              {dashtest::profileElements("160x90", 150000)}));
    const std::string dir = vrl_pathf(PATH_OTT_STATE_FMT, 1);
    struct Case {
        int id;
        const char *content;
    };
    const Case cases[] = {
        {1, "<stream>\n<name>cut off"},             /* broken XML */
        {2, ""},                                    /* empty file */
        {3, "<?xml version=\"1.0\"?>\n<other/>\n"}, /* not a status document */
    };
    for (const Case &k : cases)
        vrltest::write_file(dir + "/ott" + std::to_string(k.id) + ".xml", k.content);
    vrltest::make_dirs(dir + "/ott5.xml"); /* a directory in its place */

    dashboard::Snapshot snap = dashboard::readSnapshot(NOW);
    auto json = dashtest::parseJson(dashboard::toJson(snap));
    ASSERT_FALSE(json.empty());
    EXPECT_EQ(json["engines.0.channels.length"], "5");
    std::string metrics = dashboard::toMetrics(snap);
    auto got = dashtest::samples(metrics);
    for (int index = 0; index < 5; index++) {
        const std::string c = "engines.0.channels." + std::to_string(index) + ".";
        const std::string id = json[c + "id"];
        SCOPED_TRACE("channel " + id);
        const bool good = id == "0";
        EXPECT_EQ(json[c + "readable"], good ? "true" : "false");
        EXPECT_EQ(json[c + "error"] == "\"\"", good);
        EXPECT_EQ(json.count(c + "name"), good ? 1u : 0u);
        EXPECT_EQ(json[c + "profiles.length"], good ? "1" : "0");
        const std::string labels = "engine=\"1\",channel=\"" + id + "\"";
        EXPECT_EQ(got["livemon_status_document_readable{" + labels + "}"], good ? "1" : "0") << metrics;
        EXPECT_TRUE(got.count("livemon_status_document_age_seconds{" + labels + "}"));
    }
    if (havePromtool()) {
        EXPECT_EQ(promtoolProblems(metrics), "") << metrics;
    }
}

/* No engine has written anything yet: valid, empty answers. */
TEST_F(Dashboard, NoDocumentsGiveEmptyAnswers)
{
    struct Case {
        const char *what;
        bool make_var, make_engine_dir;
    };
    for (const Case &k : {Case{"no state root", false, false}, Case{"no engine", true, false},
                          Case{"engine without documents", true, true}}) {
        SCOPED_TRACE(k.what);
        vrltest::TempRoot fresh;
        if (k.make_var)
            vrltest::make_dirs(vrl_path(PATH_VAR_DIR));
        if (k.make_engine_dir)
            vrltest::make_dirs(vrl_pathf(PATH_OTT_STATE_FMT, 2));
        dashboard::Snapshot snap = dashboard::readSnapshot(NOW);
        auto json = dashtest::parseJson(dashboard::toJson(snap));
        ASSERT_FALSE(json.empty());
        std::string metrics = dashboard::toMetrics(snap);
        EXPECT_EQ(json["engines.length"], k.make_engine_dir ? "1" : "0");
        EXPECT_EQ(json.count("engines.0.channels.0.id"), 0u);
        auto got = dashtest::samples(metrics);
        EXPECT_EQ(got.size(), k.make_engine_dir ? 1u : 0u) << metrics;
        if (havePromtool()) {
            EXPECT_EQ(promtoolProblems(metrics), "") << metrics;
        }
    }
}

/* Engines 1, 2 and 10 with channels in every order of ids; files that only
 * look like documents are left out. */
TEST_F(Dashboard, ManyEnginesInNumericOrder)
{
    const std::vector<std::pair<int, std::vector<int>>> layout = {{10, {3, 20}}, {2, {7}}, {1, {11, 2, 0}}};
    for (const auto &[engine, ids] : layout)
        for (int id : ids)
            ASSERT_TRUE(dashtest::writeStatusDocument(
                engine, id, dashtest::channelElements("e" + std::to_string(engine) + "c" + std::to_string(id), 1),
                {dashtest::profileElements("p", 1000)}));
    const std::string dir1 = vrl_pathf(PATH_OTT_STATE_FMT, 1);
    for (const char *noise : {"ott_ch_0.xml", "ott1.xml.tmp", "ottx.xml", "thumbs.xml", "ott_ch_0_thumbs.xml"})
        vrltest::write_file(dir1 + "/" + noise, "<stream/>");
    vrltest::make_dirs(vrl_path(PATH_VAR_DIR) + "ott_3"); /* not an engine's directory */
    vrltest::write_file(vrl_path(PATH_VAR_DIR) + "ott_1.lock", "");

    dashboard::Snapshot snap = dashboard::readSnapshot(NOW);
    auto json = dashtest::parseJson(dashboard::toJson(snap));
    const std::vector<std::pair<std::string, std::string>> expected = {
        {"engines.length", "3"},
        {"engines.0.engine", "1"},
        {"engines.0.channels.length", "3"},
        {"engines.0.channels.0.id", "0"},
        {"engines.0.channels.1.id", "2"},
        {"engines.0.channels.2.id", "11"},
        {"engines.0.channels.2.name", "\"e1c11\""},
        {"engines.1.engine", "2"},
        {"engines.1.channels.0.name", "\"e2c7\""},
        {"engines.2.engine", "10"},
        {"engines.2.channels.length", "2"},
        {"engines.2.channels.1.engine", "10"},
        {"engines.2.channels.1.id", "20"},
    };
    expectFields(json, expected, "json");
    std::string metrics = dashboard::toMetrics(snap);
    auto got = dashtest::samples(metrics);
    expectFields(got,
                 {{"livemon_status_documents{engine=\"1\"}", "3"},
                  {"livemon_status_documents{engine=\"10\"}", "2"},
                  {"livemon_profile_bitrate_bytes_per_second{engine=\"10\",channel=\"20\",profile=\"p\"}", "125"},
                  {"livemon_channel_info{engine=\"10\",channel=\"20\",channel_name=\"e10c20\",type=\"HLS\","
                   "url=\"http://127.0.0.1:8080/live/master.m3u8\"}",
                   "1"}},
                 "metrics");
    if (havePromtool()) {
        EXPECT_EQ(promtoolProblems(metrics), "") << metrics;
    }
}

/* Names from outside: profiles sharing a name, bytes that are not UTF-8,
 * control characters, numbers that do not parse. */
TEST_F(Dashboard, OutsideTextsStayValidInBothFormats)
{
    Elements ch = dashtest::channelElements("Caf\xC3\xA9 \xFF\xFE tab\there\x01", 3);
    dashtest::set(ch, "roundcount", "twelve");
    Elements audio1 = dashtest::profileElements("audio", 64000);
    Elements audio2 = dashtest::profileElements("audio", 96000);
    Elements video = dashtest::profileElements("back\\slash \"q\"", 500000);
    ASSERT_TRUE(dashtest::writeStatusDocument(1, 0, ch, {audio1, audio2, video}));
    dashboard::Snapshot snap = dashboard::readSnapshot(NOW);

    auto json = dashtest::parseJson(dashboard::toJson(snap));
    ASSERT_FALSE(json.empty()) << dashboard::toJson(snap);
    EXPECT_EQ(json["engines.0.channels.0.name"], "\"Caf\xC3\xA9 \xEF\xBF\xBD\xEF\xBF\xBD tab\\there\\u0001\"");
    EXPECT_EQ(json["engines.0.channels.0.roundcount"], "null");

    std::string metrics = dashboard::toMetrics(snap);
    auto got = dashtest::samples(metrics);
    const std::string chl = "engine=\"1\",channel=\"0\"";
    expectFields(got,
                 {{"livemon_channel_info{" + chl +
                       ",channel_name=\"Caf\xC3\xA9 \xEF\xBF\xBD\xEF\xBF\xBD tab\there\xEF\xBF\xBD\",type=\"HLS\","
                       "url=\"http://127.0.0.1:8080/live/master.m3u8\"}",
                   "1"},
                  {"livemon_profile_bitrate_bytes_per_second{" + chl + ",profile=\"audio\"}", "8000"},
                  {"livemon_profile_bitrate_bytes_per_second{" + chl + ",profile=\"audio#1\"}", "12000"},
                  {"livemon_profile_bitrate_bytes_per_second{" + chl + ",profile=\"back\\\\slash \\\"q\\\"\"}",
                   "62500"}},
                 "metrics");
    EXPECT_EQ(got.count("livemon_channel_rounds_total{" + chl + "}"), 0u) << "no sample for a figure that did not parse";
    if (havePromtool()) {
        EXPECT_EQ(promtoolProblems(metrics), "") << metrics;
    }
}

TEST(DashboardThumbnail, OnlyPlainNumbersSelectAThumbnail)
{
    struct Case {
        const char *query;
        bool valid;
        int engine, channel;
    };
    const Case cases[] = {
        {"engine=1&channel=0", true, 1, 0},
        {"channel=12&t=99&engine=3", true, 3, 12},
        {"engine=1", false, 0, 0},
        {"engine=0&channel=1", false, 0, 0},
        {"engine=1&channel=../../etc/passwd", false, 0, 0},
        {"engine=1&channel=-1", false, 0, 0},
        {"engine=1&channel=1%00", false, 0, 0},
        {"engine=1&channel=9999999", false, 0, 0},
        {"", false, 0, 0},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.query);
        auto r = dashboard::parseThumbnailQuery(k.query);
        ASSERT_EQ(r.has_value(), k.valid);
        if (r) {
            EXPECT_EQ(r->engine, k.engine);
            EXPECT_EQ(r->channel, k.channel);
        }
    }
    EXPECT_STREQ(dashboard::imageType("\x89PNG\r\n\x1a\n"), "image/png");
    EXPECT_STREQ(dashboard::imageType("<svg"), "image/svg+xml");
    EXPECT_STREQ(dashboard::imageType("\xFF\xD8\xFF\xE0"), "image/jpeg");
}

/* The installed programs as the web server runs them: chosen by
 * SCRIPT_NAME, a header block, then exactly Content-Length bytes. */
TEST_F(Dashboard, ProgramsAnswerByTheirName)
{
    ASSERT_TRUE(dashtest::writeStatusDocument(1, 0, dashtest::channelElements("Live", 1),
                                              {dashtest::profileElements("160x90", 150000)}));
    vrltest::write_file(vrl_pathf(PATH_OTT_STATE_FMT, 1) + "/ott_ch_0_0.thumb.jpg", "\xFF\xD8\xFF\xE0jpeg");
    const std::string bin = vrltest::binary_dir() + "/dashboard/cb/bin/";
    const std::string vrlroot = "VRL_ROOT=" + root.path();
    struct Case {
        const char *program, *script, *query;
        const char *type;
        const char *body_has;
    };
    const Case cases[] = {
        {"status", "/bin/status", "", "application/json", "\"name\":\"Live\""},
        {"metrics", "/bin/metrics", "", "text/plain; version=0.0.4; charset=utf-8",
         "livemon_profile_download_bitrate_bytes_per_second{engine=\"1\",channel=\"0\",profile=\"160x90\"} 750000"},
        {"thumb", "/bin/thumb", "engine=1&channel=0&t=5", "image/jpeg", "jpeg"},
        {"thumb", "/bin/thumb", "engine=1&channel=3", "text/plain", "no thumbnail"},
        {"status", "", "", "application/json", "\"engines\""}, /* by hand: its own name */
        {"metrics", "", "", "text/plain; version=0.0.4; charset=utf-8", "# TYPE livemon_channel_alarm gauge"},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(std::string(k.program) + " " + k.script + "?" + k.query);
        std::vector<std::string> env = {vrlroot, std::string("QUERY_STRING=") + k.query};
        if (*k.script)
            env.push_back(std::string("SCRIPT_NAME=") + k.script);
        dashtest::Ran r = dashtest::run({bin + k.program}, env);
        EXPECT_EQ(r.status, 0);
        size_t blank = r.out.find("\r\n\r\n");
        ASSERT_NE(blank, std::string::npos) << r.out;
        std::string head = r.out.substr(0, blank + 2), body = r.out.substr(blank + 4);
        EXPECT_EQ(head.rfind(std::string("Content-Type: ") + k.type + "\r\n", 0), 0u) << head;
        EXPECT_NE(head.find("Content-Length: " + std::to_string(body.size()) + "\r\n"), std::string::npos) << head;
        EXPECT_NE(body.find(k.body_has), std::string::npos) << body;
    }
}

/* A channel whose document turns unreadable keeps the identity of its
 * series: the same label sets before and after, so an alert on them fires
 * instead of resolving. */
TEST_F(Dashboard, SeriesKeepTheirIdentityWhenTheDocumentBreaks)
{
    ASSERT_TRUE(dashtest::writeStatusDocument(2, 7, dashtest::channelElements("Sport", 1),
                                              {dashtest::profileElements("720p", 1000000)}));
    auto before = dashtest::samples(dashboard::toMetrics(dashboard::readSnapshot(NOW)));
    vrltest::write_file(vrl_pathf(PATH_OTT_STATUS_FMT, 2, 7), "<stream><name>cut");
    auto after = dashtest::samples(dashboard::toMetrics(dashboard::readSnapshot(NOW)));
    for (const char *series : {"livemon_status_document_readable", "livemon_status_document_age_seconds"}) {
        const std::string key = std::string(series) + "{engine=\"2\",channel=\"7\"}";
        SCOPED_TRACE(key);
        EXPECT_TRUE(before.count(key));
        EXPECT_TRUE(after.count(key));
    }
    EXPECT_EQ(before["livemon_status_document_readable{engine=\"2\",channel=\"7\"}"], "1");
    EXPECT_EQ(after["livemon_status_document_readable{engine=\"2\",channel=\"7\"}"], "0");
    /* Only the info series names the channel. */
    for (const auto &[key, value] : before) {
        if (key.find("channel_name=") != std::string::npos) {
            EXPECT_EQ(key.rfind("livemon_channel_info{", 0), 0u) << key;
        }
    }
}

TEST(DashboardThumbnail, HistoryQueriesTakePlainNumbersOnly)
{
    struct Case {
        const char *query;
        int engine, channel; /* -1: absent */
        long long since;     /* 0: absent */
    };
    const Case cases[] = {
        {"engine=2&channel=0&since=-600", 2, 0, -600},
        {"since=1765900000&channel=7", -1, 7, 1765900000},
        {"engine=0&channel=1", -1, 1, 0},
        {"engine=1&channel=../x&since=--5", 1, -1, 0},
        {"since=1%00&engine=3", 3, -1, 0},
        {"since=9999999999999", -1, -1, 0},
        {"", -1, -1, 0},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.query);
        dashboard::HistoryRequest r = dashboard::parseHistoryQuery(k.query);
        EXPECT_EQ(r.engine.value_or(-1), k.engine);
        EXPECT_EQ(r.channel.value_or(-1), k.channel);
        EXPECT_EQ(r.since.value_or(0), k.since);
    }
}

TEST(DashboardAddress, OnlySchemeHostAndPathAreShown)
{
    struct Case {
        const char *url, *shown;
    };
    const Case cases[] = {
        {"http://127.0.0.1:8080/live/master.m3u8", "http://127.0.0.1:8080/live/master.m3u8"},
        {"https://user:secret@cdn.example:8443/a/b.mpd?token=abc&x=1", "https://cdn.example:8443/a/b.mpd"},
        {"http://cdn.example/path?sig=1#frag", "http://cdn.example/path"},
        {"http://a@b@cdn.example", "http://cdn.example"},
        {"rtmp://pub:key@10.0.0.1/app/stream?auth=x", "rtmp://10.0.0.1/app/stream"},
        {"http://cdn.example/p@th/x.m3u8", "http://cdn.example/p@th/x.m3u8"}, /* '@' in the path is no user */
        {"http://cdn.example?token=1", "http://cdn.example"},
        {"live/relative.m3u8?t=2", "live/relative.m3u8"},
        {"", ""},
    };
    for (const Case &k : cases)
        EXPECT_EQ(dashboard::publicAddress(k.url), k.shown) << k.url;
}

/* Credentials and tokens in channel and profile addresses reach neither
 * answer. */
TEST_F(Dashboard, AddressesAreNeverExportedWithCredentialsOrQueries)
{
    Elements ch = dashtest::channelElements("Paid", 1);
    dashtest::set(ch, "url", "https://operator:s3cret@cdn.example/live/master.m3u8?token=T0KEN");
    Elements p = dashtest::profileElements("720p", 1000000);
    dashtest::set(p, "url", "https://operator:s3cret@cdn.example/live/720p.m3u8?token=T0KEN");
    ASSERT_TRUE(dashtest::writeStatusDocument(1, 0, ch, {p}));
    dashboard::Snapshot snap = dashboard::readSnapshot(NOW);
    const std::string json = dashboard::toJson(snap), metrics = dashboard::toMetrics(snap);
    for (const std::string &answer : {json, metrics})
        for (const char *secret : {"s3cret", "operator", "T0KEN", "token"})
            EXPECT_EQ(answer.find(secret), std::string::npos) << secret << " in " << answer;
    auto flat = dashtest::parseJson(json);
    EXPECT_EQ(flat["engines.0.channels.0.url"], "\"https://cdn.example/live/master.m3u8\"");
    EXPECT_EQ(flat["engines.0.channels.0.profiles.0.url"], "\"https://cdn.example/live/720p.m3u8\"");
    EXPECT_NE(metrics.find("url=\"https://cdn.example/live/master.m3u8\""), std::string::npos);
}

/* A document that is listed but cannot be opened (here: no permission; on
 * the device also one deleted between listing and opening): the library's
 * message goes to standard error, standard output is the answer alone. */
TEST_F(Dashboard, ProgramsKeepDiagnosticsOffTheAnswer)
{
    ASSERT_TRUE(dashtest::writeStatusDocument(1, 0, dashtest::channelElements("Live", 1),
                                              {dashtest::profileElements("160x90", 150000)}));
    ASSERT_TRUE(dashtest::writeStatusDocument(1, 1, dashtest::channelElements("Locked", 1),
                                              {dashtest::profileElements("160x90", 150000)}));
    ASSERT_EQ(chmod(vrl_pathf(PATH_OTT_STATUS_FMT, 1, 1).c_str(), 0), 0);
    const std::string bin = vrltest::binary_dir() + "/dashboard/cb/bin/";
    /* root reads any file; without these capabilities it is refused as anyone is */
    std::vector<std::string> prefix;
    if (geteuid() == 0)
        prefix = {"setpriv", "--bounding-set=-dac_override,-dac_read_search", "--inh-caps=-all"};
    for (const char *program : {"status", "metrics"}) {
        SCOPED_TRACE(program);
        std::vector<std::string> argv = prefix;
        argv.push_back(bin + program);
        dashtest::Ran r = dashtest::run(argv, {"VRL_ROOT=" + root.path(), std::string("SCRIPT_NAME=/bin/") + program},
                                        "", true);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out.rfind("Content-Type: ", 0), 0u) << r.out.substr(0, 200);
        EXPECT_NE(r.err.find("ott1.xml"), std::string::npos) << "the diagnostic goes to standard error: " << r.err;
        size_t blank = r.out.find("\r\n\r\n");
        ASSERT_NE(blank, std::string::npos);
        std::string body = r.out.substr(blank + 4);
        if (std::string(program) == "status") {
            auto json = dashtest::parseJson(body);
            EXPECT_EQ(json["engines.0.channels.0.readable"], "true");
            EXPECT_EQ(json["engines.0.channels.1.readable"], "false");
        } else {
            EXPECT_EQ(dashtest::samples(body)["livemon_status_document_readable{engine=\"1\",channel=\"1\"}"], "0");
            if (havePromtool()) {
                EXPECT_EQ(promtoolProblems(body), "") << body;
            }
        }
    }
}

} // namespace
