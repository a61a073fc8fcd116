/* Request statistics: accounting by kind, place and client, and the timing
 * report with its reset by deleting the file. */
#include "webs/statistics.h"

#include "testenv.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

using namespace webs;

namespace {

uint64_t g_ms = 1'000'000;
int64_t g_secs = 100;
uint64_t fake_ms() { return g_ms; }
int64_t fake_secs() { return g_secs; }

class StatsTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        g_ms = 1'000'000;
        g_secs = 100;
        vrltest::make_dirs(root.path() + "/var/opt/vrl");
    }
    /* One request of the given kind taking ms milliseconds. */
    void request(Statistics &s, uint32_t code, const std::string &url, const char *query, const std::string &client,
                 uint64_t ms, int ix = 0)
    {
        if (code == STAT_NOT_FOUND || code == STAT_TOO_MANY)
            s.note(ix, code, url, client);
        else
            s.begin(ix, code, url, query, client);
        g_ms += ms;
        s.end(ix);
    }
    std::string report(const Statistics &s) { return vrltest::read_file(s.timing_file()); }
    /* An existing timing file: the first report keeps the tables. */
    void keep_tables(const Statistics &s) { vrltest::write_file(s.timing_file(), ""); }

    vrltest::TempRoot root;
};

const std::string DASHES(96, '-');

} // namespace

TEST_F(StatsTest, ReportLinesAfterEveryKind)
{
    Statistics s(0, 4, fake_ms, fake_secs);
    EXPECT_EQ(s.timing_file(), root.path() + "/var/opt/vrl/wstiming.txt_0");
    request(s, STAT_STATIC, "cb//index.html", nullptr, "127.0.0.2", 4);
    request(s, STAT_DYNAMIC, "/extractor/core/data.xml", "a=1", "127.0.0.2", 30);
    request(s, STAT_DYNAMIC, "/extractor/core/data.xml", "", "127.0.0.3", 10);
    request(s, STAT_PROGRAM, "/bin/x.sh", "", "127.0.0.3", 7);
    request(s, STAT_NOT_FOUND, "cb//none", nullptr, "127.0.0.3", 1);
    request(s, STAT_TOO_MANY, "/extractor/x", nullptr, "127.0.0.2", 1);
    request(s, STAT_DYNAMIC, "/mxc/fwd", "10.0.0.7/extractor/core/data.xml", "127.0.0.2", 50);
    request(s, STAT_DYNAMIC, "/mxc/fwd", "10.0.0.7/index.html", "127.0.0.2", 12000);
    request(s, STAT_DYNAMIC, "/mxc/fwd", "ip=10.0.0.8/bin/run", "127.0.0.2", 9);
    g_secs += 11; /* the first end wrote at once; this one reports again */
    request(s, STAT_STATIC, "cb//main.js", nullptr, "127.0.0.3", 2);

    /* The first end reported at once and found no file: the tables started
     * afresh without that request; the global counters kept it. */
    const std::string want =
        "\nOne entry for MXC and per device that MXC forwards to :\n" + DASHES +
        "\nToomany:1  fnf:1  statlocal:4  dynlocal:2  cgilocal:1 dyn-forwards:1  stat-forwards:1  cgi-forwards:1\n" +
        DASHES + "\n" +
        "             (local)  TOT: Dyn(20ms #2 >0) Stat(1ms #3 >0) CGI(7ms #1 >0)\tLast 10s: Dyn(20ms #2) Stat(1ms "
        "#3) CGI(7ms #1)\n"
        "            10.0.0.7  TOT: Dyn(50ms #1 >0) Stat(0ms #0 >1) CGI(0ms #0 >0)\tLast 10s: Dyn(50ms #1) Stat(0ms "
        "#0) CGI(0ms #0)\n"
        "            10.0.0.8  TOT: Dyn(0ms #0 >0) Stat(0ms #0 >0) CGI(9ms #1 >0)\tLast 10s: Dyn(0ms #0) Stat(0ms "
        "#0) CGI(9ms #1)\n"
        "\nOne entry per client that accesses MXC [freak = response > 10sec] :\n" +
        DASHES +
        "\n                       ipa   DYN   avg  #req  #freak     STAT   avg  #req  #freak     CGI   avg  #req  "
        "#freak\n"
        "                  127.0.0.2         40     2       0              1     1       1              9     1       0\n"
        "                  127.0.0.3         10     1       0              1     2       0              7     1       0\n" +
        DASHES + "\n";
    EXPECT_EQ(report(s), want);

    /* The next report shows only what ended since this one. */
    g_secs += 11;
    request(s, STAT_STATIC, "cb//main.js", nullptr, "127.0.0.3", 9);
    EXPECT_NE(report(s).find("             (local)  TOT: Dyn(20ms #2 >0) Stat(3ms #4 >0) CGI(7ms #1 >0)\tLast 10s: "
                             "Dyn(0ms #0) Stat(9ms #1) CGI(0ms #0)\n"),
              std::string::npos)
        << report(s);
}

