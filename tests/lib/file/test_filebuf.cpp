/*
 * Runs the buffered reader over a temporary file and over text in memory, and expects the same
 * bytes, positions and end-of-data answers from both. Opened builds the chosen source from one
 * string and holds it until the reader is closed, while read_lines drains a reader into a vector.
 * Several tests pick windows of 16 or 32 bytes, so the data has to move through the window while
 * it is read. The last two tests cover memory sources alone.
 */
#include "file/filebuf.h"
#include "testenv.h"

#include <cstdio>
#include <gtest/gtest.h>
#include <ostream>
#include <string>
#include <vector>

namespace {

enum class Src { Ram, File };
// GoogleTest finds this by argument type and uses its text as the test name suffix, so the words
// must stay plain letters, digits or underscores.
void PrintTo(Src s, std::ostream *os) { *os << (s == Src::Ram ? "Ram" : "File"); }

/* The same content behind either kind of source. */
class Opened {
public:
    // The content is copied into text_ first because callers pass temporaries, and the pointer
    // given to FB_OpenRam must outlive this constructor.
    Opened(Src src, const std::string &content, int maxLineLen, int bufSize) : text_(content)
    {
        if (src == Src::File) {
            file_ = std::tmpfile();
            std::fwrite(content.data(), 1, content.size(), file_);
            // A stream needs a reposition between writing and reading, and without it the reader
            // would start at the end of the content.
            std::rewind(file_);
            fb_ = FB_Open(file_, maxLineLen, bufSize);
        } else {
            fb_ = FB_OpenRam(text_.c_str(), maxLineLen, bufSize);
        }
    }
    ~Opened()
    {
        // The reader is closed while its source still exists; file_ is closed after it and text_
        // goes last, once this body has ended.
        FB_Close(fb_);
        if (file_)
            std::fclose(file_);
    }
    FBUF *fb() const { return fb_; }

private:
    std::string text_;
    FILE *file_ = nullptr;
    FBUF *fb_ = nullptr;
};

std::vector<std::string> read_lines(FBUF *fb, int skipBlank)
{
    std::vector<std::string> lines;
    while (!FB_Eof(fb)) {
        // A read that left len unset would turn -1 into a huge size and make the string
        // constructor throw, so it cannot pass unnoticed.
        int len = -1;
        char *p = FB_ReadLine(fb, &len, skipBlank);
        lines.emplace_back(p, static_cast<size_t>(len));
    }
    return lines;
}

class FileBufTest : public testing::TestWithParam<Src> {
protected:
    vrltest::TempRoot root; /* assertion records of the death tests land here */
};

TEST_P(FileBufTest, LongLineComesInPiecesAtTheLimit)
{
    std::string longline(3000, 'x');
    longline[2497] = 'A'; /* last byte of the first piece */
    longline[2498] = 'B'; /* first byte of the second */
    // With a limit of 2500 a piece holds 2498 bytes of text, so 3000 bytes come as 2498 + 502 and
    // the short line makes the third entry.
    Opened o(GetParam(), longline + "\nnext\n", 2500, 4096);
    std::vector<std::string> lines = read_lines(o.fb(), 0);
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0].size(), 2498u);
    EXPECT_EQ(lines[0].back(), 'A');
    EXPECT_EQ(lines[1].size(), 502u);
    EXPECT_EQ(lines[1].front(), 'B');
    EXPECT_EQ(lines[2], "next");
}

