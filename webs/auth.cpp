/* auth.cpp - nonces, the challenge, Authorization headers, digests, users. */
#include "webs/auth.h"

#include "clib/xmldoc.h"
#include "debug/print.h"
#include "system/timeutil.h"
#include "webs/error_doc.h"

#include <cstdio>
#include <cctype>
#include <cstring>
#include <ctime>
#include <openssl/crypto.h>
#include <openssl/evp.h>

namespace webs {

namespace {

constexpr size_t AUTH_MIN_LINE = 50;
/* Below this many characters no field can follow. */
constexpr size_t AUTH_MIN_REST = 9;
constexpr size_t USERS_MIN_ANSWER = 101;

/* Tried in this order at each position; the first six are the outputs. */
constexpr const char *AUTH_KEYS[] = {
    "username=\"", "realm=\"", "nonce=\"", "uri=\"", "response=\"", "opaque=\"",
    "cnonce=\"",   "qop=\"",   "nc=\"",    "nc=",    "auth-param=\"",
    /* Sent by common clients (Python's urllib always adds it); dropped. */
    "algorithm=\"", "algorithm=",
};
constexpr int AUTH_OUTPUTS = 6;

const char UNAUTHORIZED_FMT[] =
    "HTTP/1.0 401 Unauthorized\nWWW-Authenticate: Digest realm=\"%s\",nonce=\"%s\",opaque=\"%s\"\n"
    "Content-type: text/html\r\n";
const char UNAUTHORIZED_BODY[] =
    "<html>\n  <head>\n    <title>Error</title>\n"
    "    <meta http-equiv=\"Content-Type\" content=\"text/html; charset=utf-8\"></meta>\n"
    "  </head>\n  <body>\n    <h2>401 Unauthorized.<br>You need to login to access this page.</h2>\n"
    "  </body>\n</html>\n";

using Md5 = std::array<unsigned char, 16>;

/* MD5 over the pieces in order. */
Md5 md5(std::initializer_list<std::string_view> pieces)
{
    Md5 out{};
    EVP_MD_CTX *ctx = EVP_MD_CTX_new();
    ASSERT(ctx != nullptr);
    EVP_DigestInit_ex(ctx, EVP_md5(), nullptr);
    for (std::string_view p : pieces)
        EVP_DigestUpdate(ctx, p.data(), p.size());
    unsigned int n = 0;
    EVP_DigestFinal_ex(ctx, out.data(), &n);
    EVP_MD_CTX_free(ctx);
    return out;
}

std::string hex(const Md5 &d)
{
    static const char digits[] = "0123456789abcdef";
    std::string s;
    s.reserve(32);
    for (unsigned char c : d) {
        s += digits[c >> 4];
        s += digits[c & 15];
    }
    return s;
}

bool iequals(std::string_view a, std::string_view b)
{
    if (a.size() != b.size())
        return false;
    for (size_t i = 0; i < a.size(); i++)
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    return true;
}

uint32_t wall_millis()
{
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    return static_cast<uint32_t>(ts.tv_nsec / 1000000) % 1000;
}

} // namespace

const char *build_stamp()
{
    return __DATE__ ":" __TIME__;
}

NonceTable::NonceTable(Clock clock) : clock_(clock), rng_(std::random_device{}()) {}

int64_t NonceTable::now() const
{
    return clock_ ? clock_() : monotonic_secs();
}

std::string NonceTable::alloc(std::string_view client)
{
    const int64_t t = now();
    char text[64];
    std::snprintf(text, sizeof text, "QRX%lu%u", static_cast<unsigned long>(t), wall_millis());

    std::lock_guard<std::mutex> lock(mu_);
    int slot = -1;
    for (int i = 0; i < NONCE_ENTRIES && slot < 0; i++)
        if (entries_[i].nonce.empty())
            slot = i;
    if (slot < 0) {
        slot = static_cast<int>(rng_() % NONCE_ENTRIES);
        err(">>> nonce_alloc: full -- use %d\n", slot);
    }
    entries_[slot].nonce = text;
    entries_[slot].expiry = t + NONCE_LIFETIME_SECS;
    entries_[slot].client = client;
    entries_[slot].uses = 0;
    report1("Nonce alloced %s\n", text);
    return text;
}

bool NonceTable::refresh(std::string_view nonce, std::string_view client)
{
    const int64_t t = now();
    std::lock_guard<std::mutex> lock(mu_);
    for (Entry &e : entries_) {
        if (!e.nonce.empty() && e.nonce == nonce) {
            /* A browser keeps its nonce for the session; a login captured
             * and replayed from elsewhere, or replayed without end, is not
             * that browser. */
            if (!e.client.empty() && e.client != client) {
                report1("Nonce used by another client\n");
                return false;
            }
            if (e.uses >= NONCE_MAX_USES) {
                report1("Nonce used up\n");
                return false;
            }
            e.uses++;
            e.expiry = t + NONCE_LIFETIME_SECS;
            report3("Nonce updated %s\n", e.nonce.c_str());
            return true;
        }
    }
    return false;
}

void NonceTable::sweep()
{
    const int64_t t = now();
    std::lock_guard<std::mutex> lock(mu_);
    for (int i = 0; i < NONCE_ENTRIES; i++) {
        Entry &e = entries_[i];
        if (!e.nonce.empty() && e.expiry < t) {
            report1("Nonce timeout %d %s\n", i, e.nonce.c_str());
            e.nonce.clear();
        }
    }
}

int NonceTable::in_use() const
{
    std::lock_guard<std::mutex> lock(mu_);
    int n = 0;
    for (const Entry &e : entries_)
        n += e.nonce.empty() ? 0 : 1;
    return n;
}

std::shared_ptr<const UserList> UserDirectory::snapshot() const
{
    std::lock_guard<std::mutex> lock(mu_);
    return list_;
}

void UserDirectory::replace(std::shared_ptr<const UserList> list)
{
    std::shared_ptr<const UserList> old;
    {
        std::lock_guard<std::mutex> lock(mu_);
        old.swap(list_);
        list_ = std::move(list);
    }
    /* The old list goes when its last reader lets go of it, outside the lock. */
}

std::string nonce_alloc(AuthState &auth, std::string_view client) { return auth.nonces.alloc(client); }
bool nonce_refresh(AuthState &auth, std::string_view nonce, std::string_view client)
{
    return auth.nonces.refresh(nonce, client);
}
void nonce_sweep(AuthState &auth) { auth.nonces.sweep(); }

std::string unauthorized_document(AuthState &auth, std::string_view client)
{
    const std::string nonce = nonce_alloc(auth, client);
    char head[sizeof UNAUTHORIZED_FMT + 256];
    std::snprintf(head, sizeof head, UNAUTHORIZED_FMT, AUTH_REALM, nonce.c_str(), build_stamp());
    return head + length_and_date(sizeof UNAUTHORIZED_BODY - 1) + "\r\n" + UNAUTHORIZED_BODY;
}

bool parse_authorization(const char *line, size_t length, AuthFields *fields)
{
    *fields = AuthFields{};
    static const char prefix[] = "Authorization:";
    const size_t plen = sizeof prefix - 1;
    if (!line || length < AUTH_MIN_LINE || std::memcmp(line, prefix, plen) != 0)
        return false;
    if (get_report_level() >= 1) {
        /* The response is as good as a password for a replay: never logged. */
        std::string shown(line + plen, length - plen);
        while (!shown.empty() && (shown.back() == '\r' || shown.back() == '\n'))
            shown.pop_back();
        for (size_t at = shown.find("response=\""); at != std::string::npos; at = shown.find("response=\"", at + 1)) {
            const size_t v = at + 10;
            const size_t q = shown.find('"', v);
            shown.replace(v, (q == std::string::npos ? shown.size() : q) - v, "(hidden)");
        }
        for (char &c : shown)
            if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f)
                c = '?';
        report1("DIGEST AUTH:%s\n", shown.c_str());
    }

