/* cgi.h - programs below the document tree's "bin" run as CGI.
 *
 * The program gets a small fixed environment describing the request and no
 * arguments; it is started by fork/exec (never through a shell), with its
 * standard output on a pipe that is copied to the client in 32 KiB pieces
 * behind a fixed status line while the program runs. Paths with ".." are
 * never run. The program inherits standard input and error and nothing
 * else of the server's descriptors. */
#pragma once

#include <string>
#include <vector>

namespace webs {

inline constexpr size_t CGI_ENV_AREA = 8192;
inline constexpr size_t CGI_READ_SIZE = 32768;
inline constexpr size_t CGI_PATH_MAX = 31;   /* "cb" + url */
inline constexpr size_t CGI_URL_MAX = 29;
inline constexpr const char *CGI_STATUS_LINE = "HTTP/1.1 200 OK\r\nServer: ternhttpd\r\n";
inline constexpr const char *CGI_NO_OUTPUT = "HTTP/1.1 404 Not found\r\n\r\nThe document was not found\r\n";

/* "cb" + url cut to its limit. */
std::string cgi_program_path(const std::string &url);

/* The "NAME=value" entries that fit into the environment area, in order. */
std::vector<std::string> cgi_environment(const std::string &query, const std::string &url,
                                         const std::string &client);

/* Runs the program for url on the connection's socket; the reply is sent
 * directly, the worker's reply stays empty. The program's exit status, or
 * -1 (also when the path was refused). */
int run_program(int socket, const std::string &url, const std::string &query, const std::string &client);

/* Starts path with env, copies its output to socket; exit status or -1. */
int spawn_program(int socket, const std::string &path, const std::vector<std::string> &env);

} // namespace webs
