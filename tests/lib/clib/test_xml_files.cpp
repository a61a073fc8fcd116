/* Documents on disk: save and reopen with the CRC check, truncation, the
 * file lock on open and save (in-process and between two processes), saved
 * texts read back, and well-formedness of saved files for an independent
 * parser. */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <sys/file.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "capture.h"
#include "clib/xmlstr.h"
#include "testenv.h"
#include "xml_testutil.h"

using namespace xmltest;

namespace {

/* A small status-like document with texts and values that need escaping. */
Doc sample(const std::string &path)
{
    Doc doc = new_doc(path.c_str());
    XMLNODE *root = XMLDOC_SetRoot(doc.get(), "status");
    XMLDOC_SetAttribute(root, "engine", "3");
    XMLNODE *ch = XMLDOC_AddElement(root, "channel");
    XMLDOC_SetAttribute(ch, "url", "http://h/a?b=1&c=\"2\"");
    XMLDOC_SetElementText(XMLDOC_AddElement(ch, "state"), "ok <fine> & 'good'");
    XMLDOC_SetElementText(XMLDOC_AddElement(ch, "name"), "Caf\xC3\xA9");
    XMLDOC_AddElement(ch, "empty");
    return doc;
}

/* Opens the way readers do (raw = 0) unless told otherwise. */
int open_file(const std::string &path, std::string *error = nullptr, int raw = 0)
{
    Doc doc = new_doc(path.c_str());
    char buf[XMLDOC_ERRLEN];
    int ok = XMLDOC_OpenEx(doc.get(), nullptr, buf, 1, raw);
    if (error)
        *error = buf;
    return ok;
}

TEST(XmlFiles, SaveReopenAndTamper)
{
    vrltest::TempRoot dir;
    const std::string path = dir.path() + "/status.xml";
    char error[XMLDOC_ERRLEN];
    ASSERT_EQ(XMLDOC_Save(sample(path).get(), error, "1.0"), 1) << error;
    const std::string saved = vrltest::read_file(path);

    struct Case {
        const char *what;
        std::string from, to;
        bool passes;
    } cases[] = {
        {"unchanged", "", "", true},
        {"release value", "release=\"1.0\"", "release=\"9.9.9\"", true},
        {"release removed", " release=\"1.0\"", "", true},
        {"one character of a text", "ok &lt;", "oK &lt;", false},
        {"blanks before a tag (not held in the tree)", "  <channel", "   <channel", true},
        {"attribute value", "engine=\"3\"", "engine=\"4\"", false},
        {"element name", "<empty></empty>", "<emptx></emptx>", false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        std::string text = saved;
        if (!c.from.empty()) {
            size_t at = text.find(c.from);
            ASSERT_NE(at, std::string::npos);
            text.replace(at, c.from.size(), c.to);
        }
        vrltest::write_file(path, text);
        std::string message;
        EXPECT_EQ(open_file(path, &message), c.passes) << message;
        if (!c.passes) {
            EXPECT_EQ(message, "****** CRC check failed for " + path);
        }
    }
}

TEST(XmlFiles, EntitiesInTextPassInBothModes)
{
    vrltest::TempRoot dir;
    const std::string path = dir.path() + "/raw.xml";
    auto doc = new_doc(path.c_str());
    XMLDOC_SetElementText(XMLDOC_SetRoot(doc.get(), "r"), "a & b");
    ASSERT_EQ(XMLDOC_Save(doc.get(), nullptr, nullptr), 1);
    EXPECT_EQ(open_file(path, nullptr, 1), 1);
    EXPECT_EQ(open_file(path, nullptr, 0), 1);
}

/* Whatever a save writes opens again, the normal way and raw, with the same
 * texts and values; what could not be given back is not saved at all and
 * the old file stays. */
TEST(XmlFiles, SaveThenOpenGivesBackTheTexts)
{
    vrltest::TempRoot dir;
    const std::string path = dir.path() + "/status.xml";
    struct Case {
        const char *what;
        std::string text, value;
        bool saved;
    } cases[] = {
        {"plain", "ok", "http://h/a", true},
        {"apostrophe", "Couldn't connect to server", "x", true},
        {"ampersand and query", "a & b", "http://h/p?a=1&b=2", true},
        {"entity-like text", "&amp; &lt;x&gt; &#10;", "&quot;", true},
        {"quotes and angle brackets", "<b> \"c\" 'd' >", "\"'<>", true},
        {"non-ASCII", "Caf\xC3\xA9 \xE2\x9C\x93 \xE6\x97\xA5\xE6\x9C\xAC", "\xC3\xBC", true},
        {"blanks kept", "  two  ", " ", true},
        {"long text", std::string(2000, 'x') + "&", "v", true},
        {"long text and long value", std::string(1300, 't'), std::string(1300, 'v'), false},
        {"too long once escaped", std::string(500, '"'), "v", false},
        {"line feed in the text", "line one\nline two", "v", false},
        {"carriage return in the text", "HTTP/1.1 404\r", "v", false},
        {"line feed in the value", "t", "a\nb", false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        vrltest::write_file(path, "old file\n");
        auto doc = new_doc(path.c_str());
        XMLNODE *root = XMLDOC_SetRoot(doc.get(), "stream");
        XMLDOC_SetElementText(XMLDOC_AddElement(root, "name"), "channel");
        XMLNODE *alarm = XMLDOC_AddElement(root, "alarmtxt");
        XMLDOC_SetAttribute(alarm, "url", c.value.c_str());
        XMLDOC_SetElementText(alarm, c.text.c_str());
        char error[XMLDOC_ERRLEN];
        vrltest::captureStderr();
        int saved = XMLDOC_Save(doc.get(), error, "1.0");
        vrltest::capturedStderr();
        ASSERT_EQ(saved, c.saved) << error;
        if (!c.saved) {
            EXPECT_EQ(std::string(error).rfind("Could not generate XML for document '" + path + "': ", 0), 0u)
                << error;
            EXPECT_EQ(vrltest::read_file(path), "old file\n");
            continue;
        }
        for (int raw = 0; raw <= 1; raw++) {
            SCOPED_TRACE(raw ? "raw" : "normal");
            Doc back = new_doc(path.c_str());
            ASSERT_EQ(XMLDOC_OpenEx(back.get(), nullptr, error, 1, raw), 1) << error;
            XMLNODE *e = XMLDOC_FindElement(back.get(), nullptr, "/stream/alarmtxt");
            ASSERT_NE(e, nullptr);
            char buf[4000];
            ASSERT_EQ(XMLDOC_GetElementText(e, buf, sizeof buf), 1);
            EXPECT_EQ(std::string(buf), c.text);
            ASSERT_EQ(XMLDOC_GetAttribute(e, "url", buf, sizeof buf), 1);
            EXPECT_EQ(std::string(buf), c.value);
            ASSERT_EQ(XMLDOC_GetAttribute(XMLDOC_GetRoot(back.get()), "release", buf, sizeof buf), 1);
            EXPECT_STREQ(buf, "1.0");
            /* Saved again unchanged, the file keeps its bytes. */
            if (!raw) {
                const std::string before = vrltest::read_file(path);
                ASSERT_EQ(XMLDOC_Save(back.get(), error, nullptr), 1) << error;
                EXPECT_EQ(vrltest::read_file(path), before);
            }
        }
    }
}

TEST(XmlFiles, SavingOverALongerFileLeavesNoTail)
{
    vrltest::TempRoot dir;
    const std::string path = dir.path() + "/over.xml";
    vrltest::write_file(path, std::string(10000, 'x'));
    auto doc = sample(path);
    ASSERT_EQ(XMLDOC_Save(doc.get(), nullptr, "r"), 1);
    EXPECT_EQ(vrltest::read_file(path), text_of(doc.get()));
    EXPECT_EQ(open_file(path), 1);
}

TEST(XmlFiles, StylesheetMustBeSetBeforeOpen)
{
    vrltest::TempRoot dir;
    const std::string path = dir.path() + "/styled.xml";
    auto doc = sample(path);
    XMLDOC_SetStylesheet(doc.get(), "status.xsl");
    ASSERT_EQ(XMLDOC_Save(doc.get(), nullptr, nullptr), 1);
    EXPECT_EQ(open_file(path), 0);
    auto styled = new_doc(path.c_str());
    XMLDOC_SetStylesheet(styled.get(), "status.xsl");
    EXPECT_EQ(XMLDOC_OpenRaw(styled.get(), nullptr, nullptr), 1);
}

/* Every saved document, from the tree writer or the builder, is well-formed
 * XML for an independent parser. */
TEST(XmlFiles, SavedDocumentsAreWellFormed)
{
    if (system("command -v xmllint >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "xmllint not installed";
    vrltest::TempRoot dir;
    std::vector<std::string> files;

    files.push_back(dir.path() + "/sample.xml");
    ASSERT_EQ(XMLDOC_Save(sample(files.back()).get(), nullptr, "r&d <1>"), 1);

    files.push_back(dir.path() + "/styled.xml");
    auto styled = sample(files.back());
    XMLDOC_SetStylesheet(styled.get(), "status.xsl");
    ASSERT_EQ(XMLDOC_Save(styled.get(), nullptr, nullptr), 1);

    files.push_back(dir.path() + "/bare.xml");
    auto bare = new_doc(files.back().c_str());
    XMLDOC_SetRoot(bare.get(), "a");
    ASSERT_EQ(XMLDOC_Save(bare.get(), nullptr, nullptr), 1);

    files.push_back(dir.path() + "/copied.xml");
    Parsed parsed = parse("<r a=\"&amp;&lt;\">\n  <b>x &amp; y</b>\n  <c/>\n</r>", 1, 1);
    ASSERT_EQ(parsed.ok, 1);
    Doc copy(XMLDOC_Copy(parsed.doc.get(), files.back().c_str()));
    XMLDOC_AddBranchCopy(XMLDOC_GetRoot(copy.get()), XMLDOC_GetRoot(parsed.doc.get()), 1);
    ASSERT_EQ(XMLDOC_Save(copy.get(), nullptr, nullptr), 1);

    files.push_back(dir.path() + "/built.xml");
    XMLSTR *s = XMLSTR_New(files.back().c_str(), 0);
    XMLSTR_StartElement(s, "status");
    XMLSTR_Attribute(s, "q", "\"'<>&");
    XMLSTR_Element(s, "state", "a < b & c");
    XMLSTR_StartElement(s, "empty");
    XMLSTR_EndElement(s, "empty");
    XMLSTR_EndElement(s, "status");
    ASSERT_EQ(XMLSTR_Save(s, nullptr, "1.0"), 1);
    XMLSTR_Free(s);

    for (const auto &f : files) {
        std::string cmd = "xmllint --noout '" + f + "'";
        EXPECT_EQ(system(cmd.c_str()), 0) << vrltest::read_file(f);
    }
}

/* Holds the document lock from a separate open file description, as
 * another process would. */
class LockHolder {
public:
    explicit LockHolder(const std::string &path) : fd_(open(path.c_str(), O_RDWR | O_CREAT, 0666))
    {
        EXPECT_GE(fd_, 0);
        EXPECT_EQ(flock(fd_, LOCK_EX), 0);
    }
    void release() { flock(fd_, LOCK_UN); }
    ~LockHolder()
    {
        release();
        close(fd_);
    }

private:
    int fd_;
};

TEST(XmlFiles, OpenWaitsForTheLock)
{
    vrltest::TempRoot dir;
    const std::string path = dir.path() + "/locked.xml";
    ASSERT_EQ(XMLDOC_Save(sample(path).get(), nullptr, nullptr), 1);

    LockHolder holder(path);
    std::atomic<bool> done{false};
    std::string opened;
    std::thread reader([&] {
        Doc doc = new_doc(path.c_str());
        if (XMLDOC_Open(doc.get(), nullptr, nullptr))
            opened = dump(XMLDOC_GetRoot(doc.get()));
        done = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_FALSE(done);
    /* What the lock holder writes meanwhile is what the reader gets. */
    vrltest::write_file(path, "<?xml version=\"1.0\"?>\n<new></new>\n");
    holder.release();
    reader.join();
    EXPECT_EQ(opened, "new");
}

TEST(XmlFiles, SaveWaitsForTheLock)
{
    vrltest::TempRoot dir;
    const std::string path = dir.path() + "/locked.xml";
    const std::string old_text(5000, 'o');
    vrltest::write_file(path, old_text);

    LockHolder holder(path);
    Doc doc = sample(path);
    std::atomic<int> result{-1};
    std::thread writer([&] { result = XMLDOC_Save(doc.get(), nullptr, nullptr); });
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(result, -1);
    EXPECT_EQ(vrltest::read_file(path), old_text);
    holder.release();
    writer.join();
    EXPECT_EQ(result, 1);
    EXPECT_EQ(open_file(path), 1);
}

/* The head of a document is read without waiting for its lock: a program
 * checking the crc once a second must not stall while another holds it. */
TEST(XmlFiles, HeadIsReadWithoutTheLock)
{
    vrltest::TempRoot dir;
    const std::string path = dir.path() + "/head.xml";
    ASSERT_EQ(XMLDOC_Save(sample(path).get(), nullptr, "2.5"), 1);
    const std::string text = vrltest::read_file(path);
    const size_t at = text.find("crc=\"") + 5;
    const uint32_t crc = static_cast<uint32_t>(std::stoul(text.substr(at, 8), nullptr, 16));

    LockHolder holder(path);
    EXPECT_EQ(XMLDOC_ReadFileCrc(path.c_str()), crc);
    char release[16] = "";
    EXPECT_EQ(XMLDOC_ReadFileAttribute(path.c_str(), "release", release, sizeof release), 1);
    EXPECT_STREQ(release, "2.5");
}

/* One process saves documents of very different sizes in a loop while this
 * one opens the file in a loop: every open sees one whole document. */
TEST(XmlFiles, ConcurrentSaveAndOpenAcrossProcesses)
{
    vrltest::TempRoot dir;
    const std::string path = dir.path() + "/shared.xml";
    auto make = [&](int seq) {
        Doc doc = new_doc(path.c_str());
        XMLNODE *root = XMLDOC_SetRoot(doc.get(), "status");
        int n = seq % 2 ? 1 : 60;
        XMLDOC_SetAttribute(root, "n", std::to_string(n).c_str());
        XMLDOC_SetAttribute(root, "seq", std::to_string(seq).c_str());
        for (int i = 0; i < n; i++)
            XMLDOC_SetElementText(XMLDOC_AddElement(root, "item"), std::to_string(seq).c_str());
        return doc;
    };
    ASSERT_EQ(XMLDOC_Save(make(0).get(), nullptr, nullptr), 1);

    const auto run_for = std::chrono::milliseconds(1500);
    pid_t saver = vrltest::spawn([&] {
        auto until = std::chrono::steady_clock::now() + run_for;
        for (int seq = 1; std::chrono::steady_clock::now() < until; seq++) {
            if (!XMLDOC_Save(make(seq).get(), nullptr, nullptr))
                return 1;
            /* A short pause like a real writer's: the lock is polled, so a
             * writer that never lets go could starve readers. */
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        return 0;
    });

    int opens = 0;
    auto until = std::chrono::steady_clock::now() + run_for;
    while (std::chrono::steady_clock::now() < until) {
        Doc doc = new_doc(path.c_str());
        char error[XMLDOC_ERRLEN];
        ASSERT_EQ(XMLDOC_Open(doc.get(), nullptr, error), 1) << error;
        XMLNODE *root = XMLDOC_GetRoot(doc.get());
        char n[16], seq[16];
        ASSERT_EQ(XMLDOC_GetAttribute(root, "n", n, sizeof n), 1);
        ASSERT_EQ(XMLDOC_GetAttribute(root, "seq", seq, sizeof seq), 1);
        PLIST *items = PLIST_New(0);
        XMLDOC_FindElements(doc.get(), root, "item", items);
        ASSERT_EQ(PLIST_Num(items), atoi(n));
        char text[16];
        for (int i = 0; i < PLIST_Num(items); i++) {
            XMLDOC_GetElementText(static_cast<XMLNODE *>(PLIST_Get(items, i)), text, sizeof text);
            ASSERT_STREQ(text, seq);
        }
        PLIST_Free(items, 0);
        opens++;
    }
    EXPECT_EQ(vrltest::wait_child(saver), 0);
    EXPECT_GT(opens, 10); /* the loops did overlap */
}

} // namespace
