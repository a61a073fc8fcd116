/* Programs under /bin: environment, streamed output, the refusals and the
 * exit status, over a real socket pair. */
#include "webs/cgi.h"

#include "testenv.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

using namespace webs;

namespace {

// Fixture with a connected socket pair: run_program writes to sv[0] and the test reads the
// client's side from sv[1]. The process works in a temporary directory, because the program paths
// start with the relative "cb/bin/".
class CgiTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
        char cwd[4096];
        ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
        // Kept so that TearDown can leave the temporary directory before the member that owns it
        // is destroyed.
        saved_cwd = cwd;
        ASSERT_EQ(chdir(dir.path().c_str()), 0);
        vrltest::make_dirs("cb/bin");
    }
    void TearDown() override
    {
        ::close(sv[0]);
        if (sv[1] >= 0)
            ::close(sv[1]);
        ASSERT_EQ(chdir(saved_cwd.c_str()), 0);
    }
    // Writes a shell program under cb/bin and sets its execute bits; plain.txt in the first test
    // is written without this helper so that it lacks them.
    void script(const std::string &name, const std::string &body)
    {
        const std::string path = "cb/bin/" + name;
        vrltest::write_file(path, "#!/bin/sh\n" + body);
        ASSERT_EQ(chmod(path.c_str(), 0755), 0);
    }
    /* Runs the url and answers everything the client received. */
    std::string run(const std::string &url, const std::string &query, int *status)
    {
        /* The client reads while the program runs: big outputs fill the socket. */
        std::string got;
        std::thread client([&] { got = receive_all(); });
        *status = run_program(sv[0], url, query, "127.0.0.5");
        // Ends the stream for the client thread. Without it receive_all would wait for more data
        // and the join below would hang, since sv[0] itself stays open.
        shutdown(sv[0], SHUT_WR);
        client.join();
        return got;
    }
    // Collects bytes until read answers 0 at the end of the stream or fails, so the server end has
    // to be shut down or closed for it to return.
    std::string receive_all()
    {
        std::string got;
        char buf[65536];
        ssize_t n;
        while ((n = ::read(sv[1], buf, sizeof buf)) > 0)
            got.append(buf, static_cast<size_t>(n));
        return got;
    }

    vrltest::TempDir dir;
    std::string saved_cwd;
    int sv[2] = {-1, -1};
};

} // namespace

TEST_F(CgiTest, RepliesStatusLineAndProgramOutput)
{
    // The doubled backslashes leave the escapes to the shell's printf. "${NAME-unset}" prints
    // "unset" for a variable that does not exist, while one set to an empty string would print
    // nothing.
    script("status.sh", "printf 'Content-type: text/plain\\r\\n\\r\\n'\n"
                        "printf '%s|%s|%s|%s|%s|%s|%s\\n' \"$REQUEST_METHOD\" \"$REMOTE_ADDR\" \"$QUERY_STRING\" "
                        "\"$SCRIPT_NAME\" \"$SERVER_SOFTWARE\" \"${CGI_TEST_MARK-unset}\" \"${HOME-unset}\"\n");
    setenv("CGI_TEST_MARK", "server's own", 1); /* must not reach the program */
    script("ok.sh", "printf 'Content-type: text/html\\n\\nok'\n");
    script("quiet.sh", "exit 0\n");
    script("early.sh", "printf 'Content-type: text/plain\\n\\npart'\nexit 3\n");
    script("killed.sh", "printf 'x'\nkill -9 $$\n");
    // Gives 3000 lines of 100 bytes, 300000 bytes in total, which is why run needs a client that
    // reads at the same time.
    script("big.sh", "i=0\nwhile [ $i -lt 3000 ]; do printf '%099d\\n' $i; i=$((i+1)); done\n");
    // The path "cb/bin/" plus these 24 letters has 31 characters. The longer URL
    // /bin/abcdefghijklmnopqrstuvwxyz.sh is cut to the same 31, so this program answers it.
    script("abcdefghijklmnopqrstuvwx", "printf 'cut'\n");
    vrltest::write_file("cb/bin/plain.txt", "not executable");

    std::string big;
    for (int i = 0; i < 3000; i++) {
        // 99 digits, the newline and the terminating NUL.
        char line[101];
        std::snprintf(line, sizeof line, "%099d\n", i);
        big += line;
    }
    const std::string head = CGI_STATUS_LINE;
    struct Case {
        const char *url, *query;
        std::string want;
        // The program's own exit status where it exits, as with 3 for early.sh; -1 both for a
        // program killed by a signal and for a refused URL. A refused URL sends nothing at all,
        // while a missing or non-executable file still gets CGI_NO_OUTPUT and status 1.
        int status;
    } cases[] = {
        {"/bin/status.sh", "a=1",
         head + "Content-type: text/plain\r\n\r\nGET|127.0.0.5|a=1|/bin/status.sh|ternhttpd|unset|unset\n", 0},
        {"/bin/ok.sh", "", head + "Content-type: text/html\n\nok", 0},
        {"/bin/quiet.sh", "", CGI_NO_OUTPUT, 0},
        {"/bin/early.sh", "", head + "Content-type: text/plain\n\npart", 3},
        {"/bin/killed.sh", "", head + "x", -1},
        {"/bin/big.sh", "", head + big, 0},
        {"/bin/abcdefghijklmnopqrstuvwxyz.sh", "", head + "cut", 0},
        {"/bin/missing.sh", "", CGI_NO_OUTPUT, 1},
        {"/bin/plain.txt", "", CGI_NO_OUTPUT, 1},
        {"/bin/../bin/ok.sh", "", "", -1},
        {"/bin/a..b", "", "", -1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.url);
        // A value that no case expects, so a status left unset shows up as a failure.
        int status = 99;
        int fresh[2];
        // run shuts down the writing side of sv[0], so a pair serves for one case. The new pair
        // goes into sv, where TearDown finds the last one.
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fresh), 0);
        ::close(sv[0]);
        ::close(sv[1]);
        sv[0] = fresh[0];
        sv[1] = fresh[1];
        EXPECT_EQ(run(c.url, c.query, &status), c.want);
        EXPECT_EQ(status, c.status);
    }
}