    size_t pos = plen;
    while (pos < length && (line[pos] == ' ' || line[pos] == '\t'))
        pos++;
    if (length - pos < 6 || std::memcmp(line + pos, "Digest", 6) != 0)
        return false;
    pos += 6;

    std::string *outputs[AUTH_OUTPUTS] = {&fields->username, &fields->realm,    &fields->nonce,
                                          &fields->uri,      &fields->response, &fields->opaque};
    for (;;) {
        while (pos < length && (line[pos] == ' ' || line[pos] == '\t' || line[pos] == ','))
            pos++;
        if (length - pos <= AUTH_MIN_REST)
            break;
        int key = -1;
        size_t klen = 0;
        for (int k = 0; k < static_cast<int>(std::size(AUTH_KEYS)) && key < 0; k++) {
            klen = std::strlen(AUTH_KEYS[k]);
            if (length - pos >= klen && std::memcmp(line + pos, AUTH_KEYS[k], klen) == 0)
                key = k;
        }
        if (key < 0) {
            char c[6];
            for (size_t i = 0; i < sizeof c; i++) {
                const unsigned char b = static_cast<unsigned char>(line[pos + i]);
                c[i] = b < 0x20 || b >= 0x7f ? '?' : static_cast<char>(b); /* never raw into the log */
            }
            err(">>> Unknown token for athentication: %c%c%c%c%c%c...\n", c[0], c[1], c[2], c[3], c[4], c[5]);
            return false;
        }
        const char terminator = AUTH_KEYS[key][klen - 1] == '"' ? '"' : ',';
        const size_t start = pos + klen;
        const void *end = start < length ? std::memchr(line + start, terminator, length - start) : nullptr;
        if (!end) {
            err(">>> Immature end of auth field %s\n", AUTH_KEYS[key]);
            return false;
        }
        const size_t stop = static_cast<size_t>(static_cast<const char *>(end) - line);
        if (key < AUTH_OUTPUTS)
            outputs[key]->assign(line + start, stop - start);
        pos = stop + 1;
    }

    bool complete = true;
    for (int k = 0; k < AUTH_OUTPUTS; k++) {
        if (outputs[k]->empty()) {
            report1("Auth: Missing field %s\n", AUTH_KEYS[k]);
            complete = false;
        }
    }
    return complete;
}

