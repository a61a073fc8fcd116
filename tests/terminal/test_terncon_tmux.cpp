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
const char *kCtrlD = "<Ctrl-D>"; /* end of input instead of a line */
const std::string kEthernet = "/tern/extractor/core/setup/ethernet/";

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
    void start(int height = 50, int width = 100)
    {
        const std::string d = files.path();
        /* The shell outlives a Ctrl-C meant for terncon. */
        const std::string cmd = "trap : INT; stty -g > " + d + "/before; " + vrltest::binary_dir() + "/terminal/terncon; echo $? > " +
                                d + "/status.tmp; stty -g > " + d + "/after; mv " + d + "/status.tmp " + d +
                                "/status; exec sleep 600";
        console = std::make_unique<TmuxConsole>(cmd, width, height);
        ASSERT_TRUE(console->started());
    }
    void start_at_menu(int height = 50, int width = 100)
    {
        start(height, width);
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
        if (text == kCtrlD) {
            console->keys("C-d", false);
            return;
        }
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
    /* The stand-in again, serving the tree in xml. */
    void serve(std::string xml)
    {
        /* One element per line, as the document files are written. */
        for (size_t pos = 0; (pos = xml.find("><", pos)) != std::string::npos; pos += 2) {
            const bool leaf_end = xml[pos + 2] == '/' && xml[xml.rfind('<', pos) + 1] != '/';
            if (!leaf_end)
                xml.insert(pos + 1, "\n");
        }
        const std::string path = files.path() + "/config.xml";
        vrltest::write_file(path, "<?xml version=\"1.0\"?>\n" + xml + "\n");
        app.stop();
        ASSERT_TRUE(app.start({"--config", path}));
    }
    /* The screen stays without text for a while (keys have had their effect). */
    void expect_absent_for(const std::string &text, int ms)
    {
        std::this_thread::sleep_for(std::chrono::milliseconds(ms));
        EXPECT_THAT(console->screen_text(), Not(HasSubstr(text)));
    }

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
    void run(const std::vector<Edit> &edits, int width = 100)
    {
        start_at_menu(50, width);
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
    /* screen lines lose trailing blanks */
    const char *ipa_prompt = "Please enter new value for netmask\nEnter new value in dotted-decimal format [A.B.C.D]:";
    const char *bol_prompt = "Please enter new value for dhcp (t or f)>";
    run({
        {"e", mtu_prompt, "1400", "set /tern/extractor/core/setup/ethernet/mtu = 1400",
         "  <E> mtu                   - 1400             Largest packet", false},
        {"E", mtu_prompt, "", nullptr, "  <E> mtu                   - 1400             Largest packet", false},
        {"e", mtu_prompt, "42x", nullptr, "  <E> mtu                   - 1400             Largest packet", true},
        {"e", mtu_prompt, "42", "set /tern/extractor/core/setup/ethernet/mtu = 42",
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

TEST_F(TernconEdits, MalformedNumbersAddressesAndEndOfInputChangeNothing)
{
    const char *mtu_prompt = "Please enter new value for mtu >";
    const char *ipa_prompt = "Please enter new value for gateway\nEnter new value in dotted-decimal format [A.B.C.D]:";
    const char *host_prompt = "Please enter new value for hostname >";
    const char *sel_prompt = "1:auto 2:10 3:100 >";
    const std::string gateway = "  <C> gateway               - 192.168.1.1";
    const std::string mtu = "  <E> mtu                   - 1500             Largest packet";
    const std::string host = "  <D> hostname              - probe1           Name on the network";
    run({
        {"c", ipa_prompt, "192.168.1", nullptr, gateway.c_str(), true},
        {"c", ipa_prompt, "192.168.1.2.3", nullptr, gateway.c_str(), true},
        {"c", ipa_prompt, "10..1.2", nullptr, gateway.c_str(), true},
        {"c", ipa_prompt, "10.0.0.1x", nullptr, gateway.c_str(), true},
        {"c", ipa_prompt, kCtrlD, nullptr, gateway.c_str(), false},
        {"e", mtu_prompt, "15OO", nullptr, mtu.c_str(), true},
        {"e", mtu_prompt, "99999999999", nullptr, mtu.c_str(), true},
        {"e", mtu_prompt, "1.5", nullptr, mtu.c_str(), true},
        {"e", mtu_prompt, kCtrlD, nullptr, mtu.c_str(), false},
        {"d", host_prompt, kCtrlD, nullptr, host.c_str(), false},
        {"d", host_prompt, std::string(64, 'h').c_str(), nullptr, host.c_str(), true},
        {"d", host_prompt, "a\tb", nullptr, host.c_str(), true},
        {"g", sel_prompt, "2x", nullptr, "  <G> speed                 - auto             Link speed", true},
        {"c", ipa_prompt, "10.0.0.254", "set /tern/extractor/core/setup/ethernet/gateway = 10.0.0.254",
         "  <C> gateway               - 10.0.0.254", false},
        {"d", host_prompt, std::string(63, 'h').c_str(),
         ("set /tern/extractor/core/setup/ethernet/hostname = " + std::string(63, 'h')).c_str(),
         ("  <D> hostname              - " + std::string(63, 'h') + "Name on the network").c_str(), false},
    }, 200);
}

TEST_F(Terncon, ArrowAndFunctionKeysSelectNothing)
{
    start_at_menu();
    /* Up ends in 'A', Left in 'D', F1 in 'P', F5 and PageDown in '~'. */
    for (const char *k : {"Up", "Left", "F1", "F5", "NPage", "Escape"}) {
        SCOPED_TRACE(k);
        console->keys(k, false);
        expect_absent_for("new value", 700);
    }
    press("\n"); /* Enter would store an empty text in an opened prompt */
    expect_absent_for("new value", 700);
    EXPECT_TRUE(menu_is(kEthernet));

    /* Inside a line, an arrow key is refused rather than stored as ^[[D. */
    press("d");
    ASSERT_TRUE(console->wait_for("Please enter new value for hostname >", 5000));
    console->keys("ab");
    console->keys("Left", false);
    console->keys("c");
    console->keys("Enter", false);
    EXPECT_TRUE(console->wait_for("Invalid value!", 5000)) << console->screen_text();
    ASSERT_TRUE(console->wait_gone("Invalid value!", 10000));
    ASSERT_TRUE(console->wait_for("  <D> hostname              - probe1  ", 5000));

    /* A lone Escape does not swallow the key after it. */
    console->keys("Escape", false);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    press("e");
    ASSERT_TRUE(console->wait_for("Please enter new value for mtu >", 5000)) << console->screen_text();
    line("1400");
    EXPECT_EQ(app.wait_for("set ", 5000), "set /tern/extractor/core/setup/ethernet/mtu = 1400");
}

TEST_F(Terncon, KeysPastTheFirstPageSelectWhatTheyAreShownBeside)
{
    start_at_menu(60);
    press("0002");
    ASSERT_TRUE(menu_is("/tern/extractor/inputs/"));
    std::string s = console->screen_text();
    EXPECT_THAT(s, HasSubstr("  <0> Back     <9> Exit\n  <+> Next page  (page 1 of 2)\n  <1> input1\n"));
    EXPECT_THAT(s, HasSubstr("  <8> input8\n" + kDash78 + "\n"));
    EXPECT_THAT(s, Not(HasSubstr("input9")));
    press("+");
    ASSERT_TRUE(console->wait_for("(page 2 of 2)", 5000));
    EXPECT_THAT(console->screen_text(), HasSubstr("  <-> Previous page  (page 2 of 2)\n  <1> input9\n  <2> input10\n"));
    press("2");
    ASSERT_TRUE(menu_is("/tern/extractor/inputs/input10/"));

    press("0031");
    ASSERT_TRUE(menu_is("/tern/extractor/lists/many/"));
    s = console->screen_text();
    EXPECT_THAT(s, HasSubstr("  <A> p001                  - v1\n"));
    EXPECT_THAT(s, HasSubstr("  <Z> p026                  - v26\n" + kDash78 + "\n"));
    EXPECT_THAT(s, Not(HasSubstr("p027")));
    press("++");
    ASSERT_TRUE(console->wait_for("(page 3 of 5)", 5000));
    s = console->screen_text();
    EXPECT_THAT(s, HasSubstr("  <A> p053                  - v53\n"));
    EXPECT_THAT(s, HasSubstr("  <Z> p078                  - v78\n"));
    press("a"); /* lower case, as typed: the property shown beside A */
    ASSERT_TRUE(console->wait_for("Please enter new value for p053 >", 5000));
    line("x53");
    EXPECT_EQ(app.wait_for("set ", 5000), "set /tern/extractor/lists/many/p053 = x53");
    ASSERT_TRUE(console->wait_for("  <A> p053                  - x53\n", 5000)); /* the page stays */
    press("++");
    ASSERT_TRUE(console->wait_for("(page 5 of 5)", 5000));
    EXPECT_THAT(console->screen_text(), HasSubstr("  <A> p105                  - v105\n"));
    press("+"); /* no page after the last */
    press("a");
    ASSERT_TRUE(console->wait_for("Please enter new value for p105 >", 5000));
    line("x105");
    EXPECT_EQ(app.wait_for("set ", 5000), "set /tern/extractor/lists/many/p105 = x105");
}

TEST_F(Terncon, LongNamesAreSentWholeAndShownCut)
{
    const std::string n99(99, 'n'), n120 = n99 + std::string(21, 'x'), n300 = n99 + std::string(201, 'y');
    serve("<tern><extractor><core><setup><ethernet>"
          "<" + n99 + " type=\"int\">1</" + n99 + ">"
          "<" + n120 + " type=\"int\">2</" + n120 + ">"
          "<" + n300 + " type=\"int\">3</" + n300 + ">"
          "</ethernet></setup></core></extractor></tern>");
    start_at_menu(50, 200);
    std::string s = console->screen_text();
    EXPECT_THAT(s, HasSubstr("  <A> " + n99 + " - 1\n"));
    EXPECT_THAT(s, HasSubstr("  <B> " + n99 + " - 2\n"));
    EXPECT_THAT(s, HasSubstr("  <C> " + n99 + " - 3\n"));
    press("b");
    ASSERT_TRUE(console->wait_for("Please enter new value for " + n99 + " >", 5000));
    line("22");
    EXPECT_EQ(app.wait_for("set ", 5000), "set " + kEthernet + n120 + " = 22");
    press("c");
    ASSERT_TRUE(console->wait_for("Please enter new value for " + n99 + " >", 5000));
    line("33");
    EXPECT_EQ(app.wait_for("set ", 5000), "set " + kEthernet + n300 + " = 33");
    ASSERT_TRUE(console->wait_for("  <C> " + n99 + " - 33\n", 5000));
    EXPECT_THAT(console->screen_text(), HasSubstr("  <A> " + n99 + " - 1\n"));
}

TEST_F(Terncon, SiblingMenusOfOneNameKeepTheirPlaceAndRefuseChanges)
{
    serve("<tern><extractor><core><setup><ethernet><mtu type=\"int\">1500</mtu></ethernet></setup></core>"
          "<twin><port type=\"int\">1</port></twin><twin><port type=\"int\">2</port></twin></extractor></tern>");
    start_at_menu();
    press("0003");
    ASSERT_TRUE(menu_is("/tern/extractor/twin/"));
    ASSERT_TRUE(console->wait_for("  <A> port                  - 2\n", 5000));
    press("a");
    ASSERT_TRUE(console->wait_for("Not changed: another element of the same name", 5000)) << console->screen_text();
    EXPECT_THAT(console->screen_text(), Not(HasSubstr("Please enter new value")));
    press("x"); /* the message stays until a key */
    ASSERT_TRUE(console->wait_gone("Not changed:", 5000));

    /* Any change of the tree: still the second twin afterwards. */
    EXPECT_EQ(vrltest::ask_channel("/extractor/core/setup/ethernet/", "mtu=9000"), "Content-type: text/plain\r\n\r\nOK\n");
    EXPECT_EQ(app.wait_for("set ", 5000), "set /tern/extractor/core/setup/ethernet/mtu = 9000");
    console->print_on_screen(kMarker);
    ASSERT_TRUE(console->wait_gone(kMarker, 15000)); /* redrawn */
    ASSERT_TRUE(menu_is("/tern/extractor/twin/"));
    EXPECT_THAT(console->screen_text(), HasSubstr("  <A> port                  - 2\n"));

    /* The menu with no twin still changes. */
    press("01");
    ASSERT_TRUE(menu_is("/tern/extractor/core/"));
    press("11a");
    ASSERT_TRUE(console->wait_for("Please enter new value for mtu >", 5000));
    line("1400");
    EXPECT_EQ(app.wait_for("set ", 5000), "set /tern/extractor/core/setup/ethernet/mtu = 1400");
}

TEST_F(Terncon, KeysTypedBeforeARedrawAreDropped)
{
    start_at_menu();
    EXPECT_EQ(vrltest::ask_channel("/extractor/testbed/remove", "path=" + kEthernet + "netmask"),
              "Content-type: text/plain\r\n\r\nOK\n");
    /* Within the pause between the changed tree's arrival and its redraw. */
    std::this_thread::sleep_for(std::chrono::milliseconds(2500));
    EXPECT_THAT(console->screen_text(), HasSubstr("  <B> netmask "));
    press("b");
    ASSERT_TRUE(console->wait_for("  <B> gateway               - 192.168.1.1\n", 10000)) << console->screen_text();
    expect_absent_for("new value", 1500);
    press("b");
    EXPECT_TRUE(console->wait_for("Please enter new value for gateway\n", 5000)) << console->screen_text();
    line("");
    ASSERT_TRUE(console->wait_gone("Please enter new value for gateway", 5000));
    press("d"); /* mtu moved up */
    ASSERT_TRUE(console->wait_for("Please enter new value for mtu >", 5000)) << console->screen_text();
    line("1400");
    EXPECT_EQ(app.wait_for("set ", 5000), "set /tern/extractor/core/setup/ethernet/mtu = 1400");
}

TEST_F(Terncon, ValuesGoingToAndFromEmptyAreShown)
{
    start_at_menu();
    EXPECT_EQ(vrltest::ask_channel("/extractor/core/setup/ethernet/", "hostname="), "Content-type: text/plain\r\n\r\nOK\n");
    EXPECT_TRUE(console->wait_for("  <D> hostname              -                  Name on the network\n", 15000))
        << console->screen_text();
    EXPECT_EQ(vrltest::ask_channel("/extractor/core/setup/ethernet/", "hostname=edge9"), "Content-type: text/plain\r\n\r\nOK\n");
    EXPECT_TRUE(console->wait_for("  <D> hostname              - edge9            Name on the network\n", 15000))
        << console->screen_text();
}

TEST_F(Terncon, UnansweredChangeIsNotShownAsDone)
{
    start_at_menu();
    EXPECT_EQ(vrltest::ask_channel("/extractor/testbed/changes", "answer=0"), "Content-type: text/plain\r\n\r\nOK\n");
    press("e");
    ASSERT_TRUE(console->wait_for("Please enter new value for mtu >", 5000));
    line("1400");
    EXPECT_EQ(app.wait_for("unanswered", 5000), "unanswered /extractor/core/setup/ethernet/ mtu=1400");
    ASSERT_TRUE(console->wait_for("Not changed: the server application did not answer; mtu keeps its value.", 25000))
        << console->screen_text();
    EXPECT_THAT(console->screen_text(), Not(HasSubstr("- 1400 ")));
    EXPECT_EQ(vrltest::ask_channel("/extractor/testbed/changes", "answer=1"), "Content-type: text/plain\r\n\r\nOK\n");
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    EXPECT_THAT(console->screen_text(), HasSubstr("Not changed:")); /* until a key */
    press(" ");
    ASSERT_TRUE(console->wait_gone("Not changed:", 5000));
    EXPECT_THAT(console->screen_text(), HasSubstr("  <E> mtu                   - 1500             Largest packet\n"));
    press("e");
    ASSERT_TRUE(console->wait_for("Please enter new value for mtu >", 5000));
    line("1300");
    EXPECT_EQ(app.wait_for("set ", 5000), "set /tern/extractor/core/setup/ethernet/mtu = 1300");
    EXPECT_TRUE(console->wait_for("  <E> mtu                   - 1300             Largest packet\n", 5000));
}

TEST_F(Terncon, ControlBytesFromTheTreeAreShownNotObeyed)
{
    start_at_menu();
    EXPECT_EQ(vrltest::ask_channel("/extractor/core/setup/ethernet/", "hostname=\x1b[2J\x1b[Hfake\x1b]0;t\x07"),
              "Content-type: text/plain\r\n\r\nOK\n");
    EXPECT_TRUE(console->wait_for("  <D> hostname              - ^[[2J^[[Hfake^[]0;t^GName on the network\n", 15000)) << console->screen_text();
    EXPECT_THAT(console->screen_text(), HasSubstr("Menu: " + kEthernet));
}

TEST_F(Terncon, KeysTypedAtTheMenuAreNotEchoed)
{
    start_at_menu();
    press("qwxy");
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const std::vector<std::string> screen = console->screen();
    ASSERT_GE(screen.size(), 17u);
    EXPECT_EQ(screen[15], kDash78);
    for (size_t i = 16; i < screen.size(); ++i)
        EXPECT_EQ(screen[i], "") << i;
}

TEST_F(Terncon, UnicodeValuesAreCutAndPaddedByCharacters)
{
    std::string long_value;
    for (int i = 0; i < 120; ++i)
        long_value += "\xc3\xa9";
    EXPECT_EQ(vrltest::ask_channel("/extractor/core/setup/ethernet/", "hostname=Z\xc3\xbcrich-Stra\xc3\x9f" "e"),
              "Content-type: text/plain\r\n\r\nOK\n");
    EXPECT_EQ(vrltest::ask_channel("/extractor/core/setup/ethernet/", "ipv6address=" + long_value),
              "Content-type: text/plain\r\n\r\nOK\n");
    start_at_menu(50, 200);
    const std::string s = console->screen_text();
    EXPECT_THAT(s, HasSubstr("  <D> hostname              - Z\xc3\xbcrich-Stra\xc3\x9f" "e    Name on the network\n"));
    EXPECT_THAT(s, HasSubstr("  <H> ipv6address           - " + long_value.substr(0, 99 * 2) + "\n"));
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

TEST_F(Terncon, EndingBySignalInRawModeRestoresTheTerminal)
{
    struct Case {
        const char *name;
        int signal;
        bool by_key;
    };
    for (const Case &k : {Case{"SIGTERM", SIGTERM, false}, Case{"Ctrl-C", SIGINT, true}, Case{"Ctrl-\\", SIGQUIT, true},
                          Case{"SIGABRT", SIGABRT, false}}) {
        SCOPED_TRACE(k.name);
        std::remove((files.path() + "/status").c_str());
        start_at_menu();
        press("00000"); /* up to the top, then waiting for a key in raw mode */
        ASSERT_TRUE(console->wait_for("Press <0> again to exit", 5000)) << console->screen_text();
        if (k.by_key)
            console->keys(k.signal == SIGINT ? "C-c" : "C-\\", false);
        else
            kill(terncon_pid(), k.signal);
        EXPECT_EQ(exit_status(5000), 128 + k.signal);
        EXPECT_FALSE(file("before").empty());
        EXPECT_EQ(file("after"), file("before"));
        console.reset();
    }
}

TEST_F(Terncon, MenusVanishingFromTheTreeLeadToTheNearestOneStillThere)
{
    start_at_menu();
    press("02");
    ASSERT_TRUE(menu_is("/tern/extractor/core/setup/time/"));
    EXPECT_EQ(vrltest::ask_channel("/extractor/testbed/remove", "path=/tern/extractor/core/setup/time"),
              "Content-type: text/plain\r\n\r\nOK\n");
    ASSERT_TRUE(console->wait_for("Menu /tern/extractor/core/setup/time/ is no longer there; this is the nearest one.",
                                  15000))
        << console->screen_text();
    EXPECT_TRUE(menu_is("/tern/extractor/core/setup/"));
    EXPECT_THAT(console->screen_text(), HasSubstr("  <1> ethernet\n  <2> security\n"));

    /* The menu shown loses its last entry: it is a property now. */
    press("2");
    ASSERT_TRUE(menu_is("/tern/extractor/core/setup/security/"));
    ASSERT_TRUE(console->wait_gone("no longer there", 5000)); /* a key clears the notice */
    EXPECT_EQ(vrltest::ask_channel("/extractor/testbed/remove", "path=/tern/extractor/core/setup/security/adminuser"),
              "Content-type: text/plain\r\n\r\nOK\n");
    ASSERT_TRUE(console->wait_for("Menu /tern/extractor/core/setup/security/ is no longer there", 15000))
        << console->screen_text();
    EXPECT_TRUE(menu_is("/tern/extractor/core/setup/"));
    EXPECT_THAT(console->screen_text(), HasSubstr("      security             -\n"));

    /* Everything goes: the root is left, empty. */
    EXPECT_EQ(vrltest::ask_channel("/extractor/testbed/remove", "path=/tern/extractor"), "Content-type: text/plain\r\n\r\nOK\n");
    ASSERT_TRUE(console->wait_for("This menu has no entries.", 15000)) << console->screen_text();
    EXPECT_TRUE(menu_is("/tern/"));
    EXPECT_EQ(exit_status(0), -1);
    press("00");
    EXPECT_EQ(exit_status(5000), 1);
    EXPECT_EQ(file("after"), file("before"));
}

TEST_F(Terncon, EmptyTreeAndPathsPastFiveHundredCharactersAreShown)
{
    serve("<tern/>");
    start();
    ASSERT_TRUE(console->wait_for("  Menu: /tern/\n", 15000)) << console->screen_text();
    EXPECT_TRUE(console->wait_for("This menu has no entries.", 1000));
    console.reset();

    /* Nine menus of 60 characters: a path of 560. */
    std::string xml = "<tern><top type=\"int\">1</top>", path = "/tern/";
    for (int i = 0; i < 9; ++i) {
        const std::string n = "level" + std::to_string(i) + std::string(54, 'm');
        xml += "<" + n + ">";
        path += n + "/";
    }
    xml += "<leaf type=\"int\">7</leaf>";
    for (int i = 8; i >= 0; --i)
        xml += "</level" + std::to_string(i) + std::string(54, 'm') + ">";
    xml += "</tern>";
    serve(xml);
    start(50, 600);
    ASSERT_TRUE(console->wait_for("  Menu: /tern/\n", 15000)) << console->screen_text();
    press("111111111");
    ASSERT_TRUE(console->wait_for("  Menu: " + path + "\n", 5000)) << console->screen_text();
    EXPECT_THAT(console->screen_text(), HasSubstr("\n  " + std::string(path.size(), '=') + "\n"));
    /* A change request names at most 199 characters of path: refused
     * before anything is typed, rather than sent cut (another menu). */
    press("a");
    ASSERT_TRUE(console->wait_for("Not changed: the path of leaf is too long for a change request.", 5000))
        << console->screen_text();
    EXPECT_THAT(console->screen_text(), Not(HasSubstr("Please enter new value")));
    press(" ");
    ASSERT_TRUE(console->wait_gone("Not changed:", 5000));
    press("000000000a");
    ASSERT_TRUE(console->wait_for("Please enter new value for top >", 5000)) << console->screen_text();
    line("8");
    EXPECT_EQ(app.wait_for("set ", 5000), "set /tern/top = 8");
}

TEST_F(Terncon, WaitsForAMissingServerApplication)
{
    app.stop();
    start();
    ASSERT_TRUE(console->wait_for("No server application is running; trying again every second.", 10000))
        << console->screen_text();
    std::this_thread::sleep_for(std::chrono::milliseconds(2000));
    EXPECT_EQ(exit_status(0), -1);
    ASSERT_TRUE(app.start());
    ASSERT_TRUE(console->wait_for("Menu: " + kEthernet, 10000)) << console->screen_text();
    press("9");
    EXPECT_EQ(exit_status(5000), 1);
    EXPECT_EQ(file("after"), file("before"));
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