TEST_F(StatsTest, ReportsAtMostEveryElevenSeconds)
{
    Statistics s(3, 1, fake_ms, fake_secs);
    request(s, STAT_STATIC, "cb//a", nullptr, "127.0.0.2", 1);
    const std::string first = report(s);
    EXPECT_NE(first.find("statlocal:1 "), std::string::npos) << first;
    /* With only static requests the local place has no name: no place lines. */
    EXPECT_NE(first.find("cgi-forwards:0\n" + DASHES + "\n\nOne entry per client"), std::string::npos) << first;

    struct Step {
        int64_t advance;
        const char *want;
    } steps[] = {{5, "statlocal:1 "}, {5, "statlocal:1 "}, {1, "statlocal:4 "}, {-11, "statlocal:5 "}};
    for (const Step &st : steps) {
        SCOPED_TRACE(st.advance);
        g_secs += st.advance;
        request(s, STAT_STATIC, "cb//a", nullptr, "127.0.0.2", 1);
        EXPECT_NE(report(s).find(st.want), std::string::npos) << report(s);
    }
}

TEST_F(StatsTest, SlowRequestsAreCountedNotTimed)
{
    Statistics s(0, 1, fake_ms, fake_secs);
    keep_tables(s);
    struct Case {
        uint32_t code;
        uint64_t ms;
        uint32_t time, count, slow;
    } cases[] = {
        {STAT_STATIC, 12000, 0, 0, 1},
        {STAT_STATIC, 9999, 9999, 1, 1},
        {STAT_STATIC, 10000, 9999, 1, 2},
        {STAT_STATIC, 0, 9999, 2, 2},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.ms);
        request(s, c.code, "cb//big", nullptr, "127.0.0.9", c.ms);
        const StatPlace local = s.places()[0];
        const StatClient client = s.clients()[0];
        EXPECT_EQ(local.stat.time, c.time);
        EXPECT_EQ(local.stat.count, c.count);
        EXPECT_EQ(local.stat.slow, c.slow);
        EXPECT_EQ(client.stat.slow, c.slow);
        EXPECT_EQ(client.stat.count, c.count);
    }
    /* A clock that went back counts as timed. */
    s.begin(0, STAT_PROGRAM, "/bin/x", nullptr, "127.0.0.9");
    g_ms -= 50;
    s.end(0);
    EXPECT_EQ(s.places()[0].cgi.count, 1u);
}

TEST_F(StatsTest, ForwardTargetsAndClasses)
{
    Statistics s(0, 1, fake_ms, fake_secs);
    keep_tables(s);
    struct Case {
        const char *query;
        const char *place;
        int kind; /* 0 dyn, 1 stat, 2 cgi */
    } cases[] = {
        {"10.0.0.7/extractor/core/data.xml", "10.0.0.7", 0},
        {"10.0.0.7/index.html", "10.0.0.7", 1},
        {"dev=10.0.0.9/probe/x", "10.0.0.9", 0},
        {"10.0.0.9/zpl", "10.0.0.9", 0},
        {"10.0.0.9/generator/a", "10.0.0.9", 0},
        {"10.0.0.9/wdr", "10.0.0.9", 0},
        {"10.0.0.9/bin/a.sh", "10.0.0.9", 2},
        {"1234567890123456789012345678901/extractor", "<WrongFormat>", 0},
        {"nodigits/extractor", "<WrongFormat>", 1},
        {"123456789012345678901234/x", "1234567890123456789", 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.query);
        const StatGlobals before = s.globals();
        request(s, STAT_DYNAMIC, "/mxc/fwd/x", c.query, "127.0.0.2", 5);
        const StatGlobals after = s.globals();
        EXPECT_EQ(after.dynforwards - before.dynforwards, c.kind == 0 ? 1u : 0u);
        EXPECT_EQ(after.statforwards - before.statforwards, c.kind == 1 ? 1u : 0u);
        EXPECT_EQ(after.cgiforwards - before.cgiforwards, c.kind == 2 ? 1u : 0u);
        bool found = false;
        for (const StatPlace &p : s.places())
            found = found || p.name == c.place;
        EXPECT_TRUE(found);
    }
    /* Forward targets never take the local server's entry. */
    EXPECT_EQ(s.places()[0].name, "");
    EXPECT_EQ(s.globals().dynlocal, 0u);
}

