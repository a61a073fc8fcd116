/* auth.h - digest access authentication of the security path.
 *
 * One URL of the web interface is protected by HTTP digest authentication
 * in its oldest form (no quality of protection): a request without a
 * verified Authorization header gets a 401 challenge with a fresh nonce,
 * and the repeated request is checked against the user accounts the device's
 * server application hands out.
 *
 * Shared state and its guarantees:
 * - the nonce table (100 entries) is behind its own mutex; workers allocate
 *   and refresh, the listening thread sweeps;
 * - the user list is an immutable snapshot held by shared_ptr; a refresh
 *   builds a new list and swaps it in, so a worker never reads a list that
 *   is being changed or released.
 * Digests are compared in constant time; passwords never reach a log line. */
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

namespace webs {

inline constexpr int NONCE_ENTRIES = 100;
inline constexpr int NONCE_LIFETIME_SECS = 60;
/* Accepted logins per nonce; past it the client gets a new challenge. */
inline constexpr int NONCE_MAX_USES = 200;
inline constexpr int USERS_MAX = 200;
inline constexpr int USER_FIELD_MAX = 19; /* characters of a name or password */
inline constexpr const char *AUTH_REALM = "Login is required";
inline constexpr const char *USERS_REQUEST = "internal/getusers";

/* The opaque value: build date and time, "Mar  4 2016:17:05:31". */
const char *build_stamp();

struct Account {
    std::string name;
    std::string password;
};
using UserList = std::vector<Account>;

/* The six fields of a digest Authorization header. */
struct AuthFields {
    std::string username, realm, nonce, uri, response, opaque;
};

class NonceTable {
public:
    using Clock = int64_t (*)();
    /* clock: monotonic seconds (a seam for tests). */
    explicit NonceTable(Clock clock = nullptr);

    /* A new nonce for the client (numeric address) it is sent to. */
    std::string alloc(std::string_view client = {});
    /* One more use of a known nonce by client: true, and its life renewed,
     * when it was issued to that client (or to none) and has uses left. */
    bool refresh(std::string_view nonce, std::string_view client = {});
    void sweep();
    /* Entries in use (for tests and the stuck report). */
    int in_use() const;

private:
    struct Entry {
        std::string nonce; /* empty: free */
        int64_t expiry = 0;
        std::string client; /* empty: any */
        int uses = 0;
    };
    int64_t now() const;

    Clock clock_;
    mutable std::mutex mu_;
    std::array<Entry, NONCE_ENTRIES> entries_;
    std::minstd_rand rng_;
};

/* The user list as the workers see it: a snapshot that stays valid for as
 * long as the caller holds it. */
class UserDirectory {
public:
    std::shared_ptr<const UserList> snapshot() const;
    void replace(std::shared_ptr<const UserList> list);

private:
    mutable std::mutex mu_;
    std::shared_ptr<const UserList> list_; /* null until the first fetch */
};

struct AuthState {
    explicit AuthState(NonceTable::Clock clock = nullptr) : nonces(clock) {}
    NonceTable nonces;
    UserDirectory users;
};

std::string nonce_alloc(AuthState &auth, std::string_view client = {});
bool nonce_refresh(AuthState &auth, std::string_view nonce, std::string_view client = {});
void nonce_sweep(AuthState &auth);

/* The 401 document with a new nonce for client. */
std::string unauthorized_document(AuthState &auth, std::string_view client = {});

/* What a login is checked against: the request it came with. */
struct AuthRequest {
    std::string_view method; /* "GET", "POST", "HEAD" */
    std::string_view uri;    /* the request target as sent, query included */
    std::string_view client; /* numeric address of the client */
};

/* True when line[0..length) is a complete digest Authorization header;
 * fields are filled as far as they were found. */
bool parse_authorization(const char *line, size_t length, AuthFields *fields);

/* H(A1) and the request digest, 32 lower-case hex characters each. */
std::string digest_ha1(std::string_view algorithm, std::string_view user, std::string_view realm,
                       std::string_view password, std::string_view nonce,
                       std::string_view cnonce);
std::string digest_response(std::string_view ha1, std::string_view nonce, std::string_view nc,
                            std::string_view cnonce, std::string_view qop,
                            std::string_view method, std::string_view uri,
                            std::string_view hentity);

/* The account's password, none when the name is unknown or no list exists. */
std::optional<std::string> user_password(const AuthState &auth, std::string_view name);

/* Installs the accounts of a user-accounts answer of the server application
 * (text up to its end). False, keeping the current list, when the answer
 * is too short, carries no XML document, or does not parse. */
bool users_from_answer(AuthState &auth, std::string_view answer);

/* One header line checked as a digest Authorization header: true when it
 * verifies against the nonce table and the user list for this request (its
 * uri is the request's target, the response was computed for the
 * request's method, the nonce was issued to this client and has uses
 * left). fields (optional) receives what was parsed. */
bool verify_authorization(AuthState &auth, const char *line, size_t length, const AuthRequest &request,
                          AuthFields *fields = nullptr);
/* The same for fields already parsed. */
bool verify_digest(AuthState &auth, const AuthFields &fields, const AuthRequest &request);

/* Asks the server application for the user accounts (request
 * dynamic_prefix + "/internal/getusers") with the listening thread's reply
 * buffer and installs them; false when the previous list stays. */
bool fetch_users(AuthState &auth, const std::string &dynamic_prefix, int instance_offset, char *reply,
                 size_t reply_size);

/* Constant-time equality of two digests. */
bool digest_equal(std::string_view a, std::string_view b);

} // namespace webs