TEST_F(CgiTest, OutputIsStreamedWhileTheProgramRuns)
{
    /* The program writes, then waits for the client to have seen it. */
    script("slow.sh", "printf 'Content-type: text/plain\\n\\nfirst'\n"
                      "n=0\nwhile [ ! -e go ] && [ $n -lt 600 ]; do /bin/sleep 0.05; n=$((n+1)); done\n"
                      "printf ' second'\n");
    int status = 99;
    std::thread worker([&] {
        status = run_program(sv[0], "/bin/slow.sh", "", "127.0.0.5");
        shutdown(sv[0], SHUT_WR);
    });
    std::string got;
    char buf[4096];
    // A read may return part of the output, so the pieces are gathered until the program's first
    // text has arrived.
    while (got.find("first") == std::string::npos) {
        ssize_t n = ::read(sv[1], buf, sizeof buf);
        ASSERT_GT(n, 0);
        got.append(buf, static_cast<size_t>(n));
    }
    EXPECT_FALSE(vrltest::file_exists("go"));
    // Ends the script's waiting loop. That loop also gives up by itself after 600 turns of 0.05
    // seconds, about 30 seconds, so the worker can finish even if the file is not found.
    vrltest::write_file("go", "");
    got += receive_all();
    // status is written by the worker thread and may be read only after this join.
    worker.join();
    EXPECT_EQ(got, std::string(CGI_STATUS_LINE) + "Content-type: text/plain\n\nfirst second");
    EXPECT_EQ(status, 0);
}

TEST_F(CgiTest, OnlyStandardDescriptorsAreInherited)
{
    int marker = ::open(".", O_RDONLY | O_DIRECTORY); /* inheritable on purpose */
    // Numbers 0 to 2 exist in the program as its standard descriptors, so a marker there would
    // look like a leak.
    ASSERT_GE(marker, 3);
    // The script tests its own descriptor table for the marker and for the server's socket. A leak
    // of either one changes the text, so the exact comparison with "clean" covers both.
    script("fds.sh", "[ -e /proc/self/fd/" + std::to_string(marker) +
                         " ] && printf 'leaked' || printf 'clean'\n"
                         "[ -e /proc/self/fd/" + std::to_string(sv[0]) + " ] && printf ' socket'\n");
    int status = 0;
    const std::string got = run("/bin/fds.sh", "", &status);
    ::close(marker);
    EXPECT_EQ(got, std::string(CGI_STATUS_LINE) + "clean");
}

TEST(CgiEnvironment, PathsAndTheEnvironmentArea)
{
    EXPECT_EQ(cgi_program_path("/bin/status.sh"), "cb/bin/status.sh");
    // "cb" plus the first 29 characters of the URL makes 31; the rest is dropped.
    EXPECT_EQ(cgi_program_path(std::string(40, 'x')), "cb" + std::string(29, 'x'));
    EXPECT_EQ(cgi_environment("a=1", "/bin/s", "1.2.3.4"),
              (std::vector<std::string>{"REQUEST_METHOD=GET", "REMOTE_ADDR=1.2.3.4", "QUERY_STRING=a=1",
                                        "SCRIPT_NAME=/bin/s", "SERVER_SOFTWARE=ternhttpd"}));
    /* A query that does not fit is left out; the later entries still go in. */
    const std::vector<std::string> env = cgi_environment(std::string(8200, 'q'), "/bin/s", "1.2.3.4");
    EXPECT_EQ(env, (std::vector<std::string>{"REQUEST_METHOD=GET", "REMOTE_ADDR=1.2.3.4", "SCRIPT_NAME=/bin/s",
                                             "SERVER_SOFTWARE=ternhttpd"}));
    /* Exactly filling the area still fits. */
    const size_t room = CGI_ENV_AREA - (sizeof "REQUEST_METHOD=GET") - (sizeof "REMOTE_ADDR=1.2.3.4") -
                        (sizeof "QUERY_STRING=");
    // The query takes the last byte, so SCRIPT_NAME and SERVER_SOFTWARE find no room and three
    // entries remain. With one more character the query itself is left out and the other four fit.
    EXPECT_EQ(cgi_environment(std::string(room, 'q'), "", "1.2.3.4").size(), 3u);
    EXPECT_EQ(cgi_environment(std::string(room + 1, 'q'), "", "1.2.3.4").size(), 4u);
}