TEST_P(FileBufTest, ReadLineSkipsBlankLinesOnlyWhenAsked)
{
    // In the mixed case a ends at CR and b at LF; the CR after that LF is not paired with it but
    // ends an empty line, and c ends with the data.
    struct Case {
        const char *text;
        int skip;
        std::vector<std::string> lines;
    } cases[] = {
        {"a\n\n\nb\n", 1, {"a", "b"}},
        {"a\n\n\nb\n", 0, {"a", "", "", "b"}},
        {"a\r\n\r\n\r\nb", 1, {"a", "b"}},
        {"a\r\n\r\n\r\nb", 0, {"a", "", "", "b"}},
        {"a\rb\n\rc", 0, {"a", "b", "", "c"}}, /* a lone CR ends a line too */
        {"", 1, {}},
    };
    for (const Case &c : cases) {
        Opened o(GetParam(), c.text, 80, 128);
        EXPECT_EQ(read_lines(o.fb(), c.skip), c.lines) << "text \"" << c.text << "\" skip " << c.skip;
    }
}

TEST_P(FileBufTest, GetLineLengthIncludesTerminator)
{
    Opened o(GetParam(), "ab\r\ncd\nef\n\r", 80, 128);
    const char *expected[] = {"ab\r\n", "cd\n", "ef\n", "\r"};
    for (const char *want : expected) {
        int len = -1;
        char *p = FB_GetLine(o.fb(), &len);
        EXPECT_EQ(std::string(p, static_cast<size_t>(len)), want);
    }
    EXPECT_TRUE(FB_Eof(o.fb()));
}

TEST_P(FileBufTest, SmallWindowSlidesOverLargeSource)
{
    /* Lines of every length from 0 to 40 through a 32-byte window: the
     * pieces joined must give back the source byte for byte, no piece may
     * exceed the limit, and Tell must follow the bytes taken. */
    std::string content;
    // The 41 lines hold 820 letters, and 14 CR LF pairs plus 27 single LFs add 55, so 875 bytes
    // pass through the 32-byte window.
    for (int n = 0; n <= 40; n++)
        content += std::string(static_cast<size_t>(n), static_cast<char>('a' + n % 26)) + (n % 3 ? "\n" : "\r\n");
    Opened o(GetParam(), content, 16, 32);
    std::string joined;
    while (!FB_Eof(o.fb())) {
        int len = 0;
        char *p = FB_GetLine(o.fb(), &len);
        // This has to stop the test at once, since a piece of length 0 would make no progress and
        // the loop would not end.
        ASSERT_GT(len, 0);
        ASSERT_LE(len, 16);
        joined.append(p, static_cast<size_t>(len));
        ASSERT_EQ(FB_Tell(o.fb()), static_cast<long>(joined.size()));
    }
    EXPECT_EQ(joined, content);
}

TEST_P(FileBufTest, WordsAndSearchesCrossWindowBoundaries)
{
    // The tag part takes offsets 0 to 17, the dots 18 to 57 and needle 58 to 63, which puts the
    // exclamation mark at 64, two windows into the source.
    std::string content = "  <tag name=\"v_1\">" + std::string(40, '.') + "needle!tail";
    Opened o(GetParam(), content, 16, 32);
    int len = 0;
    char *w = FB_GetWord(o.fb(), &len);
    EXPECT_EQ(std::string(w, static_cast<size_t>(len)), "tag");
    w = FB_GetWord(o.fb(), &len);
    EXPECT_EQ(std::string(w, static_cast<size_t>(len)), "name");
    // The skip stops on the quote and does not consume it, which is why the next character read is
    // the quote itself.
    FB_SkipTo(o.fb(), '"');
    EXPECT_EQ(FB_GetChar(o.fb()), '"');
    w = FB_GetWord(o.fb(), &len);
    EXPECT_EQ(std::string(w, static_cast<size_t>(len)), "v_1");

    char *after = FB_Find(o.fb(), "needle");
    ASSERT_NE(after, nullptr);
    EXPECT_EQ(*after, '!');
    EXPECT_EQ(FB_Tell(o.fb()), static_cast<long>(content.find('!')));
    // The search starts at the current position, behind the one needle, and a failed search uses
    // up the rest of the data.
    EXPECT_EQ(FB_Find(o.fb(), "needle"), nullptr);
    EXPECT_TRUE(FB_Eof(o.fb()));

    /* A match cut off by the end of data is no match. */
    ASSERT_TRUE(FB_Rewind(o.fb()));
    EXPECT_EQ(FB_Find(o.fb(), "tailx"), nullptr);
}

