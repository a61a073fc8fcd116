/* The history the recorder keeps: incidents raised and cleared per channel
 * and profile, one sample per round, availability per day; the answers
 * read from it; and the database through a kill -9, a corrupt file and a
 * full disk (the database's size budget). */
#include "dashboard/dashboard_paths.h"
#include "dashboard/history.h"
#include "dashboard/json_writer.h"
#include "dashboard/status_reader.h"
#include "server.h"
#include "status_fixture.h"

#include <gtest/gtest.h>

#include <csignal>
#include <sqlite3.h>
#include <sstream>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using dashtest::Elements;

constexpr std::time_t T0 = 1765900800; /* 2025-12-16 16:00:00 UTC */
constexpr int SECOND = 1000;

/* A channel as read back from its document: round, channel alarm, and each
 * profile's alarm (code 0: none). */
dashboard::ChannelStatus channel(int engine, int id, long round, int alarm, const std::vector<int> &profileAlarms)
{
    Elements ch = dashtest::channelElements("News, \"late\"", static_cast<int>(profileAlarms.size()));
    dashtest::set(ch, "roundcount", std::to_string(round));
    dashtest::set(ch, "alarmid", std::to_string(alarm));
    dashtest::set(ch, "alarmtxt", alarm ? "Manifest HTTP " + std::to_string(alarm) : "");
    std::vector<Elements> profiles;
    for (size_t i = 0; i < profileAlarms.size(); i++) {
        Elements p = dashtest::profileElements("p" + std::to_string(i), 100000 * (i + 1));
        dashtest::set(p, "alarmid", std::to_string(profileAlarms[i]));
        dashtest::set(p, "alarmtxt", profileAlarms[i] ? "Chunk error " + std::to_string(profileAlarms[i]) : "");
        dashtest::set(p, "dlbitrate", std::to_string(1000000 + round));
        profiles.push_back(p);
    }
    EXPECT_TRUE(dashtest::writeStatusDocument(engine, id, ch, profiles));
    return dashboard::readChannel(engine, id, vrl_pathf(PATH_OTT_STATUS_FMT, engine, id), T0);
}

std::vector<std::string> lines(const std::string &text)
{
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);) {
        if (!l.empty() && l.back() == '\r')
            l.pop_back();
        out.push_back(l);
    }
    return out;
}

long long count(sqlite3 *db, const char *sql)
{
    sqlite3_stmt *s = nullptr;
    long long n = -1;
    if (sqlite3_prepare_v2(db, sql, -1, &s, nullptr) == SQLITE_OK && sqlite3_step(s) == SQLITE_ROW)
        n = sqlite3_column_int64(s, 0);
    sqlite3_finalize(s);
    return n;
}

class History : public testing::Test {
protected:
    void SetUp() override
    {
        vrltest::make_dirs(vrl_path(PATH_VAR_DIR));
        settings.db = vrl_path(PATH_HISTORY_DB);
    }
    vrltest::TempRoot root;
    history::Settings settings;
};

/* Rounds of one channel with two profiles: each raise and clear becomes
 * one incident with its code and text, a changed code a new one; a round
 * read twice is sampled once; availability counts rounds with a channel
 * alarm. */
