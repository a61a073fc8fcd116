/* reply_text.h - looking at replies of the web server in tests. */
#pragma once

#include <cstddef>
#include <string>

namespace webstest {

/* "Date: Wed, 16 Dec 2026 19:42:22 GMT\r\n" */
inline constexpr size_t DATE_LINE_LEN = 37;

/* A reply without its Date line, which changes from second to second;
 * a reply that should have one and has none comes back unchanged. */
inline std::string without_date(const std::string &reply)
{
    size_t at = reply.find("\r\nDate: ");
    size_t end = at == std::string::npos ? at : reply.find(" GMT\r\n", at);
    if (end == std::string::npos)
        return reply;
    return reply.substr(0, at) + reply.substr(end + 4);
}

/* A reply the server writes itself, as without_date shows it: header
 * lines (each ending in a line end), the body's length, the body. */
inline std::string with_length(const std::string &head, const std::string &body)
{
    return head + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

} // namespace webstest