TEST_P(FileBufTest, SkipToStopsAtTheLimit)
{
    // The mark lies at offset 50, but one skip moves at most 16 bytes, so two calls end at 16 and
    // 32 without reaching it.
    Opened o(GetParam(), std::string(50, '-') + "#", 16, 32);
    FB_SkipTo(o.fb(), '#');
    EXPECT_EQ(FB_Tell(o.fb()), 16);
    FB_SkipToWord(o.fb());
    EXPECT_EQ(FB_Tell(o.fb()), 32);
}

TEST_P(FileBufTest, PeekLineLeavesPositionAlone)
{
    Opened o(GetParam(), "first\n\nsecond\n", 80, 128);
    int peek = 0, read = 0;
    char *p = FB_PeekLine(o.fb(), &peek, 1);
    EXPECT_EQ(std::string(p, static_cast<size_t>(peek)), "first");
    EXPECT_EQ(FB_Tell(o.fb()), 0);
    char *r = FB_ReadLine(o.fb(), &read, 1);
    EXPECT_EQ(std::string(r, static_cast<size_t>(read)), "first");
    r = FB_ReadLine(o.fb(), &read, 1);
    EXPECT_EQ(std::string(r, static_cast<size_t>(read)), "second");
}

TEST_P(FileBufTest, SeekTellRewind)
{
    Opened o(GetParam(), "hello world", 8, 16);
    EXPECT_EQ(FB_Seek(o.fb(), -1), 0);
    ASSERT_EQ(FB_Seek(o.fb(), 6), 1);
    EXPECT_EQ(FB_Tell(o.fb()), 6);
    int len = 0;
    char *w = FB_GetWord(o.fb(), &len);
    EXPECT_EQ(std::string(w, static_cast<size_t>(len)), "world");
    EXPECT_EQ(FB_Tell(o.fb()), 11);
    EXPECT_TRUE(FB_Eof(o.fb()));
    ASSERT_EQ(FB_Rewind(o.fb()), 1);
    EXPECT_EQ(FB_GetChar(o.fb()), 'h');
    EXPECT_EQ(FB_Tell(o.fb()), 1);
}

TEST_P(FileBufTest, ReadingPastTheEndIsFatal)
{
    Opened o(GetParam(), "x", 8, 16);
    EXPECT_EQ(FB_GetChar(o.fb()), 'x');
    // The fatal read happens in a child process, so this process still has a usable reader for
    // Opened to close.
    EXPECT_DEATH(FB_GetChar(o.fb()), "f->pos < f->bytes");
}

INSTANTIATE_TEST_SUITE_P(Sources, FileBufTest, testing::Values(Src::Ram, Src::File), testing::PrintToStringParamName());

// An offset must be smaller than the text length: 0 is refused for the empty text and 3 for abc,
// while 2 reaches the last character.
TEST(FileBufRam, EmptyTextIsAtEndAndCannotSeek)
{
    FBUF *fb = FB_OpenRam("", 8, 16);
    EXPECT_TRUE(FB_Eof(fb));
    EXPECT_EQ(FB_Seek(fb, 0), 0);
    FB_Close(fb);

    fb = FB_OpenRam("abc", 8, 16);
    EXPECT_EQ(FB_Seek(fb, 3), 0) << "offset at the text length";
    EXPECT_EQ(FB_Seek(fb, 2), 1);
    EXPECT_EQ(FB_GetChar(fb), 'c');
    FB_Close(fb);
}

TEST(FileBufRam, WindowMustExceedLineLimit)
{
    vrltest::TempRoot root;
    // Equal sizes are already refused; 16 needs a window of at least 17.
    EXPECT_DEATH(FB_OpenRam("abc", 16, 16), "maxLineLen < bufSize");
}

} // namespace
