/* The dashboard page in headless Chromium over fixture status documents,
 * served by a small loopback server that runs the tree's programs: the
 * state of each card, the alarm-first overview and its filters, the page
 * after failed polls, and cards across an engine restart. */
#include "dashboard/dashboard_paths.h"
#include "clib/analysis_doc.h"
#include "dashboard/history.h"
#include "loopback_script.h"
#include "status_fixture.h"
#include "server.h"
#include "testenv.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <regex>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using dashtest::Elements;

/* The dashboard's tree served by page_server.py with the given options. */
class PageServer : public dashtest::LoopbackScript {
public:
    bool start(const std::vector<std::string> &options)
    {
        return LoopbackScript::start("page_server.py", {vrltest::binary_dir() + "/dashboard/cb"}, options);
    }
};

/* The page's DOM after budget_ms of virtual time in a window width px wide. */
std::string pageDom(const std::string &url, int width, int budget_ms)
{
    vrltest::TempDir profile;
    dashtest::Ran r = dashtest::run(
        {"timeout", "60", "/usr/bin/chromium", "--headless", "--no-sandbox", "--disable-gpu", "--no-first-run",
         "--disable-dev-shm-usage", "--hide-scrollbars", "--window-size=" + std::to_string(width) + ",900",
         "--user-data-dir=" + profile.path(), "--virtual-time-budget=" + std::to_string(budget_ms), "--dump-dom",
         url},
        {}, "", true);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("<pre id=\"script-errors\" hidden=\"\"></pre>"), std::string::npos)
        << "script errors on the page: " << r.out;
    return r.out;
}

struct Card {
    std::string key, state, cls, text;
    bool hidden = false;
};

std::string attribute(const std::string &tag, const std::string &name)
{
    std::smatch m;
    if (std::regex_search(tag, m, std::regex(" " + name + "=\"([^\"]*)\"")))
        return m[1];
    return "";
}

/* The cards in document order. */
std::vector<Card> cards(const std::string &dom)
{
    std::vector<Card> out;
    std::regex open("<section [^>]*>");
    for (std::sregex_iterator it(dom.begin(), dom.end(), open), stop; it != stop; ++it) {
        std::string tag = it->str();
        Card c{attribute(tag, "data-key"), attribute(tag, "data-state"), attribute(tag, "class"), "",
               tag.find(" hidden") != std::string::npos};
        size_t start = it->position() + tag.size();
        c.text = dom.substr(start, dom.find("</section>", start) - start);
        out.push_back(c);
    }
    return out;
}

std::vector<std::string> keys(const std::vector<Card> &cs)
{
    std::vector<std::string> out;
    for (const Card &c : cs)
        out.push_back(c.key);
    return out;
}

bool writeChannel(int engine, int id, const std::string &name, const std::vector<Elements> &profiles,
                  const std::string &alarm = "")
{
    Elements ch = dashtest::channelElements(name, static_cast<int>(profiles.size()));
    dashtest::set(ch, "roundTime", "1");
    if (!alarm.empty()) {
        dashtest::set(ch, "alarmid", alarm);
        dashtest::set(ch, "alarmtxt", "Manifest HTTP 404");
    }
    return dashtest::writeStatusDocument(engine, id, ch, profiles);
}

Elements profile(const std::string &name, const std::string &alarm = "")
{
    Elements p = dashtest::profileElements(name, 800000);
    if (!alarm.empty()) {
        dashtest::set(p, "alarmid", alarm);
        dashtest::set(p, "alarmtxt", "Chunk HTTP 503 from the origin");
    }
    return p;
}

class DashboardPage : public testing::Test {
protected:
    void SetUp() override
    {
        if (access("/usr/bin/chromium", X_OK) != 0)
            GTEST_SKIP() << "chromium is not installed (scripts/install-deps.sh)";
    }
    vrltest::TempRoot root;
};

/* One channel in each state, at the width of a monitoring-room screen: a
 * failing profile makes its channel degraded (not OK) with the error in
 * view; the overview lists the channels that are not OK worst first; a
 * count shows only its channels when clicked. */
