/* The livemon program as a process: command line, rounds against a local
 * origin, channel-list changes during the wait, SIGUSR2 and restart. */
#include "capture.h"
#include "channel_list.h"
#include "engine.h"
#include "origin.h"
#include "server.h"
#include "testenv.h"

#include "clib/xmldoc.h"
#include "engine_paths.h"

#include <gtest/gtest.h>

#include <csignal>
#include <fcntl.h>
#include <pwd.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

using namespace livemon;

namespace {

// The same path serves as argv[0] in runToEnd, so the program's usage line is expected to repeat
// it word for word.
std::string livemonPath()
{
    return vrltest::binary_dir() + "/engine/livemon";
}

// A normal exit gives its exit code, and death by a signal gives 128 plus the signal number, as a
// shell reports it. A program that could not be executed shows up as 127.
struct Finished {
    int status; /* -1: still running when the time was up (then killed) */
    std::string out;
    std::string err;
};

/* Runs livemon with args to its end, at most timeoutMs; standard output
 * and error into files. */
Finished runToEnd(const std::vector<std::string> &args, const std::string &dir, int timeoutMs = 10000)
{
    std::string outPath = dir + "/out.txt";
    std::string errPath = dir + "/err.txt";
    pid_t pid = fork();
    if (pid == 0) {
        int fd = open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        dup2(fd, STDOUT_FILENO);
        int efd = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        dup2(efd, STDERR_FILENO);
        // execv wants a null-terminated array of writable char pointers. The copy is complete
        // before any pointer into it is taken, and it lives until execv, so no pointer goes stale.
        std::vector<char *> argv;
        std::string self = livemonPath();
        argv.push_back(self.data());
        std::vector<std::string> copy = args;
        for (auto &a : copy)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        execv(argv[0], argv.data());
        // Reached only when execv fails. _exit skips the exit handlers and stdio buffers inherited
        // from the test process, which would otherwise run or be written a second time.
        _exit(127);
    }
    int raw = 0;
    // With WNOHANG, waitpid returns 0 while the child still runs, so polling goes on. The call
    // that returns the pid has also reaped the child and filled raw.
    bool ended = vrltest::wait_until([&] { return waitpid(pid, &raw, WNOHANG) == pid; }, timeoutMs);
    int status = -1;
    if (ended)
        status = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
    else {
        // SIGKILL cannot be caught, so the blocking wait after it ends. It reaps the child and
        // makes sure nothing writes to the output files when they are read below.
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
    }
    return {status, vrltest::read_file(outPath), vrltest::read_file(errPath)};
}

/* Element texts of a status document opened with its checksum checked,
 * the way its readers open it (transfer errors bring apostrophes). */
bool statusValue(int engine, int id, const char *name, std::string &value)
{
    std::string path = vrl_pathf(PATH_OTT_STATUS_FMT, engine, id);
    if (!vrltest::file_exists(path))
        return false;
    XMLDOC *d = XMLDOC_New(path.c_str());
    char error[XMLDOC_ERRLEN] = "";
    bool ok = XMLDOC_Open(d, nullptr, error) == 1;
    if (ok) {
        XMLNODE *e = XMLDOC_FindElement(d, nullptr, (std::string("/stream/") + name).c_str());
        char text[1100] = "";
        ok = e && XMLDOC_GetElementText(e, text, sizeof text);
        value = text;
    }
    XMLDOC_Free(d);
    return ok;
}

// The marker keeps a missing document or element apart from an empty one: an expected alarmtxt of
// "" does not match when the document is not there.
std::string statusOf(int engine, int id, const char *name)
{
    std::string v;
    return statusValue(engine, id, name, v) ? v : "<none>";
}

// Holds one engine process under a temporary root. The root is declared before the engine, so it
// is destroyed after it. Tests follow the engine through its output lines, which mark the point it
// has reached, and then look at files and signals.
class Livemon : public ::testing::Test {
protected:
    vrltest::TempRoot root;
    vrltest::ServerProcess engine;

    void SetUp() override { vrltest::make_dirs(vrl_path(PATH_VAR_DIR)); }
    // Runs after a failed ASSERT too, so an engine does not outlive its test. SIGUSR2 ends it with
    // or without a handler installed.
    void TearDown() override
    {
        if (engine.alive())
            kill(engine.pid(), SIGUSR2);
        engine.wait();
    }