TEST_F(History, IncidentsSamplesAndAvailabilityFollowTheRounds)
{
    struct Round {
        long round;
        int alarm;
        std::vector<int> profiles;
    };
    const Round rounds[] = {
        {1, 0, {0, 0}}, {2, 0, {0, 23}}, {2, 0, {0, 23}}, {3, 4, {0, 23}},  {4, 4, {0, 0}},
        {5, 7, {0, 0}}, {6, 0, {0, 0}},  {7, 0, {0, 0}},  {8, 0, {0, 23}},
    };
    history::HistoryWriter writer(settings);
    std::string note, error;
    ASSERT_TRUE(writer.open(&note)) << note;
    EXPECT_EQ(note, "");
    std::time_t t = T0;
    for (const Round &r : rounds) {
        ASSERT_TRUE(writer.record({channel(1, 3, r.round, r.alarm, r.profiles)}, t, &error)) << error;
        t += 4;
    }
    history::Db db = history::openForReading(settings.db);
    ASSERT_TRUE(db);
    std::vector<std::string> csv = lines(history::incidentsCsv(db.get(), 1, 3, 0, t));
    EXPECT_EQ(csv, (std::vector<std::string>{
                       "engine,channel,channel_name,profile,code,text,start,end,duration_seconds",
                       "1,3,\"News, \"\"late\"\"\",p1,23,Chunk error 23,2025-12-16T16:00:04Z,2025-12-16T16:00:16Z,12",
                       "1,3,\"News, \"\"late\"\"\",,4,Manifest HTTP 4,2025-12-16T16:00:12Z,2025-12-16T16:00:20Z,8",
                       "1,3,\"News, \"\"late\"\"\",,7,Manifest HTTP 7,2025-12-16T16:00:20Z,2025-12-16T16:00:24Z,4",
                       "1,3,\"News, \"\"late\"\"\",p1,23,Chunk error 23,2025-12-16T16:00:32Z,,4",
                   }));
    EXPECT_EQ(lines(history::availabilityCsv(db.get(), -1, -1, 0, t)),
              (std::vector<std::string>{"day_utc,engine,channel,channel_name,rounds,rounds_in_alarm,availability",
                                        "2025-12-16,1,3,\"News, \"\"late\"\"\",8,3,0.62500"}));

    auto json = dashtest::parseJson(history::historyJson(db.get(), 1, 3, T0, T0 + 600));
    ASSERT_FALSE(json.empty());
    EXPECT_EQ(json["profiles.length"], "2");
    EXPECT_EQ(json["profiles.1.name"], "\"p1\"");
    EXPECT_EQ(json["samples.length"], "16") << "eight rounds of two profiles";
    EXPECT_EQ(json["samples.0.0"], std::to_string(T0));
    EXPECT_EQ(json["samples.0.2"], "1000001") << "download rate of round 1";
    EXPECT_EQ(json["samples.3.5"], "23") << "profile 1's alarm in round 2";
    EXPECT_EQ(json["incidents.length"], "4");
    EXPECT_EQ(json["incidents.0.end"], "null") << "newest first, still open";
    EXPECT_EQ(json["incidents.1.code"], "7");
    /* Another channel, or a time before anything: empty, still valid. */
    auto none = dashtest::parseJson(history::historyJson(db.get(), 2, 3, T0, T0 + 600));
    EXPECT_EQ(none["samples.length"], "0");
    EXPECT_EQ(none["incidents.length"], "0");
}

/* A recorder that restarts takes up the incidents still open: a clear
 * after the restart ends the same incident, none is opened twice. */
TEST_F(History, OpenIncidentsSurviveARestart)
{
    std::string note, error;
    {
        history::HistoryWriter writer(settings);
        ASSERT_TRUE(writer.open(&note));
        ASSERT_TRUE(writer.record({channel(1, 0, 1, 4, {0})}, T0, &error)) << error;
    }
    history::HistoryWriter writer(settings);
    ASSERT_TRUE(writer.open(&note));
    ASSERT_TRUE(writer.record({channel(1, 0, 2, 4, {0})}, T0 + 4, &error)) << error;
    ASSERT_TRUE(writer.record({channel(1, 0, 3, 0, {0})}, T0 + 8, &error)) << error;
    EXPECT_EQ(count(writer.db(), "SELECT COUNT(*) FROM incidents"), 1);
    EXPECT_EQ(count(writer.db(), "SELECT end - start FROM incidents"), 8);
}

/* Retention drops what is older than its days; samples older than a day
 * are thinned to one per profile per interval. */
