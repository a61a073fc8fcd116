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
using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStdout;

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
        CaptureStdout();
        int empty = -1;
        EXPECT_EQ(terncon::read_int("n>", &empty), 42);
        EXPECT_EQ(empty, 0);
        EXPECT_EQ(terncon::read_int("n>", &empty), 0);
        EXPECT_EQ(empty, 1);
        EXPECT_EQ(terncon::read_int("n>", &empty), -7);
        EXPECT_EQ(terncon::read_int("n>", &empty), 2147483647); /* 31 nines, clamped */
        /* The rest of the overlong line was dropped, not left for the next read. */
        EXPECT_STREQ(terncon::read_text("t>", &empty), "next");
        EXPECT_EQ(GetCapturedStdout(), "n>n>n>n>t>");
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
            CaptureStdout();
            int empty = -1;
            EXPECT_EQ(terncon::read_ipa(&empty), c.address);
            EXPECT_EQ(empty, c.empty);
            EXPECT_EQ(GetCapturedStdout(), "Enter new value in dotted-decimal format [A.B.C.D]: ");
        }
    }
    {
        StdinFrom in("abc  \n   \n\n" + std::string(70, 'z') + "\n");
        CaptureStdout();
        int empty = -1;
        EXPECT_STREQ(terncon::read_text("", &empty), "abc");
        EXPECT_STREQ(terncon::read_text("", &empty), " ");
        EXPECT_EQ(empty, 0);
        EXPECT_STREQ(terncon::read_text("", &empty), "");
        EXPECT_EQ(empty, 1);
        EXPECT_EQ(std::strlen(terncon::read_text("", &empty)), 63u);
        GetCapturedStdout();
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
        CaptureStdout();
        bool r = terncon::menu_adopt(&state, parse(xml), 0);
        if (redrawn)
            *redrawn = r;
        return GetCapturedStdout();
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
        CaptureStdout();
        terncon::menu_redraw(&state);
        const std::string menu = GetCapturedStdout();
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
    testing::internal::CaptureStderr();
    EXPECT_EQ(terncon::menu_parse_answer("Content-type: text/xml\r\n\r\n<?xml version=\"1.0\"?>\n<tern><a>"), nullptr);
    EXPECT_EQ(terncon::menu_parse_answer("no document here"), nullptr);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_THAT(err, HasSubstr("Error parsing xml doc: "));
}

TEST_F(MenuDraw, MoreThanAHundredPropertiesGiveKeysToTheFirstHundred)
{
    std::string xml = "<tern><extractor><core><setup><ethernet>";
    for (int i = 1; i <= 103; ++i)
        xml += "<p" + std::to_string(i) + " type=\"txt\">v</p" + std::to_string(i) + ">";
    xml += "<ro>x</ro></ethernet></setup></core></extractor></tern>";
    const std::string out = adopt(xml);
    EXPECT_THAT(out, HasSubstr("  <A> p1                    - v\n"));
    EXPECT_THAT(out, HasSubstr("      p101                 - v\n"));
    EXPECT_THAT(out, HasSubstr("      p103                 - v\n"));
    EXPECT_THAT(out, HasSubstr("      ro                   - x\n"));
    for (int i = 0; i < 100; ++i)
        EXPECT_EQ(state.keys[i], static_cast<char>('A' + i)) << i;
}

} // namespace