std::string digest_ha1(std::string_view algorithm, std::string_view user, std::string_view realm,
                       std::string_view password, std::string_view nonce, std::string_view cnonce)
{
    Md5 ha1 = md5({user, ":", realm, ":", password});
    if (iequals(algorithm, "md5-sess")) {
        std::string_view raw(reinterpret_cast<const char *>(ha1.data()), ha1.size());
        ha1 = md5({raw, ":", nonce, ":", cnonce});
    }
    return hex(ha1);
}

std::string digest_response(std::string_view ha1, std::string_view nonce, std::string_view nc,
                            std::string_view cnonce, std::string_view qop, std::string_view method,
                            std::string_view uri, std::string_view hentity)
{
    const std::string ha2 = iequals(qop, "auth-int") ? hex(md5({method, ":", uri, ":", hentity}))
                                                     : hex(md5({method, ":", uri}));
    if (qop.empty())
        return hex(md5({ha1, ":", nonce, ":", ha2}));
    return hex(md5({ha1, ":", nonce, ":", nc, ":", cnonce, ":", qop, ":", ha2}));
}

bool digest_equal(std::string_view a, std::string_view b)
{
    return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

std::optional<std::string> user_password(const AuthState &auth, std::string_view name)
{
    std::shared_ptr<const UserList> users = auth.users.snapshot();
    if (!users)
        return std::nullopt;
    for (const Account &a : *users)
        if (a.name == name)
            return a.password;
    report1("Did not find pw for user %.*s\n", static_cast<int>(name.size()), name.data());
    return std::nullopt;
}

bool users_from_answer(AuthState &auth, std::string_view answer)
{
    const size_t decl = answer.find("?xml version");
    if (answer.size() < USERS_MIN_ANSWER || decl == std::string_view::npos)
        return false;
    size_t start = answer.find_first_of("\r\n", decl);
    start = start == std::string_view::npos ? answer.size() : answer.find_first_not_of("\r\n", start);
    if (start == std::string_view::npos)
        start = answer.size();
    /* The parser wants a terminated text; the answer may hold a zero byte. */
    std::string text(answer.substr(start));
    text.resize(std::strlen(text.c_str()));

    XMLDOC *doc = XMLDOC_New("xmldoc");
    char error[XMLDOC_ERRLEN] = "";
    if (!XMLDOC_Open(doc, text.c_str(), error)) {
        err(">>> USERACCOUNTS DOCUMENT OPEN FAILED:%s\n", error);
        XMLDOC_Free(doc);
        return false;
    }
    report3("GOT USERACCOUNTS DOC\n");

    auto users = std::make_shared<UserList>();
    PLIST *found = PLIST_New(USERS_MAX);
    if (!XMLDOC_FindElements(doc, nullptr, "/users/user", found))
        err(">>> Could not read users from XML doc!\n");
    for (int i = 0; i < PLIST_Num(found) && static_cast<int>(users->size()) < USERS_MAX; i++) {
        XMLNODE *e = static_cast<XMLNODE *>(PLIST_Get(found, i));
        char name[USER_FIELD_MAX + 1], pw[USER_FIELD_MAX + 1];
        if (XMLDOC_GetAttribute(e, "name", name, sizeof name) && XMLDOC_GetAttribute(e, "pw", pw, sizeof pw)) {
            users->push_back(Account{name, pw});
            report3("Added user account %s\n", name);
        } else {
            err(">>> Could  not look up name and pw from xml node!\n");
        }
    }
    PLIST_Free(found, 0);
    XMLDOC_Free(doc);
    auth.users.replace(std::move(users));
    return true;
}

bool verify_digest(AuthState &auth, const AuthFields &f, const AuthRequest &request)
{
    report3("Digest HTTP header:%s|%s|%s|%s|(hidden)|%s\n", f.username.c_str(), f.realm.c_str(), f.nonce.c_str(),
            f.uri.c_str(), f.opaque.c_str());
    /* A login is for the request it came with, not for another url. */
    if (f.uri != request.uri) {
        report1("Auth: uri does not match the request\n");
        return false;
    }
    if (f.opaque != build_stamp())
        return false;
    /* The digest is checked before the nonce is charged a use. */
    const std::optional<std::string> password = user_password(auth, f.username);
    if (!password)
        return false;
    const std::string ha1 = digest_ha1("md5", f.username, f.realm, *password, f.nonce, "");
    if (!digest_equal(digest_response(ha1, f.nonce, "", "", "", request.method, f.uri, ""), f.response))
        return false;
    if (!nonce_refresh(auth, f.nonce, request.client))
        return false;
    report3("Authenticated1!\n");
    return true;
}

bool verify_authorization(AuthState &auth, const char *line, size_t length, const AuthRequest &request,
                          AuthFields *fields)
{
    AuthFields local;
    AuthFields &f = fields ? *fields : local;
    if (!parse_authorization(line, length, &f))
        return false;
    return verify_digest(auth, f, request);
}

} // namespace webs