TEST_F(History, RetentionAndThinning)
{
    settings.retention_days = 2;
    settings.thin_to_seconds = 60;
    history::HistoryWriter writer(settings);
    std::string note, error;
    ASSERT_TRUE(writer.open(&note));
    /* Three days of rounds every 20 s for one profile; an incident on day 1. */
    const std::time_t start = T0, end = T0 + 3 * 86400;
    const dashboard::ChannelStatus quiet = channel(1, 0, 1, 0, {0}), alarmed = channel(1, 0, 1, 4, {0});
    long round = 0;
    for (std::time_t t = start; t < end; t += 20) {
        bool alarm = t >= start + 100 && t < start + 200;
        ASSERT_TRUE(writer.record({dashtest::inRound(alarm ? alarmed : quiet, ++round)}, t, &error)) << error;
    }
    ASSERT_TRUE(writer.maintain(end, &error)) << error;
    sqlite3 *db = writer.db();
    EXPECT_EQ(count(db, "SELECT COUNT(*) FROM incidents"), 0) << "closed before the retention";
    EXPECT_GE(count(db, "SELECT MIN(t) FROM samples"), end - 2 * 86400);
    /* The last day in full (one per 20 s), the day before one per minute. */
    std::string recent = "SELECT COUNT(*) FROM samples WHERE t >= " + std::to_string(end - 86400);
    std::string older = "SELECT COUNT(*) FROM samples WHERE t < " + std::to_string(end - 86400);
    EXPECT_EQ(count(db, recent.c_str()), 86400 / 20);
    EXPECT_NEAR(count(db, older.c_str()), 86400 / 60, 2);
}

/* A database that cannot grow (here its size budget; a full disk answers
 * the same): recording stops with the reason, nothing half-written, and
 * resumes when room is made. */
TEST_F(History, AFullDatabaseStopsAndResumes)
{
    settings.max_bytes = 96 * 1024;
    settings.retention_days = 1;
    history::HistoryWriter writer(settings);
    std::string note, error;
    ASSERT_TRUE(writer.open(&note));
    std::time_t t = T0;
    long round = 0;
    bool full = false;
    const dashboard::ChannelStatus c = channel(1, 0, 1, 0, {0, 0, 0, 0});
    for (int i = 0; i < 20000 && !full; i++, t += 4)
        full = !writer.record({dashtest::inRound(c, ++round)}, t, &error);
    ASSERT_TRUE(full) << "the budget was never reached";
    EXPECT_TRUE(writer.full()) << error;
    EXPECT_NE(error.find("full"), std::string::npos) << error;
    /* Every round kept has all four profiles: the failed one left nothing. */
    EXPECT_EQ(count(writer.db(), "SELECT COUNT(*) FROM (SELECT t FROM samples GROUP BY t HAVING COUNT(*) <> 4)"), 0);
    const long long kept = count(writer.db(), "SELECT SUM(rounds) FROM availability");
    EXPECT_EQ(count(writer.db(), "SELECT COUNT(DISTINCT t) FROM samples"), kept);
    /* Two days later the retention makes room and recording goes on. */
    t += 2 * 86400;
    ASSERT_TRUE(writer.maintain(t, &error)) << error;
    EXPECT_TRUE(writer.record({dashtest::inRound(c, ++round)}, t, &error)) << error;
    EXPECT_FALSE(writer.full());
}

/* A file that is no database (or a damaged one) is moved aside and a fresh
 * database started; the note says so. */