    // A failed ASSERT here returns from this helper alone; the calling test runs on and fails at
    // its next wait for output.
    void start(int engineNo, int level = 4)
    {
        ASSERT_TRUE(engine.start({livemonPath(), std::to_string(level), std::to_string(engineNo)},
                                 vrltest::ServerProcess::Output::Pipe));
    }

    /* Reads the engine's output until a line holds text; all lines read. */
    bool waitForLine(const std::string &text, int timeoutMs, std::vector<std::string> *seen = nullptr)
    {
        // The steady clock keeps the deadline right when the system time is changed.
        auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        while (std::chrono::steady_clock::now() < end) {
            // Lines read are consumed: a later call starts after the line that matched, so tests
            // must wait for lines in the order the engine prints them. Each read waits up to 100
            // ms, so the deadline can be passed by about that much.
            std::string line = engine.read_line(100);
            // Stored before the match is tested, so after success the last entry is the matching
            // line. The round time test relies on this.
            if (seen && !line.empty())
                seen->push_back(line);
            if (line.find(text) != std::string::npos)
                return true;
        }
        return false;
    }
};

} // namespace

TEST(LivemonCommandLine, UsageVersionAndEngineNumber)
{
    vrltest::TempDir dir;
    std::string usage = "Usage: " + livemonPath() + " <report-level> <engine-no>\n";
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string out; /* prefix of standard output */
    } cases[] = {
        {{}, 1, usage},
        {{"2"}, 1, usage},
        {{"2", "0"}, 1, usage},
        {{"2", "x"}, 1, usage},
        {{"--version", "5"}, 0, "livemon version 5.1.0-5\nlibcurl version "},
    };
    for (const auto &c : cases) {
        Finished r = runToEnd(c.args, dir.path());
        std::string what = ::testing::PrintToString(c.args);
        EXPECT_EQ(r.status, c.status) << what;
        // Output shorter than the prefix yields a shorter string from substr and fails the
        // comparison. The libcurl version itself is left open, as the prefix stops before it.
        EXPECT_EQ(r.out.substr(0, c.out.size()), c.out) << what;
    }
    Finished version = runToEnd({"--version"}, dir.path());
    EXPECT_EQ(version.out.back(), '\n');
    // Two newlines with the last character being one of them means two complete lines and nothing
    // after them.
    EXPECT_EQ(std::count(version.out.begin(), version.out.end(), '\n'), 2);
}

