/* static_files.h - sending one file of the document tree.
 *
 * Only regular files are ever opened: a FIFO, socket or device node is
 * refused without blocking. serve_file chooses the content type from the
 * file name, decides the cache line, can ask the browser to save the reply
 * under a name, waits briefly for files still being written, and sends
 * files larger than the reply buffer in chunks through that one buffer. */
#pragma once

#include "webs/socket.h"

#include <string>

namespace webs {

/* Most bytes of the header block after the status line. */
inline constexpr size_t FILE_HEADER_BLOCK = 200;

/* Read-only descriptor of a regular file, -1 for anything else. */
int open_regular(const char *path);

/* Content type by the text from the last '.' of path; null when path has
 * no '.'. *known is false for an extension not in the table. */
const char *content_type(const std::string &path, bool *known);

/* The save-as name of a query ("saveas=..."), empty when there is none. */
std::string saveas_name(const std::string &query);

/* Sends the file behind fd (closed on return). The reply buffer begins with
 * the status line; it must hold STATUS_OK_LEN + reply_size + 1 bytes. On
 * return it holds what the worker still has to send, *reply_len bytes. */
void serve_file(TcpClient &cli, int fd, const std::string &path, char *reply, int *reply_len,
                int reply_size, const std::string &method, const std::string &query, bool caching);

/* "Date: " and the time now as HTTP dates are written, without line end. */
std::string http_date();

} // namespace webs