TEST_F(History, ACorruptFileIsMovedAsideAndStartedAfresh)
{
    struct Case {
        const char *what;
        std::string content;
    };
    std::string damaged;
    {
        /* A real database with its first page overwritten halfway. */
        history::HistoryWriter writer(settings);
        std::string note, error;
        ASSERT_TRUE(writer.open(&note));
        ASSERT_TRUE(writer.record({channel(1, 0, 1, 4, {0})}, T0, &error));
    }
    damaged = vrltest::read_file(settings.db);
    for (size_t i = 100; i < 4096 && i < damaged.size(); i++)
        damaged[i] = static_cast<char>(0xA5);
    const Case cases[] = {{"text", "this is no database\n"}, {"damaged", damaged}};
    for (const Case &k : cases) {
        SCOPED_TRACE(k.what);
        vrltest::remove_tree(vrl_path(PATH_VAR_DIR));
        vrltest::make_dirs(vrl_path(PATH_VAR_DIR));
        vrltest::write_file(settings.db, k.content);
        history::HistoryWriter writer(settings);
        std::string note, error;
        ASSERT_TRUE(writer.open(&note)) << note;
        EXPECT_NE(note.find("moved aside to " + settings.db + ".corrupt-"), std::string::npos) << note;
        EXPECT_NE(note.find("started afresh"), std::string::npos) << note;
        std::string aside = note.substr(note.find(settings.db + ".corrupt-"));
        aside = aside.substr(0, aside.find(';'));
        EXPECT_EQ(vrltest::read_file(aside), k.content) << "the old file is kept as it was";
        EXPECT_TRUE(writer.record({channel(1, 0, 1, 0, {0})}, T0, &error)) << error;
        EXPECT_EQ(count(writer.db(), "SELECT COUNT(*) FROM samples"), 1);
    }
}

/* The recorder as the device runs it, on documents rewritten round after
 * round: incidents through inotify within a second or two, a kill -9 at
 * any moment leaves a database that opens with whole rounds only, and a
 * restarted recorder goes on. */
TEST_F(History, RecorderSurvivesKill9)
{
    const std::string recorder = vrltest::binary_dir() + "/dashboard/recorder";
    const std::string bin = vrltest::binary_dir() + "/dashboard/cb/bin/";
    long round = 0;
    auto writeRound = [&](int alarm) {
        round++;
        for (int id = 0; id < 8; id++)
            channel(1, id, round, id == 5 ? alarm : 0, {0, 0, 0, 0});
    };
    writeRound(0);
    for (int attempt = 0; attempt < 4; attempt++) {
        SCOPED_TRACE("attempt " + std::to_string(attempt));
        vrltest::ServerProcess rec;
        ASSERT_TRUE(rec.start({recorder, "--scan-seconds", "1"}, vrltest::ServerProcess::Output::Discard));
        /* Rounds as fast as the documents can be written, until the kill. */
        auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(600 + 350 * attempt);
        while (std::chrono::steady_clock::now() < until)
            writeRound(attempt % 2 ? 4 : 0);
        if (attempt == 0) {
            /* The channel's alarm arrived through the watch. */
            writeRound(4);
            auto incident = [&] {
                dashtest::Ran r = dashtest::run({bin + "incidents"}, {"VRL_ROOT=" + root.path(),
                                                                      "QUERY_STRING=engine=1&channel=5"});
                return r.out.find("\n1,5,") != std::string::npos;
            };
            EXPECT_TRUE(vrltest::wait_until(incident, 5 * SECOND));
        }
        ASSERT_EQ(kill(rec.pid(), SIGKILL), 0);
        rec.wait();

        history::Db db = history::openForReading(settings.db);
        ASSERT_TRUE(db);
        EXPECT_EQ(count(db.get(), "SELECT COUNT(*) FROM pragma_quick_check WHERE quick_check = 'ok'"), 1);
        EXPECT_GT(count(db.get(), "SELECT COUNT(*) FROM samples"), 0);
        EXPECT_EQ(count(db.get(), "SELECT COUNT(*) FROM (SELECT engine, channel, t FROM samples "
                                  "GROUP BY engine, channel, t HAVING COUNT(*) <> 4)"),
                  0)
            << "every sampled round has all its profiles";
        EXPECT_LE(count(db.get(), "SELECT COUNT(*) FROM incidents WHERE end IS NULL"), 8);
    }
    /* The status program shows the recorder's last word. */
    dashtest::Ran status = dashtest::run({bin + "status"}, {"VRL_ROOT=" + root.path()});
    auto json = dashtest::parseJson(status.out.substr(status.out.find("\r\n\r\n") + 4));
    EXPECT_EQ(json["recorder.recording"], "true") << status.out.substr(0, 400);
}

