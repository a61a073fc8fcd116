#include "capture.h"
#include "clib/xmldoc.h"
#include "debug/print.h"
#include "terminal/menu.h"
#include "terminal/term_input.h"

#include <cstring>
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <pty.h>
#include <string>
#include <termios.h>
#include <thread>
#include <unistd.h>

using testing::HasSubstr;
using testing::Not;
using vrltest::captureStdout;
using vrltest::capturedStdout;

namespace {

/* Standard input replaced by a pipe holding text, for one object's life. */
class StdinFrom {
public:
    explicit StdinFrom(const std::string &text)
    {
        int fds[2];
        EXPECT_EQ(pipe(fds), 0);
        EXPECT_EQ(write(fds[1], text.data(), text.size()), static_cast<ssize_t>(text.size()));
        close(fds[1]);
        saved_ = dup(STDIN_FILENO);
        dup2(fds[0], STDIN_FILENO);
        close(fds[0]);
    }
    ~StdinFrom()
    {
        dup2(saved_, STDIN_FILENO);
        close(saved_);
    }

private:
    int saved_;
};

/* Standard input on a pseudo-terminal whose other side the test types into. */
class StdinPty {
public:
    StdinPty()
    {
        EXPECT_EQ(openpty(&master_, &slave_, nullptr, nullptr, nullptr), 0);
        saved_ = dup(STDIN_FILENO);
        dup2(slave_, STDIN_FILENO);
    }
    ~StdinPty()
    {
        dup2(saved_, STDIN_FILENO);
        close(saved_);
        close(slave_);
        close(master_);
    }
    void type(const std::string &text) { EXPECT_EQ(write(master_, text.data(), text.size()), static_cast<ssize_t>(text.size())); }
    /* What the terminal echoed back, if anything, within a short wait. */
    std::string echoed()
    {
        std::string out;
        fcntl(master_, F_SETFL, O_NONBLOCK);
        usleep(50000);
        char buf[256];
        ssize_t n;
        while ((n = read(master_, buf, sizeof buf)) > 0)
            out.append(buf, static_cast<size_t>(n));
        return out;
    }

private:
    int master_ = -1, slave_ = -1, saved_ = -1;
};

TEST(TrimRight, RemovesTrailingWhitespaceButNeverTheFirstCharacter)
{
    const struct {
        const char *in, *out;
    } cases[] = {
        {"abc  ", "abc"}, {"a b\t\r\n", "a b"}, {"   ", " "}, {"\n", "\n"}, {"", ""}, {" x ", " x"},
    };
    for (const auto &c : cases) {
        char buf[32];
        std::strcpy(buf, c.in);
        terncon::trim_right(buf);
        EXPECT_STREQ(buf, c.out) << '"' << c.in << '"';
    }
}

TEST(ReadLine, NumbersAddressesAndTextsFromTheLine)
{
    {
        StdinFrom in("42x\n\n-7\n" + std::string(40, '9') + "\nnext\n");
        captureStdout();
        int empty = -1;
        EXPECT_EQ(terncon::read_int("n>", &empty), 42);
        EXPECT_EQ(empty, 0);
        EXPECT_EQ(terncon::read_int("n>", &empty), 0);
        EXPECT_EQ(empty, 1);
        EXPECT_EQ(terncon::read_int("n>", &empty), -7);
        EXPECT_EQ(terncon::read_int("n>", &empty), 2147483647); /* 31 nines, clamped */
        /* The rest of the overlong line was dropped, not left for the next read. */
        EXPECT_STREQ(terncon::read_text("t>", &empty), "next");
        EXPECT_EQ(capturedStdout(), "n>n>n>n>t>");
    }
    {
        const struct {
            const char *line;
            uint32_t address;
            int empty;
        } cases[] = {
            {"192.168.1.20\n", 0xC0A80114u, 0},
            {"192.168.1.300\n", 0u, 0},
            {"10.1\n", 2561u, 0}, /* the number of parts is not checked */
            {"\n", 0u, 1},
        };
        for (const auto &c : cases) {
            SCOPED_TRACE(c.line);
            StdinFrom in(c.line);
            captureStdout();
            int empty = -1;
            EXPECT_EQ(terncon::read_ipa(&empty), c.address);
            EXPECT_EQ(empty, c.empty);
            EXPECT_EQ(capturedStdout(), "Enter new value in dotted-decimal format [A.B.C.D]: ");
        }
    }
    {
        StdinFrom in("abc  \n   \n\n" + std::string(70, 'z') + "\n");
        captureStdout();
        int empty = -1;
        EXPECT_STREQ(terncon::read_text("", &empty), "abc");
        EXPECT_STREQ(terncon::read_text("", &empty), " ");
        EXPECT_EQ(empty, 0);
        EXPECT_STREQ(terncon::read_text("", &empty), "");
        EXPECT_EQ(empty, 1);
        EXPECT_EQ(std::strlen(terncon::read_text("", &empty)), 63u);
        capturedStdout();
    }
}

TEST(Keys, WaitingKeyIsCountedNotTakenAndReadWithoutEchoOrEnter)
{
    StdinPty pty;
    struct termios before;
    ASSERT_EQ(tcgetattr(STDIN_FILENO, &before), 0);
    EXPECT_EQ(terncon::key_waiting(), 0);
    pty.type("k");
    usleep(20000);
    EXPECT_EQ(terncon::key_waiting(), 1);
    EXPECT_EQ(terncon::key_waiting(), 1); /* still there */
    EXPECT_EQ(terncon::read_key(), 'k');
    EXPECT_EQ(terncon::key_waiting(), 0);
    pty.echoed();

    /* In the normal settings a typed key is echoed; while read_key waits it
     * is not, and no Enter is needed. */
    pty.type("z");
    EXPECT_EQ(pty.echoed(), "z");
    EXPECT_EQ(terncon::read_key(), 'z');
    int key = -1;
    std::thread reader([&] { key = terncon::read_key(); });
    usleep(100000);
    pty.type("w");
    reader.join();
    EXPECT_EQ(key, 'w');
    EXPECT_EQ(pty.echoed(), "");

    struct termios after;
    ASSERT_EQ(tcgetattr(STDIN_FILENO, &after), 0);
    EXPECT_EQ(after.c_lflag, before.c_lflag);
    EXPECT_EQ(after.c_iflag, before.c_iflag);
    EXPECT_EQ(after.c_oflag, before.c_oflag);
}

TEST(ReadCheckedLine, TellsEmptyOverlongAndEndOfInputApart)
{
    StdinFrom in("abc\n\n" + std::string(64, 'z') + "\n" + std::string(63, 'y') + "\nlast");
    captureStdout();
    const struct {
        terncon::LineStatus status;
        std::string line;
    } expected[] = {
        {terncon::LineStatus::text, "abc"},
        {terncon::LineStatus::empty, ""},
        {terncon::LineStatus::too_long, std::string(63, 'z')}, /* read to its end, refused whole */
        {terncon::LineStatus::text, std::string(63, 'y')},
        {terncon::LineStatus::ended, "last"}, /* no newline: input ended */
        {terncon::LineStatus::ended, ""},
    };
    for (const auto &e : expected) {
        std::string line = "junk";
        EXPECT_EQ(terncon::read_checked_line("p>", 63, &line), e.status) << e.line;
        EXPECT_EQ(line, e.line);
    }
    EXPECT_EQ(capturedStdout(), "p>p>p>p>p>p>");
}

TEST(Keys, MenuModeHidesKeysButLinesAreTypedWithEcho)
{
    StdinPty pty;
    struct termios before;
    ASSERT_EQ(tcgetattr(STDIN_FILENO, &before), 0);
    terncon::terminal_setup();
    terncon::terminal_menu_mode();
    pty.type("q");
    EXPECT_EQ(pty.echoed(), ""); /* a key typed between two looks */
    EXPECT_EQ(terncon::key_waiting(), 1);
    EXPECT_EQ(terncon::read_key(), 'q');

    std::string line;
    std::thread reader([&] { terncon::read_checked_line("", 63, &line); });
    usleep(100000);
    pty.type("ab\n");
    reader.join();
    EXPECT_EQ(line, "ab");
    EXPECT_THAT(pty.echoed(), HasSubstr("ab"));
    pty.type("r");
    EXPECT_EQ(pty.echoed(), ""); /* menu mode again after the line */
    EXPECT_EQ(terncon::read_key(), 'r');

    terncon::terminal_restore();
    struct termios after;
    ASSERT_EQ(tcgetattr(STDIN_FILENO, &after), 0);
    EXPECT_EQ(after.c_lflag, before.c_lflag);
}

/* Menus drawn from documents in memory. */
class MenuDraw : public testing::Test {
protected:
    void SetUp() override { terncon::menu_init(&state); }
    void TearDown() override { terncon::menu_free(&state); }

