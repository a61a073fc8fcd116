/* auth_fetch.cpp - the user accounts through the request channel. */
#include "webs/auth.h"

#include "webs/remote_request.h"

namespace webs {

bool fetch_users(AuthState &auth, const std::string &dynamic_prefix, int instance_offset, char *reply,
                 size_t reply_size)
{
    const std::string request = dynamic_prefix + "/" + USERS_REQUEST;
    int len = 0;
    reply[0] = '\0';
    remote_request(nullptr, request.c_str(), "", "", 0, nullptr, nullptr, 0, nullptr, 0, reply, &len, reply_size,
                   "0", instance_offset);
    if (len < 0)
        len = 0;
    return users_from_answer(auth, std::string_view(reply, static_cast<size_t>(len)));
}

} // namespace webs
