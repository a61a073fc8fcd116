/* terncon on a real terminal (tmux) against the server-application stand-in. */
#include "debug/print.h"
#include "ipc_namespace.h"
#include "serverapp.h"
#include "testenv.h"
#include "tmux_console.h"

#include <csignal>
#include <fstream>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <thread>
#include <vector>

using testing::HasSubstr;
using testing::Not;
using vrltest::TmuxConsole;

namespace {

const std::string kEq78 = "  " + std::string(78, '=');
const std::string kDash78 = "  " + std::string(78, '-');
const char *kMarker = "@@NO-REDRAW-SINCE@@";

class Terncon : public testing::Test {
protected:
    void SetUp() override
    {
        REQUIRE_PRIVATE_IPC();
        set_report_level(1);
        ASSERT_TRUE(app.start());
    }

    /* terncon in a pane, with the terminal settings noted before and after
     * and its exit status in files. */
    void start(int height = 50)
    {
        const std::string d = files.path();
        /* The shell outlives a Ctrl-C meant for terncon. */
        const std::string cmd = "trap : INT; stty -g > " + d + "/before; " + vrltest::binary_dir() + "/terminal/terncon; echo $? > " +
                                d + "/status.tmp; stty -g > " + d + "/after; mv " + d + "/status.tmp " + d +
                                "/status; exec sleep 600";
        console = std::make_unique<TmuxConsole>(cmd, 100, height);
        ASSERT_TRUE(console->started());
    }
    void start_at_menu(int height = 50)
    {
        start(height);
        ASSERT_TRUE(console->wait_for("Menu: /tern/extractor/core/setup/ethernet/", 15000)) << console->screen_text();
    }
    std::string file(const char *name) { return vrltest::file_exists(files.path() + "/" + name) ? vrltest::read_file(files.path() + "/" + name) : ""; }
    /* The exit status once terncon has ended; -1 when it still runs. */
    int exit_status(int timeout_ms)
    {
        vrltest::wait_until([&] { return !file("status").empty(); }, timeout_ms);
        const std::string s = file("status");
        return s.empty() ? -1 : std::stoi(s);
    }
    void press(const std::string &keys)
    {
        for (char c : keys) {
            console->keys(std::string(1, c));
            std::this_thread::sleep_for(std::chrono::milliseconds(150));
        }
    }
    void line(const std::string &text)
    {
        if (!text.empty())
            console->keys(text);
        console->keys("Enter", false);
    }
    int terncon_pid()
    {
        const int shell = console->pane_pid();
        std::ifstream in("/proc/" + std::to_string(shell) + "/task/" + std::to_string(shell) + "/children");
        int pid = -1;
        in >> pid;
        return pid;
    }
    bool menu_is(const std::string &path) { return console->wait_for("  Menu: " + path + "\n", 5000); }