    /* One element per line, as the document files are written. */
    static XMLDOC *parse(std::string xml)
    {
        for (size_t pos = 0; (pos = xml.find("><", pos)) != std::string::npos; pos += 2) {
            const bool leaf_end = xml[pos + 2] == '/' && xml[xml.rfind('<', pos) + 1] != '/';
            if (leaf_end)
                continue; /* an empty leaf's end tag stays on its line */
            xml.insert(pos + 1, "\n");
        }
        XMLDOC *doc = terncon::menu_parse_answer(("Content-type: text/xml\r\n\r\n<?xml version=\"1.0\"?>\n" + xml).c_str());
        EXPECT_NE(doc, nullptr) << xml;
        return doc;
    }
    std::string adopt(const std::string &xml, bool *redrawn = nullptr)
    {
        captureStdout();
        bool r = terncon::menu_adopt(&state, parse(xml), 0);
        if (redrawn)
            *redrawn = r;
        return capturedStdout();
    }
    terncon::MenuState state;
};

TEST_F(MenuDraw, SeparatorsAreSeventyEightWideOrAsWideAsThePath)
{
    /* "/tern/" + name + "/" : paths of 77, 78 and 90 characters. */
    for (size_t path_len : {77u, 78u, 90u}) {
        SCOPED_TRACE(path_len);
        terncon::menu_free(&state);
        terncon::menu_init(&state);
        const std::string name(path_len - 7, 'm');
        const std::string out = adopt("<tern><" + name + "><p type=\"int\">1</p></" + name + "></tern>");
        /* The start menu is missing: the root is shown. */
        EXPECT_THAT(out, HasSubstr("  Menu: /tern/\n  " + std::string(78, '=') + "\n"));
        state.cnode = XMLDOC_FindElement(state.document, nullptr, ("/tern/" + name).c_str());
        captureStdout();
        terncon::menu_redraw(&state);
        const std::string menu = capturedStdout();
        const size_t width = path_len <= 77 ? 78 : path_len;
        EXPECT_THAT(menu, HasSubstr("\n  " + std::string(width, '=') + "\n  <0> Back     <9> Exit\n  " +
                                    std::string(width, '-') + "\n  <A> p                     - 1\n  " +
                                    std::string(width, '-') + "\n"));
    }
}

TEST_F(MenuDraw, ChangedDocumentKeepsTheMenuAndAnEqualOneIsDropped)
{
    const std::string v1 = "<tern><extractor><core><setup><ethernet><mtu type=\"int\">1500</mtu></ethernet>"
                           "<time><tz type=\"txt\">UTC</tz></time></setup></core></extractor></tern>";
    bool redrawn = false;
    std::string out = adopt(v1, &redrawn);
    EXPECT_TRUE(redrawn);
    EXPECT_THAT(out, HasSubstr("  Menu: /tern/extractor/core/setup/ethernet/\n"));
    state.cnode = XMLDOC_FindElement(state.document, nullptr, "/tern/extractor/core/setup/time/");

    out = adopt(v1, &redrawn);
    EXPECT_FALSE(redrawn);
    EXPECT_EQ(out, "");

    std::string v2 = v1;
    v2.replace(v2.find("UTC"), 3, "CET");
    out = adopt(v2, &redrawn);
    EXPECT_TRUE(redrawn);
    EXPECT_THAT(out, HasSubstr("  Menu: /tern/extractor/core/setup/time/\n"));
    EXPECT_THAT(out, HasSubstr("  <A> tz                    - CET\n"));
}

TEST_F(MenuDraw, BrokenAnswerIsReportedAndGivesNoDocument)
{
    vrltest::captureStderr();
    EXPECT_EQ(terncon::menu_parse_answer("Content-type: text/xml\r\n\r\n<?xml version=\"1.0\"?>\n<tern><a>"), nullptr);
    EXPECT_EQ(terncon::menu_parse_answer("no document here"), nullptr);
    const std::string err = vrltest::capturedStderr();
    EXPECT_THAT(err, HasSubstr("Error parsing xml doc: "));
}

TEST_F(MenuDraw, PropertiesPastTheTwentySixthEditableGoToFurtherPages)
{
    std::string xml = "<tern><extractor><core><setup><ethernet>";
    for (int i = 1; i <= 103; ++i)
        xml += "<p" + std::to_string(i) + " type=\"txt\">v</p" + std::to_string(i) + ">";
    xml += "<ro>x</ro></ethernet></setup></core></extractor></tern>";
    std::string out = adopt(xml);
    EXPECT_THAT(out, HasSubstr("  <0> Back     <9> Exit\n  <+> Next page  (page 1 of 4)\n"));
    EXPECT_THAT(out, HasSubstr("  <A> p1                    - v\n"));
    EXPECT_THAT(out, HasSubstr("  <Z> p26                   - v\n"));
    EXPECT_THAT(out, Not(HasSubstr("p27 ")));
    EXPECT_EQ(PLIST_Num(state.property_elements), 26);

    state.page = 3;
    captureStdout();
    terncon::menu_redraw(&state);
    out = capturedStdout();
    EXPECT_THAT(out, HasSubstr("  <-> Previous page  (page 4 of 4)\n"));
    EXPECT_THAT(out, HasSubstr("  <A> p79                   - v\n"));
    EXPECT_THAT(out, HasSubstr("  <Y> p103                  - v\n      ro                   - x\n"));
    EXPECT_EQ(state.keys.size(), 26u);
    EXPECT_EQ(PLIST_Num(state.property_elements), 26);
}

TEST_F(MenuDraw, ValuesGoingToOrFromEmptyAreChanges)
{
    const std::string with = "<tern><extractor><core><setup><ethernet><h type=\"txt\">probe1</h>"
                             "</ethernet></setup></core></extractor></tern>";
    std::string without = with;
    without.replace(without.find("probe1"), 6, "");
    bool redrawn = false;
    adopt(with);
    std::string out = adopt(without, &redrawn);
    EXPECT_TRUE(redrawn);
    EXPECT_THAT(out, HasSubstr("  <A> h                     - \n"));
    out = adopt(with, &redrawn);
    EXPECT_TRUE(redrawn);
    EXPECT_THAT(out, HasSubstr("  <A> h                     - probe1\n"));
}

TEST_F(MenuDraw, NamesAndValuesAreShownSafeAndCutByCharacters)
{
    std::string long_value;
    for (int i = 0; i < 120; ++i)
        long_value += "\xc3\xa9";
    const std::string out = adopt("<tern><extractor><core><setup><ethernet>"
                                  "<city type=\"txt\" descr=\"Where\">Z\xc3\xbcrich-Stra\xc3\x9f" "e</city>"
                                  "<long type=\"txt\">" + long_value + "</long>"
                                  "<na\xc3\xafve>x</na\xc3\xafve>"
                                  "</ethernet></setup></core></extractor></tern>");
    /* 13 characters in 15 bytes: four blanks up to 17. */
    EXPECT_THAT(out, HasSubstr("  <A> city                  - Z\xc3\xbcrich-Stra\xc3\x9f" "e    Where\n"));
    EXPECT_THAT(out, HasSubstr("  <B> long                  - " + long_value.substr(0, 99 * 2) + "\n"));
    EXPECT_THAT(out, HasSubstr("      na\xc3\xafve                - x\n"));
}

} // namespace
