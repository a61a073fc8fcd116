/* error_doc.h - the documents ternhttpd answers failures with, the status
 * lines they carry, and client text made fit for the log.
 *
 * Every part of the server (request reading, uploads, dispatch, the
 * request channel) answers through these, so they sit below all of them
 * and include none. */
#pragma once

#include "webs/socket.h"

#include <cstddef>
#include <string>
#include <string_view>

namespace webs {

/* Room of an error document's message, terminator included. */
inline constexpr size_t ERRMSG_AREA = 856;
/* Room for a whole error document. */
inline constexpr size_t ERRDOC_SIZE = 1400;

/* Compose an error document into dest (size bytes, at least ERRDOC_SIZE)
 * with the message formatted into an ERRMSG_AREA area, print the message;
 * answer dest. */
char *error_document(char *dest, size_t size, const char *fmt, ...) __attribute__((format(printf, 3, 4)));
char *error_document_short(char *dest, size_t size, const char *fmt, ...)
    __attribute__((format(printf, 3, 4)));
/* The same documents under another status (400, 413, 429, ...): the texts
 * stay, the status line tells clients and monitoring that it failed. */
char *error_document_status(char *dest, size_t size, int status, const char *fmt, ...)
    __attribute__((format(printf, 4, 5)));
char *error_document_short_status(char *dest, size_t size, int status, const char *fmt, ...)
    __attribute__((format(printf, 4, 5)));
/* "Content-Length: n" and the Date line, each ending in CR LF, for a
 * reply the server writes itself. */
std::string length_and_date(size_t body_length);
/* "HTTP/1.0 <status> <reason>" without line end. */
std::string status_line(int status);
/* Replaces the status line at the start of reply (ended by CR LF or LF)
 * with that of status, moving the rest; false when capacity is short. */
bool replace_status_line(char *reply, int *reply_len, size_t capacity, int status);
/* The document to the error output, then to the client. */
void send_errmsg(TcpClient &cli, const char *document);

/* Text from outside made fit for the log: control bytes (line ends too,
 * unless kept) as \xHH escapes. */
std::string log_text(std::string_view text, bool keep_newlines = false);

/* A request's text for the log, with the digest response value hidden. */
std::string without_digest_response(std::string_view text);

} // namespace webs
