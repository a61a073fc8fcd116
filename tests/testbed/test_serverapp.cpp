#include "answers.h"
#include "clib/xmldoc.h"
#include "debug/print.h"
#include "ipc_namespace.h"
#include "serverapp.h"
#include "system/sema.h"
#include "testenv.h"

#include <csignal>
#include <cstring>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <set>
#include <string>
#include <sys/shm.h>

using testing::HasSubstr;
using testing::Not;
using testing::StartsWith;
using vrltest::ask_channel;
using vrltest::ServerApp;

namespace {

const char *kDocParams = "xml=1&xmlFlags=19&exportMask=0x20000000";

struct DocFree {
    void operator()(XMLDOC *d) const { XMLDOC_Free(d); }
};
using Doc = std::unique_ptr<XMLDOC, DocFree>;

/* The document of an answer, read from its first "<?xml". */
Doc parse_answer(const std::string &answer)
{
    size_t start = answer.find("<?xml");
    if (start == std::string::npos)
        return nullptr;
    Doc doc(XMLDOC_New("answer"));
    char error[XMLDOC_ERRLEN];
    if (!XMLDOC_Open(doc.get(), answer.c_str() + start, error)) {
        ADD_FAILURE() << error;
        return nullptr;
    }
    return doc;
}

std::string text_at(XMLDOC *doc, const std::string &path)
{
    XMLNODE *e = XMLDOC_FindElement(doc, nullptr, path.c_str());
    if (!e)
        return "<missing>";
    char buf[256] = "";
    XMLDOC_GetElementText(e, buf, sizeof buf);
    return buf;
}

std::string attribute_at(XMLNODE *e, const char *name)
{
    char buf[256] = "";
    return XMLDOC_GetAttribute(e, name, buf, sizeof buf) ? buf : "<none>";
}

class StandIn : public testing::Test {
protected:
    void SetUp() override
    {
        REQUIRE_PRIVATE_IPC();
        set_report_level(1);
    }
    vrltest::TempRoot root;
};

TEST_F(StandIn, CreatesTheChannelAndRemovesItWhenStopped)
{
    for (int sig : {SIGTERM, SIGINT}) {
        SCOPED_TRACE(strsignal(sig));
        ASSERT_TRUE(vrltest::ipc_objects().semaphores.empty());
        ServerApp app;
        ASSERT_TRUE(app.start({"--never"}));
        auto objects = vrltest::ipc_objects();
        EXPECT_EQ(std::set<long>(objects.semaphores.begin(), objects.semaphores.end()),
                  (std::set<long>{1122, 1132, 1142}));
        EXPECT_EQ(objects.segments, std::vector<long>{1234});
        EXPECT_EQ(sema_getcount(SHMEM_SEMAPHORE_ID), 1);
        EXPECT_EQ(sema_getcount(SHMEM_SERVER_BEGIN_ID), 0);
        EXPECT_EQ(sema_getcount(SHMEM_SERVER_DONE_ID), 0);
        struct shmid_ds ds {};
        ASSERT_EQ(shmctl(shmget(SHMEM_KEY, 0, 0), IPC_STAT, &ds), 0);
        EXPECT_EQ(ds.shm_segsz, sizeof(RemoteRequest));

        /* Stopped while it holds a request it does not answer. */
        RemoteResult r;
        ask_channel("/extractor/x", "", &r, 100);
        EXPECT_EQ(r, RemoteResult::timed_out);
        kill(app.pid(), sig);
        EXPECT_EQ(app.wait_for("stopped", 5000), "stopped");
        EXPECT_EQ(app.stop(), 0);

        objects = vrltest::ipc_objects();
        EXPECT_TRUE(objects.semaphores.empty());
        EXPECT_TRUE(objects.segments.empty());
        const std::string ipcs = vrltest::ipcs_listing();
        EXPECT_THAT(ipcs, HasSubstr("Semaphore Arrays"));
        EXPECT_THAT(ipcs, Not(HasSubstr("0x0000")));
    }
}

TEST_F(StandIn, AnswersTheUserAccountsUnderItsPrefix)
{
    vrltest::TempDir dir;
    const std::string accounts = dir.path() + "/accounts";
    vrltest::write_file(accounts, "# test accounts\nadmin:first pw\n\noperator:x<y&z\n");
    ServerApp app;
    ASSERT_TRUE(app.start({"--users", accounts, "--prefix", "/dev1"}));

    const std::string answer = ask_channel("/dev1/internal/getusers", "");
    EXPECT_THAT(answer, StartsWith("Content-type: text/xml\r\n\r\n"));
    EXPECT_GT(answer.size(), 100u);
    Doc doc = parse_answer(answer);
    ASSERT_TRUE(doc);
    PLIST *users = PLIST_New(4);
    XMLDOC_FindElements(doc.get(), nullptr, "/users/user", users);
    ASSERT_EQ(PLIST_Num(users), 2);
    auto *first = static_cast<XMLNODE *>(PLIST_Get(users, 0));
    auto *second = static_cast<XMLNODE *>(PLIST_Get(users, 1));
    EXPECT_EQ(attribute_at(first, "name"), "admin");
    EXPECT_EQ(attribute_at(first, "pw"), "first pw");
    EXPECT_EQ(attribute_at(second, "name"), "operator");
    EXPECT_EQ(attribute_at(second, "pw"), "x<y&z");
    PLIST_Free(users, 0);

    /* Another prefix is just echoed. */
    EXPECT_EQ(vrltest::parse_echo(ask_channel("/extractor/internal/getusers", ""))["request"],
              "/extractor/internal/getusers");
}

TEST_F(StandIn, ConfigurationHasEveryPropertyTypeAndAppliesValueChanges)
{
    ServerApp app;
    ASSERT_TRUE(app.start());
    Doc doc = parse_answer(ask_channel("/extractor/", kDocParams));
    ASSERT_TRUE(doc);
    XMLNODE *ethernet = XMLDOC_FindElement(doc.get(), nullptr, "/tern/extractor/core/setup/ethernet");
    ASSERT_TRUE(ethernet);
    std::set<std::string> types;
    PLIST *children = PLIST_New(16);
    XMLDOC_GetChildren(ethernet, children);
    for (int i = 0; i < PLIST_Num(children); ++i)
        types.insert(attribute_at(static_cast<XMLNODE *>(PLIST_Get(children, i)), "type"));
    PLIST_Free(children, 0);
    for (const char *t : {"int", "ipa", "txt", "bol", "sel", "ip6a", "<none>"})
        EXPECT_TRUE(types.count(t)) << t;
    EXPECT_EQ(attribute_at(XMLDOC_FindElement(doc.get(), ethernet, "speed"), "options"), "auto|10|100");

    struct Change {
        const char *menu;
        const char *parameters;
        bool applied;
        const char *property;
        const char *value;
    };
    const Change changes[] = {
        {"/extractor/core/setup/ethernet/", "mtu=1400", true, "mtu", "1400"},
        {"/extractor/core/setup/ethernet/", "hostname=a=b c", true, "hostname", "a=b c"},
        {"/extractor/core/setup/ethernet/", "ipv6address=", true, "ipv6address", ""},
        {"/extractor/core/setup/time/", "timezone=CET", true, "../time/timezone", "CET"},
        {"/extractor/core/setup/", "ethernet=x", false, nullptr, nullptr},       /* a menu */
        {"/extractor/core/setup/ethernet/", "nosuch=1", false, nullptr, nullptr},
        {"/extractor/core/setup/ethernet/", "m*=1", false, "mtu", "1400"},       /* no patterns */
        {"/extractor/core/setup/ethernet", "mtu=1", false, "mtu", "1400"},       /* not a menu path */
    };
    for (const Change &c : changes) {
        SCOPED_TRACE(std::string(c.menu) + " " + c.parameters);
        const std::string answer = ask_channel(c.menu, c.parameters);
        if (c.applied) {
            EXPECT_EQ(answer, "Content-type: text/plain\r\n\r\nOK\n");
            EXPECT_THAT(app.wait_for("set ", 5000), HasSubstr(std::string(" = ") + c.value));
        } else {
            EXPECT_EQ(vrltest::parse_echo(answer)["parameters"], c.parameters);
        }
        if (c.property) {
            Doc now = parse_answer(ask_channel("/extractor/", kDocParams));
            ASSERT_TRUE(now);
            std::string path = std::string("/tern/extractor/core/setup/ethernet/") + c.property;
            if (path.find("../") != std::string::npos)
                path = std::string("/tern/extractor/core/setup/") + (c.property + 3);
            EXPECT_EQ(text_at(now.get(), path), c.value);
        }
    }
}

TEST_F(StandIn, NeverAndLateModesKeepTheAnswerBack)
{
    {
        ServerApp app;
        ASSERT_TRUE(app.start({"--never"}));
        RemoteResult r;
        EXPECT_EQ(ask_channel("/extractor/x", "", &r, 200), "");
        EXPECT_EQ(r, RemoteResult::timed_out);
        EXPECT_EQ(app.wait_for("not answering", 5000), "not answering");
        EXPECT_EQ(sema_getcount(SHMEM_SERVER_DONE_ID), 0);
    }
    {
        ServerApp app;
        ASSERT_TRUE(app.start({"--late", "400"}));
        RemoteResult r;
        ask_channel("/extractor/x", "", &r, 50);
        EXPECT_EQ(r, RemoteResult::timed_out);
        EXPECT_TRUE(vrltest::wait_until([] { return sema_getcount(SHMEM_SERVER_DONE_ID) == 1; }, 5000));
    }
}

TEST(StandInAnswers, EchoNeverReadsPastAField)
{
    auto data = std::make_unique<RemoteRequest>();
    std::memset(data.get(), 'x', sizeof *data); /* no terminators anywhere */
    data->attlen = 2 * SHMEM_MAX_ATTACHMENT;
    data->contentlen = -5;
    data->inuse = 1;
    auto echo = vrltest::parse_echo(serverapp::echo_text(*data));
    EXPECT_EQ(echo["request"].size(), sizeof data->request);
    EXPECT_EQ(echo["parameters"].size(), sizeof data->parameters);
    EXPECT_EQ(echo["attlen"], std::to_string(2 * SHMEM_MAX_ATTACHMENT));
    EXPECT_EQ(echo["attachment"].size(), sizeof data->attachment);
    EXPECT_EQ(echo["reqheader"].size(), sizeof data->reqheader);
    EXPECT_EQ(echo["content"], "");
    EXPECT_EQ(echo["client"].size(), sizeof data->client);
    EXPECT_EQ(echo["owner"].size(), sizeof data->owner);
}

} // namespace