// Does without the Livemon fixture, whose SetUp would create the very directory that has to be
// missing or a file here.
TEST(LivemonStartUp, StateDirectoryThatCannotBeMadeStopsTheEngineWithItsReason)
{
    struct Case {
        const char *what;
        bool varIsFile; /* else the device's state root is missing */
        const char *reason;
    } cases[] = {
        {"no state root", false, "No such file or directory"},
        {"state root is a file", true, "Not a directory"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        vrltest::TempRoot root;
        vrltest::TempDir out;
        std::string var = vrl_path(PATH_VAR_DIR);
        var.pop_back(); /* no trailing slash: it may have to be a file */
        if (c.varIsFile)
            vrltest::write_file(var, "");
        // A usable channel list leaves the state directory as the reason for the exit.
        ASSERT_TRUE(writeChannelList({{{"sleep", "2"}}, {channelAttrs(0, "a")}}));

        Finished r = runToEnd({"2", "1"}, out.path());
        EXPECT_EQ(r.status, 1);
        std::string message = "livemon: Unable to create state directory " + vrl_pathf(PATH_OTT_STATE_FMT, 1) +
                              ": " + c.reason + "\n";
        size_t at = r.err.find(message);
        EXPECT_NE(at, std::string::npos) << r.err;
        // The first and last occurrence are at the same position only if the message appears once.
        EXPECT_EQ(r.err.rfind(message), at) << "said more than once";
        EXPECT_EQ(r.out.find("Starting livemon engine"), std::string::npos) << r.out;
        EXPECT_EQ(r.out.find("Round 0"), std::string::npos) << r.out;
        /* The missing parents stay missing. */
        EXPECT_EQ(vrltest::file_exists(var), c.varIsFile);
    }
}

TEST_F(Livemon, Sigusr2LeavesTheLockFileAndRestartClearsIt)
{
    // Both files are put there before the first start, as if an earlier run had left them. They
    // have to be gone by the time the start line is printed.
    std::string lock = vrl_pathf(PATH_OTT_LOCK_FMT, 3);
    std::string stale = vrl_pathf(PATH_OTT_STATE_FMT, 3) + "/ott_ch_9_0.ts";
    vrltest::write_file(lock, "");
    vrltest::write_file(stale, "old");
    ASSERT_TRUE(writeChannelList({{{"sleep", "2"}},
                                  {{{"engine", "3"}, {"id", "0"}, {"name", "a"}, {"address", "http://127.0.0.1:1/a"}}}}));
    start(3);
    ASSERT_TRUE(waitForLine("Starting livemon engine 3!", 10000));
    EXPECT_FALSE(vrltest::file_exists(lock));
    EXPECT_FALSE(vrltest::file_exists(stale));
    // This line comes after round 0, so the signal arrives during the wait between rounds and not
    // in the middle of a fetch.
    ASSERT_TRUE(waitForLine("Sleep time is 2", 10000));

    ASSERT_EQ(kill(engine.pid(), SIGUSR2), 0);
    // Exit code 1 shows that the engine handled the signal and ended itself; death by the signal's
    // default action would give 128 + SIGUSR2.
    EXPECT_EQ(engine.wait(), 1);
    EXPECT_TRUE(vrltest::file_exists(lock));
    std::string leftover = vrl_pathf(PATH_OTT_STATE_FMT, 3) + "/ott_ch_0_0.ts";
    vrltest::write_file(leftover, "half written");

    start(3);
    ASSERT_TRUE(waitForLine("Starting livemon engine 3!", 10000));
    EXPECT_FALSE(vrltest::file_exists(lock));
    EXPECT_FALSE(vrltest::file_exists(leftover));
    EXPECT_TRUE(vrltest::file_exists(vrl_pathf(PATH_OTT_STATE_FMT, 3)));
}

TEST_F(Livemon, Sigusr1IsOnlyReported)
{
    ASSERT_TRUE(writeChannelList({{{"sleep", "2"}}, {}}));
    start(2, 1);
    ASSERT_TRUE(waitForLine("Starting livemon engine 2!", 10000));
    ASSERT_EQ(kill(engine.pid(), SIGUSR1), 0);
    // The text holds the signal's number; SIGUSR1 is 10 on Linux for x86 and ARM.
    ASSERT_TRUE(waitForLine("Got signal 10", 5000));
    EXPECT_TRUE(engine.alive());
    EXPECT_FALSE(vrltest::file_exists(vrl_pathf(PATH_OTT_LOCK_FMT, 2)));
}

TEST_F(Livemon, IgnoredSigusr1AtStartLeavesBothSignalsAlone)
{
    ASSERT_TRUE(writeChannelList({{{"sleep", "2"}}, {}}));
    /* Whoever starts the engine ignores SIGUSR1; the child inherits that. */
    struct sigaction ignore {}, previous {};
    // An ignored signal stays ignored across exec, while a handler function would be reset to the
    // default action. SIG_IGN is therefore what the engine can inherit.
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    ASSERT_EQ(sigaction(SIGUSR1, &ignore, &previous), 0);
    start(2, 1);
    // Restored as soon as the engine is started, so that the test process and the tests after this
    // one keep their own setting. The engine has its own copy by then.
    ASSERT_EQ(sigaction(SIGUSR1, &previous, nullptr), 0);
    ASSERT_TRUE(waitForLine("Starting livemon engine 2!", 10000));

    ASSERT_EQ(kill(engine.pid(), SIGUSR1), 0);
    std::vector<std::string> seen;
    // That a message is absent can be checked only over a span of output. Reading on to the next
    // round gives the engine time to report the signal if it were going to.
    EXPECT_TRUE(waitForLine("Round 1", 10000, &seen));
    for (const std::string &line : seen)
        EXPECT_EQ(line.find("Got signal"), std::string::npos) << line;
    EXPECT_TRUE(engine.alive());

    /* No handler for SIGUSR2 either: it ends the engine as the signal does,
     * without the lock file. */
    ASSERT_EQ(kill(engine.pid(), SIGUSR2), 0);
    EXPECT_EQ(engine.wait(), 128 + SIGUSR2);
    EXPECT_FALSE(vrltest::file_exists(vrl_pathf(PATH_OTT_LOCK_FMT, 2)));
}

TEST(LivemonStartUp, PrivilegeDropWithoutTheEngineUserOnlyLogs)
{
    // With the user present, dropPrivileges would get past the lookup and could change the ids of
    // the whole test process, which later tests share.
    if (getpwnam("mx30"))
        GTEST_SKIP() << "user mx30 exists here; dropping to it would change this test process";
    uid_t uid = getuid(), euid = geteuid();
    gid_t gid = getgid(), egid = getegid();
    /* The system log messages also go to standard error. */
    openlog("livemon-test", LOG_PERROR, LOG_USER);
    vrltest::captureStderr();
    dropPrivileges();
    std::string logged = vrltest::capturedStderr();
    closelog();
    EXPECT_NE(logged.find("Unable to drop privileges. Unable to find user mx30: "), std::string::npos) << logged;
    // These texts would come from steps after the user lookup. Their absence, together with the
    // single newline counted below, shows that the function stopped at the failed lookup.
    EXPECT_EQ(logged.find("group"), std::string::npos) << logged;
    EXPECT_EQ(logged.find("Unable to switch"), std::string::npos) << logged;
    EXPECT_EQ(std::count(logged.begin(), logged.end(), '\n'), 1) << logged;
    /* and the process runs on as it is */
    EXPECT_EQ(getuid(), uid);
    EXPECT_EQ(geteuid(), euid);
    EXPECT_EQ(getgid(), gid);
    EXPECT_EQ(getegid(), egid);
}

TEST_F(Livemon, ListChangeEndsTheWaitWithinASecond)
{
    Attributes a = {{"engine", "1"}, {"id", "0"}, {"name", "a"}, {"address", "http://127.0.0.1:1/a"}};
    Attributes b = {{"engine", "1"}, {"id", "5"}, {"name", "b"}, {"address", "http://127.0.0.1:1/b"}};
    ASSERT_TRUE(writeChannelList({{{"sleep", "60"}}, {a}}));
    start(1);
    // Round 0 is over and the 60 s wait has begun, so the new list is written during the wait. No
    // status document exists yet at this point.
    ASSERT_TRUE(waitForLine("Sleep time is 60", 15000));
    EXPECT_FALSE(vrltest::file_exists(vrl_pathf(PATH_OTT_STATUS_FMT, 1, 0)));

    /* Against a 60 s round, the documents appear only if the wait ended. */
    ASSERT_TRUE(writeChannelList({{{"sleep", "60"}}, {a, b}}));
    // Channel 5 is in the new list only, so its name cannot come from the first one. The 5 s limit
    // is far below the 60 s that an undisturbed wait would take.
    ASSERT_TRUE(vrltest::wait_until([] { return statusOf(1, 5, "name") == "b"; }, 5000));
    EXPECT_TRUE(waitForLine("Round 1", 5000));
    EXPECT_EQ(statusOf(1, 0, "active"), "false");
}

TEST_F(Livemon, ChannelTypesAndTransferErrorsInStatusDocuments)
{
    vrltest::ScriptedOrigin origin;
    origin.route("/hls.m3u8", R"({"body": "#EXTM3U\n#EXT-X-VERSION:3\n"})");
    origin.route("/dash.mpd", R"({"body": "<?xml version=\"1.0\"?>\n<MPD type=\"static\"><Period/></MPD>\n"})");
    origin.route("/ss/Manifest", R"({"body": "<SmoothStreamingMedia MajorVersion=\"2\"></SmoothStreamingMedia>\n"})");
    origin.route("/hds.f4m", R"({"body": "<manifest xmlns=\"http://ns.adobe.com/f4m/1.0\"><media url=\"s\"/></manifest>\n"})");
    origin.route("/text.txt", R"({"body": "just text\n"})");
    // Channel 6 asks for this path but has to report the address it was redirected to, with the
    // type of the manifest found there.
    origin.route("/moved.m3u8", R"({"redirect": "/hls.m3u8"})");
    struct Case {
        int id;
        std::string path;
        const char *type;
        const char *alarmid;
        std::string alarmtxt; /* "*" = not checked */
        std::string url;
    } cases[] = {
        {0, "/hls.m3u8", "HLS", "0", "", origin.url("/hls.m3u8")},
        /* recognised, but too bare for their handlers */
        {1, "/dash.mpd", "DASH", "2670", "Malformed manifest", origin.url("/dash.mpd")},
        {2, "/ss/Manifest", "Smoothstream", "2670", "Malformed manifest", origin.url("/ss/Manifest")},
        {3, "/hds.f4m", "HDS", "0", "", origin.url("/hds.f4m")},
        {4, "/text.txt", "Unknown", "2900", "Unknown manifest format", origin.url("/text.txt")},
        {5, "/missing.m3u8", "Unknown", "2654", "404 Client error (127.0.0.1) (missing.m3u8)",
         origin.url("/missing.m3u8")},
        {6, "/moved.m3u8", "HLS", "0", "", origin.url("/hls.m3u8")},
    };
    ChannelList list{{{"sleep", "2"}}, {}};
    for (const auto &c : cases)
        list.channels.push_back({{"engine", "1"},
                                 {"id", std::to_string(c.id)},
                                 {"name", "ch" + std::to_string(c.id)},
                                 {"address", origin.url(c.path)}});
    // Nothing is expected to listen on port 1, so this transfer fails at the connection, unlike
    // channel 5, which gets an HTTP answer of 404.
    list.channels.push_back({{"engine", "1"}, {"id", "7"}, {"name", "down"}, {"address", "http://127.0.0.1:1/x.m3u8"}});
    ASSERT_TRUE(writeChannelList(list));
    start(1);
    /* Holding channel 0's next fetch keeps round 1 from rewriting documents
     * while they are read. */
    ASSERT_TRUE(waitForLine("Sleep time is", 20000));
    // Replaced only after round 0 has fetched the original. Earlier, round 0 itself would be held;
    // later, round 1 might already have passed channel 0.
    origin.route("/hls.m3u8", R"({"delay": 20, "body": "#EXTM3U\n"})");
    // Round 0's documents are written between the sleep line and this one, so the expected
    // roundcount is 1.
    ASSERT_TRUE(waitForLine("Round 1", 10000));
    for (const auto &c : cases) {
        EXPECT_EQ(statusOf(1, c.id, "type"), c.type) << c.path;
        EXPECT_EQ(statusOf(1, c.id, "alarmid"), c.alarmid) << c.path;
        EXPECT_EQ(statusOf(1, c.id, "alarmtxt"), c.alarmtxt) << c.path;
        EXPECT_EQ(statusOf(1, c.id, "url"), c.url) << c.path;
        EXPECT_EQ(statusOf(1, c.id, "roundcount"), "1") << c.path;
        EXPECT_EQ(statusOf(1, c.id, "active"), "false") << c.path;
    }
    EXPECT_EQ(statusOf(1, 7, "type"), "Unknown");
    EXPECT_EQ(statusOf(1, 7, "alarmid"), "2610");
    EXPECT_EQ(statusOf(1, 7, "profile_count"), "-1");
    // Channel 1 got an HTTP answer, but its manifest counts as malformed: the HTTP file is there
    // and the MF file is not.
    EXPECT_FALSE(vrltest::file_exists(vrl_pathf(PATH_OTT_CH_MF_FMT, 1, 1)));
    EXPECT_TRUE(vrltest::file_exists(vrl_pathf(PATH_OTT_CH_HTTP_FMT, 1, 1)));
}

