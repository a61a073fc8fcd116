/* Digest authentication: nonces, the challenge, header parsing, digests,
 * the user list and its refresh while workers read it. */
#include "reply_text.h"
#include "webs/auth.h"

#include "debug/print.h"
#include "testenv.h"

#include <atomic>
#include <gtest/gtest.h>
#include <thread>

using namespace webs;

namespace {

int64_t g_now = 1000;
int64_t fake_clock() { return g_now; }

const char NONCE[] = "dcd98b7102dd2f0e8b11d0f600bfb0c093";

std::string users_answer(const std::string &users)
{
    /* What the server application sends: headers, the declaration line,
     * then the document. */
    return "HTTP/1.0 200 OK\r\nContent-type: text/xml\r\n\r\n<?xml version=\"1.0\"?>\r\n<users>\n" + users +
           "</users>\n";
}

std::string header_line(const std::string &user, const std::string &nonce, const std::string &uri,
                        const std::string &response, const std::string &opaque, const std::string &extra = "")
{
    return "Authorization: Digest username=\"" + user + "\", realm=\"" + AUTH_REALM + "\", nonce=\"" + nonce +
           "\", uri=\"" + uri + "\", " + extra + "response=\"" + response + "\", opaque=\"" + opaque + "\"\r\n";
}

std::string response_for(const std::string &user, const std::string &pw, const std::string &nonce,
                         const std::string &method, const std::string &uri)
{
    return digest_response(digest_ha1("md5", user, AUTH_REALM, pw, nonce, ""), nonce, "", "", "", method, uri, "");
}

} // namespace

TEST(Digest, ReferenceValues)
{
    /* The RFC 2617 example, and the forms without quality of protection,
     * md5-sess and auth-int checked against an independent MD5. */
    const std::string ha1 = digest_ha1("MD5", "Mufasa", "testrealm@host.com", "Circle Of Life", NONCE, "0a4f113b");
    EXPECT_EQ(ha1, "939e7578ed9e3c518a452acee763bce9");
    struct Case {
        const char *nc, *cnonce, *qop, *method, *uri, *entity, *want;
    } cases[] = {
        {"00000001", "0a4f113b", "auth", "GET", "/dir/index.html", "", "6629fae49393a05397450978507c4ef1"},
        {"", "", "", "GET", "/dir/index.html", "", "670fd8c2df070c60b045671b8b24ff02"},
        {"", "", "", "POST", "/dir/index.html", "", "606b58711e1cc9535f12f39968f07304"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.qop) + " " + c.method);
        EXPECT_EQ(digest_response(ha1, NONCE, c.nc, c.cnonce, c.qop, c.method, c.uri, c.entity), c.want);
    }
    EXPECT_EQ(digest_ha1("Md5-Sess", "Mufasa", "testrealm@host.com", "Circle Of Life", NONCE, "0a4f113b"),
              "71f45625a6e5fcdd072ce44e8e101a01");
    EXPECT_EQ(digest_response(ha1, "n1", "00000002", "c1", "auth-int", "PUT", "/u", "841a2d689ad86bd1611447453c22c6fc"),
              "6938a1da20f01a1e029bdcbb7335a3de");
    EXPECT_TRUE(digest_equal("abc", "abc"));
    EXPECT_FALSE(digest_equal("abc", "abd"));
    EXPECT_FALSE(digest_equal("abc", "abcd"));
}

TEST(Nonces, LifetimeRefreshAndSweep)
{
    g_now = 1000;
    AuthState auth(fake_clock);
    const std::string n = nonce_alloc(auth);
    EXPECT_EQ(n.rfind("QRX1000", 0), 0u) << n;
    EXPECT_LE(n.size(), 31u);

    g_now += 59; /* used 59 s after the challenge: accepted and renewed */
    EXPECT_TRUE(nonce_refresh(auth, n));
    g_now += 60; /* exactly at its expiry a sweep keeps it */
    nonce_sweep(auth);
    EXPECT_TRUE(nonce_refresh(auth, n));
    g_now += 61;
    EXPECT_EQ(auth.nonces.in_use(), 1); /* only a sweep removes */
    nonce_sweep(auth);
    EXPECT_EQ(auth.nonces.in_use(), 0);
    EXPECT_FALSE(nonce_refresh(auth, n));
    EXPECT_FALSE(nonce_refresh(auth, ""));
}

TEST(Nonces, FullTableReplacesAnEntry)
{
    g_now = 5000;
    AuthState auth(fake_clock);
    for (int i = 0; i < NONCE_ENTRIES; i++) {
        g_now++;
        nonce_alloc(auth);
    }
    EXPECT_EQ(auth.nonces.in_use(), NONCE_ENTRIES);
    g_now = 9999;
    const std::string last = nonce_alloc(auth);
    EXPECT_EQ(auth.nonces.in_use(), NONCE_ENTRIES);
    EXPECT_TRUE(nonce_refresh(auth, last));
}

