/* fuzz_webs_auth - any bytes as an Authorization header line: parsed, and
 * verified against a fixed user and a nonce from the table. */
#include "webs/auth.h"

#include <cstdint>
#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static webs::AuthState *auth = [] {
        auto *a = new webs::AuthState;
        webs::users_from_answer(*a, "Content-type: text/xml\r\n\r\n<?xml version=\"1.0\"?>\n<users>\n"
                                    "<user name=\"admin\" pw=\"secret\"/>\n<user name=\"op\" pw=\"pw\"/>\n</users>\n");
        return a;
    }();
    const char *line = reinterpret_cast<const char *>(data);
    webs::AuthFields f;
    const bool complete = webs::parse_authorization(line, size, &f);
    if (complete && (f.username.empty() || f.realm.empty() || f.nonce.empty() || f.uri.empty() ||
                     f.response.empty() || f.opaque.empty()))
        abort();
    for (const std::string *s : {&f.username, &f.realm, &f.nonce, &f.uri, &f.response, &f.opaque})
        if (s->size() > size)
            abort();
    /* Verification never throws or reads past the line; a fuzzed response
     * that matches would need an MD5 preimage. */
    webs::verify_authorization(*auth, line, size, webs::AuthRequest{"GET", f.uri, "127.0.0.1"});
    if (complete && webs::digest_response(webs::digest_ha1("md5", f.username, f.realm, "pw", f.nonce, ""), f.nonce,
                                          "", "", "", "GET", f.uri, "")
                            .size() != 32)
        abort();
    return 0;
}