/* What the recorder says of itself reaches /bin/status; the state file
 * is rewritten in place at one size, so saying "full" needs no new block. */
TEST_F(History, TheRecordersStateIsShownInStatus)
{
    const std::string state = vrl_path(PATH_HISTORY_STATE);
    const std::string bin = vrltest::binary_dir() + "/dashboard/cb/bin/";
    struct Case {
        bool recording;
        std::string message, shown;
    };
    const Case cases[] = {
        {true, "recording", "\"recording\""},
        {false, "not recording since 1765900800: history database full (database or disk is full)",
         "\"not recording since 1765900800: history database full (database or disk is full)\""},
        {false, "line\nbreak \"quoted\"", "\"line break \\\"quoted\\\"\""},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.message);
        ASSERT_TRUE(history::writeState(state, {k.recording, T0, k.message}));
        EXPECT_EQ(vrltest::read_file(state).size(), 1024u);
        dashtest::Ran r = dashtest::run({bin + "status"}, {"VRL_ROOT=" + root.path()}, "", true);
        auto json = dashtest::parseJson(r.out.substr(r.out.find("\r\n\r\n") + 4));
        EXPECT_EQ(json["recorder.recording"], k.recording ? "true" : "false");
        EXPECT_EQ(json["recorder.updated"], std::to_string(T0));
        EXPECT_EQ(json["recorder.message"], k.shown);
    }
    unlink(state.c_str());
    dashtest::Ran r = dashtest::run({bin + "status"}, {"VRL_ROOT=" + root.path()}, "", true);
    EXPECT_EQ(dashtest::parseJson(r.out.substr(r.out.find("\r\n\r\n") + 4))["recorder"], "null");
}

/* The answers as the web server runs them. */
TEST_F(History, ProgramsAnswerFromTheHistory)
{
    {
        history::HistoryWriter writer(settings);
        std::string note, error;
        ASSERT_TRUE(writer.open(&note));
        std::time_t now = std::time(nullptr);
        ASSERT_TRUE(writer.record({channel(2, 1, 1, 0, {0})}, now - 2, &error));
        ASSERT_TRUE(writer.record({channel(2, 1, 2, 9, {0})}, now - 1, &error));
    }
    const std::string bin = vrltest::binary_dir() + "/dashboard/cb/bin/";
    struct Case {
        const char *name, *query, *type, *has;
    };
    const Case cases[] = {
        {"history", "engine=2&channel=1&since=-600", "application/json", "\"incidents\":[{\"profile\":\"\",\"code\":9"},
        {"history", "engine=2", "text/plain", "history needs engine=<n>&channel=<m>"},
        {"incidents", "", "text/csv; charset=utf-8", ",9,Manifest HTTP 9,"},
        {"incidents", "engine=1", "text/csv; charset=utf-8", "engine,channel,channel_name"},
        {"availability", "since=-86400", "text/csv; charset=utf-8", "\",2,1,0.50000\r\n"},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(std::string(k.name) + "?" + k.query);
        dashtest::Ran r = dashtest::run({bin + k.name}, {"VRL_ROOT=" + root.path(),
                                                         std::string("QUERY_STRING=") + k.query},
                                        "", true);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out.rfind(std::string("Content-Type: ") + k.type + "\r\n", 0), 0u) << r.out;
        EXPECT_NE(r.out.find(k.has), std::string::npos) << r.out;
    }
    dashtest::Ran none = dashtest::run({bin + "incidents"}, {"VRL_ROOT=/nonexistent"}, "", true);
    EXPECT_NE(none.out.find("\r\n\r\nengine,channel,"), std::string::npos) << "no history yet: the header line";
}

} // namespace