TEST_F(Livemon, RoundLongerThanTheRoundTimeIsFollowedAtOnce)
{
    vrltest::ScriptedOrigin origin;
    origin.route("/slow.m3u8", R"({"delay": 1.6, "body": "#EXTM3U\n"})");
    ASSERT_TRUE(writeChannelList(
        {{{"sleep", "2"}}, {{{"engine", "1"}, {"id", "0"}, {"name", "slow"}, {"address", origin.url("/slow.m3u8")}}}}));
    start(1);
    std::vector<std::string> lines;
    ASSERT_TRUE(waitForLine("Sleep time is", 30000, &lines));
    int sleep = -1, elapsed = -1;
    // Parses the line that ended the wait. Both numbers must be read, or the checks below would
    // work with the initial -1.
    ASSERT_EQ(std::sscanf(lines.back().c_str(), "Sleep time is %d current roundtime is %d", &sleep, &elapsed), 2);
    ASSERT_EQ(sleep, 2);
    // Must be above the round time of 2, or a wait would be due and the test would prove nothing.
    ASSERT_GE(elapsed, 3);
    /* Each second waited would have added one to roundTime. */
    ASSERT_TRUE(waitForLine("Round 1", 5000));
    // If the line said 3, the document must say 3 as well; one second of waiting would have made
    // it 4.
    EXPECT_EQ(statusOf(1, 0, "roundTime"), std::to_string(elapsed));
}