TEST_F(DashboardPage, EveryStateHasItsColourAndTheWorstComeFirst)
{
    const std::vector<Elements> quiet = {profile("1080p"), profile("720p"), profile("480p"), profile("360p")};
    ASSERT_TRUE(writeChannel(1, 0, "Quiet", quiet));
    ASSERT_TRUE(writeChannel(1, 1, "Backup failing", {profile("1080p"), profile("720p"), profile("480p"),
                                                      profile("360p", "23")}));
    ASSERT_TRUE(writeChannel(1, 2, "Stalled", quiet));
    struct timespec old[2] = {{time(nullptr) - 600, 0}, {time(nullptr) - 600, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, vrl_pathf(PATH_OTT_STATUS_FMT, 1, 2).c_str(), old, 0), 0);
    vrltest::write_file(vrl_pathf(PATH_OTT_STATUS_FMT, 1, 10), "<stream><name>cut");
    ASSERT_TRUE(writeChannel(2, 3, "Down", quiet, "4"));

    /* Where each profile error lies against its card's visible area, then
     * which cards stay after a click on the degraded count. */
    vrltest::TempDir work;
    vrltest::write_file(work.path() + "/probe.js", R"JS(
setTimeout(function () {
  var out = [];
  document.querySelectorAll('td.perr').forEach(function (td) {
    if (!td.textContent) return;
    var box = td.closest('.body').getBoundingClientRect(), r = td.getBoundingClientRect();
    out.push('error ' + td.closest('section').getAttribute('data-key') + ' ' +
      (r.left >= box.left && r.right <= box.right + 0.5 ? 'visible' : 'hidden'));
  });
  document.querySelector('#counts button.degraded').click();
  document.querySelectorAll('section.card').forEach(function (s) {
    if (!s.hidden) out.push('shown ' + s.getAttribute('data-key'));
  });
  var pre = document.createElement('pre');
  pre.id = 'probe';
  pre.textContent = out.join('\n');
  document.body.appendChild(pre);
}, 4500);
)JS");
    PageServer server;
    ASSERT_TRUE(server.start({"--inject", work.path() + "/probe.js"}));
    std::string dom = pageDom(server.url("/index.html"), 1500, 7000);

    std::vector<Card> cs = cards(dom);
    ASSERT_EQ(keys(cs), (std::vector<std::string>{"1/0", "1/1", "1/2", "1/10", "2/3"})) << dom;
    struct Expect {
        const char *state, *badge;
    };
    const Expect expected[] = {
        {"ok", ">OK<"}, {"degraded", ">DEGRADED 1/4<"}, {"stalled", ">STALLED<"}, {"unreadable", ">UNREADABLE<"},
        {"alarm", ">ALARM 4 for 0 min<"}};
    for (size_t i = 0; i < cs.size(); i++) {
        SCOPED_TRACE(cs[i].key);
        EXPECT_EQ(cs[i].state, expected[i].state);
        EXPECT_EQ(cs[i].cls, std::string("card ") + expected[i].state);
        EXPECT_NE(cs[i].text.find(expected[i].badge), std::string::npos) << cs[i].text;
    }
    /* The failing profile's error is on the card's error line too. */
    EXPECT_NE(cs[1].text.find("<div class=\"error\">360p: 23 Chunk HTTP 503 from the origin</div>"),
              std::string::npos)
        << cs[1].text;

    std::smatch m;
    ASSERT_TRUE(std::regex_search(dom, m, std::regex("<nav id=\"overview\">(.*?)</nav>")));
    std::string nav = m[1];
    std::vector<std::string> order;
    std::regex item("class=\"item ([a-z]+)\" href=\"#card-[0-9]+-[0-9]+\" data-key=\"([0-9/]+)\"");
    for (std::sregex_iterator it(nav.begin(), nav.end(), item), stop; it != stop; ++it)
        order.push_back((*it)[1].str() + " " + (*it)[2].str());
    EXPECT_EQ(order, (std::vector<std::string>{"alarm 2/3", "degraded 1/1", "stalled 1/2", "unreadable 1/10"}));
    for (const char *count : {">1 in alarm<", ">1 degraded<", ">1 stalled<", ">1 unreadable<", ">1 ok<"})
        EXPECT_NE(dom.find(count), std::string::npos) << count;

    ASSERT_TRUE(std::regex_search(dom, m, std::regex("<pre id=\"probe\">([^<]*)</pre>"))) << dom;
    EXPECT_EQ(m[1].str(), "error 1/1 visible\nshown 1/1");
}