TEST_F(StatsTest, DeletingTheFileResetsTheTables)
{
    Statistics s(0, 1, fake_ms, fake_secs);
    keep_tables(s);
    request(s, STAT_DYNAMIC, "/extractor/a", "", "127.0.0.2", 5);
    ASSERT_NE(report(s).find("(local)  TOT: Dyn(5ms #1 >0)"), std::string::npos);
    unlink(s.timing_file().c_str());
    g_secs += 20;
    request(s, STAT_DYNAMIC, "/extractor/a", "", "127.0.0.3", 5);
    const std::string text = report(s);
    /* The tables start from zero (the request just accounted goes too);
     * the global counters stay. */
    EXPECT_NE(text.find("dynlocal:2 "), std::string::npos) << text;
    EXPECT_EQ(text.find("(local)"), std::string::npos) << text;
    EXPECT_EQ(text.find("127.0.0."), std::string::npos) << text;
    EXPECT_EQ(s.clients()[0].address, "");
}

TEST_F(StatsTest, TwentySixthClientClearsTheClientTable)
{
    Statistics s(0, 1, fake_ms, fake_secs);
    keep_tables(s);
    for (int i = 1; i <= STAT_CLIENTS; i++)
        request(s, STAT_STATIC, "cb//a", nullptr, "10.1.0." + std::to_string(i), 1);
    request(s, STAT_STATIC, "cb//a", nullptr, "10.1.0.1", 1); /* known: no clearing */
    EXPECT_EQ(s.clients()[0].stat.count, 2u);
    request(s, STAT_STATIC, "cb//a", nullptr, "10.1.0.99", 1);
    const std::vector<StatClient> c = s.clients();
    EXPECT_EQ(c[0].address, "10.1.0.99");
    EXPECT_EQ(c[0].stat.count, 1u);
    for (size_t i = 1; i < c.size(); i++)
        EXPECT_EQ(c[i].address, "");
}

TEST_F(StatsTest, RecordsCutLongTextsAndReturnToDone)
{
    Statistics s(0, 2, fake_ms, fake_secs);
    const std::string longurl(3000, 'u');
    s.begin(1, STAT_DYNAMIC, longurl, std::string(2000, 'q').c_str(), std::string(400, 'c'));
    StatRecord r = s.record(1);
    EXPECT_EQ(r.url.size(), STAT_TEXT_MAX);
    EXPECT_EQ(r.query.size(), STAT_TEXT_MAX);
    EXPECT_EQ(r.client.size(), STAT_CLIENT_MAX);
    EXPECT_EQ(r.code, STAT_DYNAMIC);
    s.end(1);
    EXPECT_EQ(s.record(1).code, DONE_REQUEST);
}

TEST_F(StatsTest, MisuseIsAnAssertion)
{
    Statistics s(0, 2, fake_ms, fake_secs);
    EXPECT_DEATH(s.begin(2, STAT_STATIC, "x", nullptr, "c"), "ix >= 0 && ix < G_NumThreads");
    EXPECT_DEATH(s.end(-1), "ix >= 0 && ix < G_NumThreads");
    s.begin(0, STAT_STATIC, "x", nullptr, "c");
    EXPECT_DEATH(s.note(0, STAT_NOT_FOUND, "x", "c"), "st->code == DONE_REQUEST");
}

TEST_F(StatsTest, ConcurrentWorkersLoseNoCount)
{
    Statistics s(0, 4); /* real clocks: the report is written while workers run */
    const int per_thread = 500;
    std::vector<std::thread> workers;
    for (int ix = 0; ix < 4; ix++)
        workers.emplace_back([&, ix] {
            const std::string client = "127.0.0." + std::to_string(ix + 2);
            for (int i = 0; i < per_thread; i++) {
                s.begin(ix, i % 2 ? STAT_STATIC : STAT_DYNAMIC, "/extractor/x", "", client);
                s.end(ix);
            }
        });
    for (std::thread &t : workers)
        t.join();
    const StatGlobals g = s.globals();
    EXPECT_EQ(g.statlocal + g.dynlocal, 4u * per_thread);
    EXPECT_EQ(g.dynlocal, 2u * per_thread);
}