    vrltest::TempRoot root;
    vrltest::TempDir files;
    vrltest::ServerApp app;
    std::unique_ptr<TmuxConsole> console;
};

TEST_F(Terncon, StartMenuShowsHeaderSubmenusAndBothPropertyLayouts)
{
    start_at_menu();
    const std::vector<std::string> screen = console->screen();
    ASSERT_GE(screen.size(), 16u);
    EXPECT_THAT(screen[0], testing::StartsWith("  Device terminal management version 5.1.0-5 ("));
    const std::vector<std::string> expected = {
        "  Menu: /tern/extractor/core/setup/ethernet/",
        kEq78,
        "  <0> Back     <9> Exit",
        kDash78,
        "  <A> ipaddress             - 192.168.1.20     Management port address",
        "  <B> netmask               - 255.255.255.0",
        "  <C> gateway               - 192.168.1.1",
        "  <D> hostname              - probe1           Name on the network",
        "  <E> mtu                   - 1500             Largest packet",
        "  <F> dhcp                  - false",
        "  <G> speed                 - auto             Link speed",
        "  <H> ipv6address           - fe80::1",
        "      macaddress           - 00:11:22:33:44:55",
        "      linkstate            - up",
        kDash78,
    };
    EXPECT_EQ(std::vector<std::string>(screen.begin() + 1, screen.begin() + 1 + static_cast<long>(expected.size())),
              expected);
}

TEST_F(Terncon, NavigatesMenusAndLeavesWithZeroZeroRestoringTheTerminal)
{
    start_at_menu();
    press("0");
    ASSERT_TRUE(menu_is("/tern/extractor/core/setup/"));
    std::string s = console->screen_text();
    EXPECT_THAT(s, HasSubstr("  <1> ethernet\n  <2> time\n  <3> security\n" + kDash78 + "\n\n"));

    press("2");
    ASSERT_TRUE(menu_is("/tern/extractor/core/setup/time/"));
    EXPECT_THAT(console->screen_text(), HasSubstr("  <A> ntpserver             - 192.168.1.1\n"
                                                  "  <B> timezone              - UTC\n"));
    press("00");
    ASSERT_TRUE(menu_is("/tern/extractor/core/"));
    press("2");
    ASSERT_TRUE(menu_is("/tern/extractor/core/status/"));
    EXPECT_THAT(console->screen_text(), HasSubstr("      uptime               - 12345\n"));

    /* A 90-character path widens both separators. */
    press("004");
    ASSERT_TRUE(menu_is("/tern/extractor/a_long_menu_name_to_widen_the_separator/"));
    press("1");
    const std::string long_path = "/tern/extractor/a_long_menu_name_to_widen_the_separator/and_a_second_name_to_reach_ninety/";
    ASSERT_EQ(long_path.size(), 90u);
    ASSERT_TRUE(menu_is(long_path));
    s = console->screen_text();
    EXPECT_THAT(s, HasSubstr("\n  " + std::string(90, '=') + "\n"));
    EXPECT_THAT(s, HasSubstr("\n  " + std::string(90, '-') + "\n"));

    press("000");
    ASSERT_TRUE(menu_is("/tern/"));
    press("0");
    ASSERT_TRUE(console->wait_for("Press <0> again to exit", 5000));
    press("x"); /* the question is dropped: one 0 more asks again */
    EXPECT_EQ(exit_status(1000), -1);
    press("0");
    EXPECT_EQ(exit_status(1000), -1);
    ASSERT_TRUE(console->wait_for("Press <0> again to exit", 5000));
    press("0");
    EXPECT_EQ(exit_status(5000), 1);
    EXPECT_FALSE(file("before").empty());
    EXPECT_EQ(file("after"), file("before"));
}

struct Edit {
    const char *key;
    const char *prompt;
    const char *typed;
    const char *set_line;   /* what the stand-in reports, nullptr: no change sent */
    const char *shown;      /* the property's line afterwards */
    bool invalid;
};

class TernconEdits : public Terncon {
protected:
    void run(const std::vector<Edit> &edits)
    {
        start_at_menu();
        for (const Edit &e : edits) {
            SCOPED_TRACE(std::string(e.key) + " '" + e.typed + "'");
            press(e.key);
            ASSERT_TRUE(console->wait_for(e.prompt, 5000)) << console->screen_text();
            line(e.typed);
            if (e.invalid) {
                EXPECT_TRUE(console->wait_for("Invalid value!", 5000)) << console->screen_text();
            }
            /* The menu is drawn again at once, with the value as edited. */
            ASSERT_TRUE(console->wait_gone(e.prompt, 10000)) << console->screen_text();
            EXPECT_TRUE(console->wait_for(std::string(e.shown) + "\n", 5000)) << console->screen_text();
            /* Lines come in order: an edit that should not have been sent would show up here first. */
            if (e.set_line) {
                EXPECT_EQ(app.wait_for("set ", 5000), e.set_line);
            }
        }
    }
};

TEST_F(TernconEdits, NumbersAddressesAndFlags)
{
    const char *mtu_prompt = "Please enter new value for mtu >";
    const char *ipa_prompt = "Enter new value in dotted-decimal format [A.B.C.D]:"; /* screen lines lose trailing blanks */
    const char *bol_prompt = "Please enter new value for dhcp (t or f)>";
    run({
        {"e", mtu_prompt, "1400", "set /tern/extractor/core/setup/ethernet/mtu = 1400",
         "  <E> mtu                   - 1400             Largest packet", false},
        {"E", mtu_prompt, "", nullptr, "  <E> mtu                   - 1400             Largest packet", false},
        {"e", mtu_prompt, "42x", "set /tern/extractor/core/setup/ethernet/mtu = 42",
         "  <E> mtu                   - 42               Largest packet", false},
        {"b", ipa_prompt, "192.168.1.300", nullptr, "  <B> netmask               - 255.255.255.0", false},
        {"b", ipa_prompt, "", nullptr, "  <B> netmask               - 255.255.255.0", false},
        {"b", ipa_prompt, "255.255.0.0", "set /tern/extractor/core/setup/ethernet/netmask = 255.255.0.0",
         "  <B> netmask               - 255.255.0.0", false},
        {"f", bol_prompt, "x", nullptr, "  <F> dhcp                  - false", true},
        {"f", bol_prompt, "", nullptr, "  <F> dhcp                  - false", false},
        {"f", bol_prompt, "Tak", "set /tern/extractor/core/setup/ethernet/dhcp = true",
         "  <F> dhcp                  - true", false},
    });
}

TEST_F(TernconEdits, TextsChoicesAndIpv6)
{
    const char *sel_prompt = "1:auto 2:10 3:100 >";
    run({
        {"g", sel_prompt, "4", nullptr, "  <G> speed                 - auto             Link speed", true},
        {"g", sel_prompt, "2", "set /tern/extractor/core/setup/ethernet/speed = 10",
         "  <G> speed                 - 10               Link speed", false},
        {"d", "Please enter new value for hostname >", "edge 7  ", "set /tern/extractor/core/setup/ethernet/hostname = edge 7",
         "  <D> hostname              - edge 7           Name on the network", false},
        {"d", "Please enter new value for hostname >", "", "set /tern/extractor/core/setup/ethernet/hostname = ",
         "  <D> hostname              -                  Name on the network", false},
        {"h", "Please enter new value for ipv6address >", "2001:db8::7",
         "set /tern/extractor/core/setup/ethernet/ipv6address = 2001:db8::7",
         "  <H> ipv6address           - 2001:db8::7", false},
    });
}

TEST_F(Terncon, SameDocumentIsNotRedrawnAndAChangeElsewhereIsShownAfterThePause)
{
    start_at_menu();
    /* terncon's own change: the next document equals the one it shows. */
    press("e");
    ASSERT_TRUE(console->wait_for("Please enter new value for mtu >", 5000));
    line("1400");
    EXPECT_EQ(app.wait_for("set ", 5000), "set /tern/extractor/core/setup/ethernet/mtu = 1400");
    ASSERT_TRUE(console->wait_for("  <E> mtu                   - 1400             Largest packet\n", 5000));
    console->print_on_screen(kMarker);
    ASSERT_TRUE(console->wait_for(kMarker, 2000));
    std::this_thread::sleep_for(std::chrono::seconds(3)); /* three fetches of an unchanged document */
    EXPECT_THAT(console->screen_text(), HasSubstr(kMarker));

    EXPECT_EQ(vrltest::ask_channel("/extractor/core/setup/ethernet/", "mtu=9000"), "Content-type: text/plain\r\n\r\nOK\n");
    EXPECT_TRUE(console->wait_for("  <E> mtu                   - 9000             Largest packet\n", 15000))
        << console->screen_text();
    EXPECT_THAT(console->screen_text(), Not(HasSubstr(kMarker)));
}

TEST_F(Terncon, KeysBeforeTheFirstDocumentAreDropped)
{
    vrltest::ask_channel("/extractor/testbed/config", "broken=1");
    start();
    ASSERT_TRUE(console->wait_for("Error parsing xml doc: ", 10000)) << console->screen_text();
    press("9");
    press("00");
    std::this_thread::sleep_for(std::chrono::milliseconds(2500)); /* some key rounds pass */
    EXPECT_EQ(exit_status(0), -1);

    vrltest::ask_channel("/extractor/testbed/config", "broken=0");
    ASSERT_TRUE(console->wait_for("Menu: /tern/extractor/core/setup/ethernet/", 10000)) << console->screen_text();
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    EXPECT_EQ(exit_status(0), -1);
    press("9");
    EXPECT_EQ(exit_status(5000), 1);
    EXPECT_EQ(file("after"), file("before"));
}

TEST_F(Terncon, OnlyTheFirstHundredPropertiesGetKeys)
{
    start_at_menu(120);
    press("00031");
    ASSERT_TRUE(menu_is("/tern/extractor/lists/many/"));
    const std::string s = console->screen_text();
    EXPECT_THAT(s, HasSubstr("  <A> p001                  - v1\n"));
    EXPECT_THAT(s, HasSubstr("  <Z> p026                  - v26\n"));
    for (int i = 101; i <= 105; ++i)
        EXPECT_THAT(s, HasSubstr("      p" + std::to_string(i) + "                 - v" + std::to_string(i) + "\n"));
    press("b"); /* upper-cased: the second property */
    EXPECT_TRUE(console->wait_for("Please enter new value for p002 >", 5000));
}

TEST_F(Terncon, EndingBySignalInRawModeRestoresTheTerminal)
{
    struct Case {
        const char *name;
        int signal;
        bool by_key;
    };
    for (const Case &k : {Case{"SIGTERM", SIGTERM, false}, Case{"Ctrl-C", SIGINT, true}, Case{"SIGABRT", SIGABRT, false}}) {
        SCOPED_TRACE(k.name);
        std::remove((files.path() + "/status").c_str());
        start_at_menu();
        press("00000"); /* up to the top, then waiting for a key in raw mode */
        ASSERT_TRUE(console->wait_for("Press <0> again to exit", 5000)) << console->screen_text();
        if (k.by_key)
            console->keys("C-c", false);
        else
            kill(terncon_pid(), k.signal);
        EXPECT_EQ(exit_status(5000), 128 + k.signal);
        EXPECT_FALSE(file("before").empty());
        EXPECT_EQ(file("after"), file("before"));
        console.reset();
    }
}

TEST_F(Terncon, MenuVanishingFromTheTreeEndsWithAnAssertionAndARestoredTerminal)
{
    start_at_menu();
    press("02");
    ASSERT_TRUE(menu_is("/tern/extractor/core/setup/time/"));
    EXPECT_EQ(vrltest::ask_channel("/extractor/testbed/remove", "path=/tern/extractor/core/setup/time"),
              "Content-type: text/plain\r\n\r\nOK\n");
    EXPECT_EQ(exit_status(15000), 128 + SIGABRT);
    EXPECT_EQ(file("after"), file("before"));
    EXPECT_THAT(vrltest::read_file(root.path() + "/tmp/ASSERTS"), HasSubstr("s->cnode != NULL"));
}

TEST(TernconProgram, VersionLine)
{
    vrltest::TempDir dir;
    vrltest::ServerProcess p;
    ASSERT_TRUE(p.start({vrltest::binary_dir() + "/terminal/terncon", "--version"}, vrltest::ServerProcess::Output::Pipe));
    EXPECT_EQ(p.read_line(5000), "terncon version 5.1.0-5");
    EXPECT_EQ(p.wait(), 0);
}

} // namespace