TEST(Challenge, CarriesANewNonceAndTheBuildStamp)
{
    AuthState auth;
    const std::string a = unauthorized_document(auth);
    const std::string b = unauthorized_document(auth);
    EXPECT_EQ(auth.nonces.in_use(), 2);
    const std::string head = "HTTP/1.0 401 Unauthorized\nWWW-Authenticate: Digest realm=\"Login is required\",nonce=\"QRX";
    ASSERT_EQ(a.rfind(head, 0), 0u) << a;
    const size_t q = a.find('"', head.size());
    const std::string nonce = a.substr(head.size() - 3, q - head.size() + 3);
    EXPECT_TRUE(nonce_refresh(auth, nonce));
    EXPECT_NE(webstest::without_date(a), a) << "no Date line";
    EXPECT_EQ(webstest::without_date(a.substr(q)),
              webstest::with_length(std::string("\",opaque=\"") + build_stamp() + "\"\nContent-type: text/html\r\n",
                                    "<html>\n  <head>\n    <title>Error</title>\n"
                                    "    <meta http-equiv=\"Content-Type\" content=\"text/html; charset=utf-8\"></meta>\n"
                                    "  </head>\n  <body>\n    <h2>401 Unauthorized.<br>You need to login to access "
                                    "this page.</h2>\n  </body>\n</html>\n"));
    EXPECT_EQ(b.rfind(head, 0), 0u);
    /* The stamp is the build date and time: "Mmm dd yyyy:hh:mm:ss". */
    EXPECT_EQ(std::string(build_stamp()).size(), 20u);
}