/* Polls that fail after the page has shown the channels: no card keeps
 * its colour; each says it is unknown and since when. */
TEST_F(DashboardPage, FailedPollsMakeEveryCardUnknown)
{
    ASSERT_TRUE(writeChannel(1, 0, "Quiet", {profile("720p")}));
    ASSERT_TRUE(writeChannel(1, 1, "Down", {profile("720p")}, "4"));
    PageServer server;
    ASSERT_TRUE(server.start({"--fail-after", "2"}));
    std::string dom = pageDom(server.url("/index.html"), 1280, 9000);
    std::vector<Card> cs = cards(dom);
    ASSERT_EQ(cs.size(), 2u) << dom;
    for (const Card &c : cs) {
        SCOPED_TRACE(c.key);
        EXPECT_EQ(c.cls, "card unknown");
        EXPECT_NE(c.text.find(">UNKNOWN<"), std::string::npos) << c.text;
        EXPECT_TRUE(std::regex_search(c.text, std::regex("no status since [0-9:]+.*HTTP 503"))) << c.text;
        EXPECT_EQ(c.text.find("s ago"), std::string::npos) << "no age that stands still: " << c.text;
    }
    EXPECT_TRUE(std::regex_search(dom, std::regex("status unavailable since [0-9:]+.*: HTTP 503"))) << dom;
}

/* Engine 1 restarts (its documents go, then come back) while engine 2 runs
 * on: the cards stay in engine and channel order and engine 1's channels
 * keep the plot history of before the restart. */
TEST_F(DashboardPage, CardsKeepTheirOrderAndHistoryAcrossARestart)
{
    vrltest::TempDir before, during;
    auto writeUnder = [](const std::string &dir, const std::vector<std::pair<int, int>> &channels) {
        std::string saved = std::getenv("VRL_ROOT");
        setenv("VRL_ROOT", dir.c_str(), 1);
        vrltest::make_dirs(vrl_pathf(PATH_OTT_STATE_FMT, 1));
        bool ok = true;
        for (auto [engine, id] : channels)
            ok = ok && writeChannel(engine, id, "e" + std::to_string(engine) + "c" + std::to_string(id),
                                    {profile("720p")});
        setenv("VRL_ROOT", saved.c_str(), 1);
        return ok;
    };
    ASSERT_TRUE(writeUnder(before.path(), {{1, 0}, {1, 1}, {2, 0}}));
    ASSERT_TRUE(writeUnder(during.path(), {{2, 0}}));
    ASSERT_TRUE(writeUnder(root.path(), {{1, 1}, {1, 0}, {2, 0}}));
    PageServer server;
    ASSERT_TRUE(server.start({"--phase", "1", before.path(), "--phase", "4", during.path(), "--phase", "5",
                              root.path()}));
    std::string dom = pageDom(server.url("/index.html"), 1500, 12000);
    std::vector<Card> cs = cards(dom);
    ASSERT_EQ(keys(cs), (std::vector<std::string>{"1/0", "1/1", "2/0"})) << dom;
    auto points = [](const Card &c) {
        std::smatch m;
        return std::regex_search(c.text, m, std::regex("<polyline[^>]* points=\"([^\"]*)\"")) ?
                   std::count(m[1].first, m[1].second, ' ') + 1 : 0;
    };
    EXPECT_GE(points(cs[2]), 5) << cs[2].text;
    EXPECT_GE(points(cs[0]), points(cs[2]) - 1) << "engine 1's plot kept its points from before the restart";
}

