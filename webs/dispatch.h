/* dispatch.h - one request, from its first byte to the reply.
 *
 * handle_request reads and parses the request, decides its kind (dynamic
 * request forwarded to the server application, program under /bin, static
 * file, or a fixed answer of maintenance mode) and builds the reply in the
 * worker's reply buffer, or sends it itself. The path of a static file
 * never leaves the document tree "cb/" below the working directory. */
#pragma once

#include "webs/request.h"
#include "webs/server.h"

#include <string>
#include <string_view>

namespace webs {

/* Longest static file path, "cb/" included. */
inline constexpr size_t STATIC_PATH_MAX = 299;
inline constexpr const char *DOC_ROOT = "cb/";

/* Reads and answers rq on worker w: true when the worker is to send the
 * first w.reply_len bytes of w.reply; w.state follows the progress. */
bool handle_request(Server &srv, Worker &w, Request &rq);

/* One more dynamic request now (monotonic seconds); true when over the limit. */
bool rate_exceeded(Server &srv, int64_t now);

/* The path below the document tree for a decoded url; empty when the url
 * is refused (a ".." component, or longer than STATIC_PATH_MAX). */
std::string static_path(const std::string &decoded_url);

/* The path a dynamic url names, as the checks below and the server
 * application see it: every %XX escape decoded, empty and "." segments
 * dropped ("/a//b/./c/" -> "/a/b/c/"). False for a ".." segment or a
 * control byte, which no browser sends. */
bool normalise_path(std::string_view url, std::string *path);

/* Whether path is root or lies below it, letters compared in any case. */
bool path_within(std::string_view path, std::string_view root);

/* The 404 reply for path, with the path escaped for HTML. */
std::string not_found_reply(const std::string &path);

} // namespace webs