TEST(ParseAuthorization, Table)
{
    const std::string good = header_line("admin", "QRX12", "/extractor/core/setup/security", "0123abcd", "stamp");
    struct Case {
        const char *name;
        std::string line;
        bool ok;
        const char *user, *uri, *opaque;
    } cases[] = {
        {"complete", good, true, "admin", "/extractor/core/setup/security", "stamp"},
        {"no trailing line end", good.substr(0, good.size() - 2), true, "admin", "/extractor/core/setup/security", "stamp"},
        {"qop, cnonce and nc are parsed and dropped",
         header_line("u", "N", "/x", "r", "o", "qop=\"auth\", nc=00000001, cnonce=\"abc\", "), true, "u", "/x", "o"},
        {"algorithm as clients send it",
         header_line("u", "N", "/x", "r", "o").substr(0, header_line("u", "N", "/x", "r", "o").size() - 2) +
             ", algorithm=\"MD5\"\r\n",
         true, "u", "/x", "o"},
        {"unquoted algorithm", header_line("u", "N", "/x", "r", "o", "algorithm=MD5, "), true, "u", "/x", "o"},
        {"quoted nc and auth-param", header_line("u", "N", "/x", "r", "o", "nc=\"1\", auth-param=\"z\", "), true, "u",
         "/x", "o"},
        {"field order does not matter",
         "Authorization: Digest opaque=\"o\", uri=\"/x\", response=\"r\", nonce=\"N\", realm=\"R\", username=\"u\"\r\n",
         true, "u", "/x", "o"},
        {"missing opaque",
         "Authorization: Digest username=\"u\", realm=\"R\", nonce=\"N\", uri=\"/x\", response=\"r\"\r\n", false, "u",
         "/x", ""},
        {"shorter than 50", "Authorization: Digest username=\"u\", realm=\"R\"", false, "", "", ""},
        {"lower-case prefix", "authorization" + good.substr(13), false, "", "", ""},
        {"not digest", "Authorization: Basic dXNlcjpwYXNzd29yZGxvbmdlbm91Z2h0b2JlbG9uZ2Vy\r\n", false, "", "", ""},
        {"unknown key", "Authorization: Digest username=\"u\", charset=UTF-8, realm=\"R\", nonce=\"N\"\r\n", false,
         "u", "", ""},
        {"unterminated value", "Authorization: Digest username=\"u\", realm=\"R\", nonce=\"N\", uri=\"/abcdefghijk\r\n",
         false, "u", "", ""},
        {"unquoted value without comma",
         "Authorization: Digest username=\"u\", realm=\"R\", nonce=\"N\", nc=0000000000001\r\n", false, "u", "", ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        AuthFields f;
        EXPECT_EQ(parse_authorization(c.line.data(), c.line.size(), &f), c.ok);
        EXPECT_EQ(f.username, c.user);
        EXPECT_EQ(f.uri, c.uri);
        EXPECT_EQ(f.opaque, c.opaque);
    }
    AuthFields f;
    ASSERT_TRUE(parse_authorization(good.data(), good.size(), &f));
    EXPECT_EQ(f.realm, AUTH_REALM);
    EXPECT_EQ(f.nonce, "QRX12");
    EXPECT_EQ(f.response, "0123abcd");
}

TEST(Users, AnswersInstallOrKeepTheList)
{
    AuthState auth;
    EXPECT_FALSE(user_password(auth, "admin")); /* nobody before the first fetch */
    ASSERT_TRUE(users_from_answer(auth, users_answer("<user name=\"admin\" pw=\"secret\"/>\n"
                                                     "<user name=\"op\" pw=\"1234567890123456789\"/>\n"
                                                     "<user name=\"long\" pw=\"12345678901234567890\"/>\n"
                                                     "<user name=\"nopw\"/>\n")));
    EXPECT_EQ(user_password(auth, "admin").value_or("-"), "secret");
    EXPECT_EQ(user_password(auth, "op").value_or("-"), "1234567890123456789");
    EXPECT_FALSE(user_password(auth, "long")); /* a 20-character password is skipped */
    EXPECT_FALSE(user_password(auth, "nopw"));
    EXPECT_FALSE(user_password(auth, "Admin"));

    struct Case {
        const char *name;
        std::string answer;
    } kept[] = {
        {"100 bytes", users_answer("<user name=\"x\" pw=\"y\"/>").substr(0, 100)},
        {"no declaration", std::string(200, ' ') + "<users><user name=\"x\" pw=\"y\"/></users>"},
        {"broken document", users_answer("<user name=\"x\" pw=\"y\">\n")},
    };
    for (const Case &c : kept) {
        SCOPED_TRACE(c.name);
        EXPECT_FALSE(users_from_answer(auth, c.answer));
        EXPECT_EQ(user_password(auth, "admin").value_or("-"), "secret");
    }
    /* A good document without users empties the list. */
    EXPECT_TRUE(users_from_answer(auth, users_answer("<other/>\n" + std::string(60, ' '))));
    EXPECT_FALSE(user_password(auth, "admin"));
}

TEST(Verify, Table)
{
    g_now = 20000;
    AuthState auth(fake_clock);
    ASSERT_TRUE(users_from_answer(auth, users_answer("<user name=\"admin\" pw=\"secret\"/>\n"
                                                     "<user name=\"op\" pw=\"other\"/>\n")));
    const std::string uri = "/extractor/core/setup/security";
    const std::string n = nonce_alloc(auth, "10.0.0.5");
    const AuthRequest get{"GET", uri, "10.0.0.5"};
    const AuthRequest post{"POST", uri, "10.0.0.5"};
    struct Case {
        const char *name;
        std::string line;
        bool ok;
        AuthRequest request = {"GET", "/extractor/core/setup/security", "10.0.0.5"};
    } cases[] = {
        {"GET digest", header_line("admin", n, uri, response_for("admin", "secret", n, "GET", uri), build_stamp()), true},
        {"POST digest", header_line("admin", n, uri, response_for("admin", "secret", n, "POST", uri), build_stamp()),
         true, post},
        {"GET digest on a POST", header_line("admin", n, uri, response_for("admin", "secret", n, "GET", uri), build_stamp()),
         false, post},
        {"POST digest on a GET", header_line("admin", n, uri, response_for("admin", "secret", n, "POST", uri), build_stamp()),
         false, get},
        {"login for another url",
         header_line("admin", n, "/extractor/core/data.xml",
                     response_for("admin", "secret", n, "GET", "/extractor/core/data.xml"), build_stamp()),
         false, get},
        {"uri with the query as sent",
         header_line("admin", n, uri + "/?adminuser=x", response_for("admin", "secret", n, "GET", uri + "/?adminuser=x"),
                     build_stamp()),
         true, {"GET", "/extractor/core/setup/security/?adminuser=x", "10.0.0.5"}},
        {"nonce of another client",
         header_line("admin", n, uri, response_for("admin", "secret", n, "GET", uri), build_stamp()), false,
         {"GET", "/extractor/core/setup/security", "10.0.0.6"}},
        {"second user", header_line("op", n, uri, response_for("op", "other", n, "GET", uri), build_stamp()), true},
        {"wrong password", header_line("admin", n, uri, response_for("admin", "wrong", n, "GET", uri), build_stamp()),
         false},
        {"unknown user", header_line("ghost", n, uri, response_for("ghost", "secret", n, "GET", uri), build_stamp()),
         false},
        {"unknown nonce",
         header_line("admin", "QRX1", uri, response_for("admin", "secret", "QRX1", "GET", uri), build_stamp()), false},
        {"wrong opaque", header_line("admin", n, uri, response_for("admin", "secret", n, "GET", uri), "Jan 01 2000:00:00:00"),
         false},
        {"upper-case digest",
         header_line("admin", n, uri, [&] {
             std::string r = response_for("admin", "secret", n, "GET", uri);
             for (char &c : r)
                 c = static_cast<char>(toupper(c));
             return r;
         }(), build_stamp()),
         false},
        {"qop-style response",
         header_line("admin", n, uri,
                     digest_response(digest_ha1("md5", "admin", AUTH_REALM, "secret", n, ""), n, "00000001", "abc",
                                     "auth", "GET", uri, ""),
                     build_stamp(), "qop=\"auth\", cnonce=\"abc\", nc=00000001, "),
         false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        AuthFields f;
        EXPECT_EQ(verify_authorization(auth, c.line.data(), c.line.size(), c.request, &f), c.ok);
    }
    /* A nonce swept away no longer verifies, even with the right digest. */
    g_now += 200;
    nonce_sweep(auth);
    const std::string late = header_line("admin", n, uri, response_for("admin", "secret", n, "GET", uri), build_stamp());
    EXPECT_FALSE(verify_authorization(auth, late.data(), late.size(), get));
}

TEST(Nonces, ReusedByItsClientUntilItsUsesRunOut)
{
    g_now = 30000;
    AuthState auth(fake_clock);
    const std::string n = nonce_alloc(auth, "10.0.0.5");
    for (int i = 0; i < NONCE_MAX_USES; i++)
        ASSERT_TRUE(nonce_refresh(auth, n, "10.0.0.5")) << "use " << i;
    EXPECT_FALSE(nonce_refresh(auth, n, "10.0.0.5")) << "used up: a new challenge follows";
    g_now++;
    const std::string m = nonce_alloc(auth, "10.0.0.5");
    EXPECT_FALSE(nonce_refresh(auth, m, "10.0.0.7")) << "never from another address";
    EXPECT_TRUE(nonce_refresh(auth, m, "10.0.0.5"));
}

TEST(Verify, NoPasswordInAnyLogLine)
{
    vrltest::TempDir dir;
    const std::string log = dir.path() + "/log.txt";
    const int level = get_report_level();
    set_report_level(4);
    set_report_logfile(log.c_str());
    std::vector<std::string> responses;
    {
        AuthState auth;
        users_from_answer(auth, users_answer("<user name=\"admin\" pw=\"Pw-Zq81x\"/>\n"));
        const std::string n = nonce_alloc(auth);
        const std::string uri = "/extractor/core/setup/security";
        for (const char *pw : {"Pw-Zq81x", "Pw-Zq81y"}) {
            responses.push_back(response_for("admin", pw, n, "GET", uri));
            const std::string line = header_line("admin", n, uri, responses.back(), build_stamp());
            verify_authorization(auth, line.data(), line.size(), AuthRequest{"GET", uri, ""});
        }
        user_password(auth, "nobody");
    }
    set_report_logfile(nullptr);
    set_report_level(level);
    const std::string text = vrltest::read_file(log);
    EXPECT_NE(text.find("Authenticated1!"), std::string::npos) << text;
    EXPECT_NE(text.find("admin"), std::string::npos);
    EXPECT_EQ(text.find("Pw-Zq81"), std::string::npos) << text;
    /* The response is as good as the password for a replay. */
    EXPECT_NE(text.find("DIGEST AUTH:"), std::string::npos) << text;
    for (const std::string &r : responses)
        EXPECT_EQ(text.find(r), std::string::npos) << text;
}

TEST(Users, RefreshWhileWorkersRead)
{
    /* Readers look passwords up while the list is rebuilt again and again;
     * each lookup sees one whole list (the ThreadSanitizer build checks the
     * sharing). */
    AuthState auth;
    const std::string a = users_answer("<user name=\"admin\" pw=\"one\"/>\n<user name=\"x\" pw=\"y\"/>\n");
    const std::string b = users_answer("<user name=\"admin\" pw=\"two\"/>\n");
    ASSERT_TRUE(users_from_answer(auth, a));
    std::atomic<bool> stop{false};
    std::atomic<int> bad{0};
    std::vector<std::thread> readers;
    for (int t = 0; t < 3; t++)
        readers.emplace_back([&] {
            while (!stop) {
                std::string pw = user_password(auth, "admin").value_or("");
                if (pw != "one" && pw != "two")
                    bad++;
            }
        });
    for (int i = 0; i < 300; i++)
        ASSERT_TRUE(users_from_answer(auth, i % 2 ? a : b));
    stop = true;
    for (std::thread &t : readers)
        t.join();
    EXPECT_EQ(bad.load(), 0);
}