/* A page opened afresh (as after a reload) draws its plots from the
 * recorder's history at once, times the alarm from when it was raised and
 * lists the last incidents. */
TEST_F(DashboardPage, PlotsAndAlarmTimesComeFromTheHistory)
{
    vrltest::make_dirs(vrl_path(PATH_VAR_DIR));
    ASSERT_TRUE(writeChannel(1, 0, "Quiet", {profile("720p"), profile("360p")}));
    ASSERT_TRUE(writeChannel(1, 1, "Down", {profile("720p")}, "4"));
    const std::string quiet = vrl_pathf(PATH_OTT_STATUS_FMT, 1, 0), down = vrl_pathf(PATH_OTT_STATUS_FMT, 1, 1);
    const std::time_t now = time(nullptr);
    history::Settings settings;
    settings.db = vrl_path(PATH_HISTORY_DB);
    history::HistoryWriter writer(settings);
    std::string note, error;
    ASSERT_TRUE(writer.open(&note)) << note;
    dashboard::ChannelStatus a = dashboard::readChannel(1, 0, quiet, now), b = dashboard::readChannel(1, 1, down, now);
    long round = 0;
    for (std::time_t t = now - 12 * 60 - 20; t < now; t += 4) {
        round++;
        ASSERT_TRUE(writer.record({dashtest::inRound(a, round), dashtest::inRound(b, round)}, t, &error)) << error;
    }
    PageServer server;
    ASSERT_TRUE(server.start({}));
    std::string dom = pageDom(server.url("/index.html"), 1500, 3000);
    std::vector<Card> cs = cards(dom);
    ASSERT_EQ(cs.size(), 2u) << dom;
    EXPECT_NE(cs[1].text.find(">ALARM 4 for 12 min<"), std::string::npos) << cs[1].text;
    EXPECT_TRUE(std::regex_search(cs[1].text, std::regex("<li class=\"open\">[0-9:]+( [AP]M)? 4 Manifest HTTP 404 · for 12 min</li>")))
        << cs[1].text;
    std::smatch m;
    ASSERT_TRUE(std::regex_search(cs[0].text, m, std::regex("<polyline[^>]* points=\"([^\"]*)\""))) << cs[0].text;
    EXPECT_GE(std::count(m[1].first, m[1].second, ' ') + 1, 100) << "ten minutes of rounds from the history";
}

} // namespace

/* The loudness the extractor measures is plotted on the cards of channels
 * it measures sound on, in LUFS; other cards get no empty loudness plot. */
TEST_F(DashboardPage, LoudnessIsPlottedWhereTheExtractorMeasuresSound)
{
    ASSERT_TRUE(writeChannel(1, 0, "With sound", {profile("720p")}));
    ASSERT_TRUE(writeChannel(1, 1, "Without analysis", {profile("720p")}));
    analysis::Document doc;
    doc.source = "content";
    doc.engine = 1;
    doc.channel = 0;
    doc.updated = time(nullptr);
    doc.profile(0).figures.push_back({"loudness_short_term", -23.0, "LUFS"});
    std::string error;
    ASSERT_TRUE(analysis::write(vrl_pathf(PATH_OTT_ANALYSIS_FMT, 1, 0, "content"), doc, &error)) << error;
    PageServer server;
    ASSERT_TRUE(server.start({}));
    std::string dom = pageDom(server.url("/index.html"), 1500, 6000);
    std::vector<Card> cs = cards(dom);
    ASSERT_EQ(keys(cs), (std::vector<std::string>{"1/0", "1/1"})) << dom;
    EXPECT_NE(cs[0].text.find("aria-label=\"loudness (short-term)\""), std::string::npos) << cs[0].text;
    EXPECT_NE(cs[0].text.find("top -23.0 LUFS"), std::string::npos) << cs[0].text;
    EXPECT_EQ(cs[1].text.find("loudness"), std::string::npos) << cs[1].text;
}
