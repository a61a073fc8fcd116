/* request.h - reading one HTTP/1.0 request: header, body, multipart parts,
 * URL decoding, and the error documents every part of the server answers
 * with.
 *
 * The request buffer (REQUEST_BUFFER_SIZE bytes) holds the header as
 * received followed by the body bytes received so far; no reader writes
 * past REQUEST_MAX_BYTES, so the caller can always terminate the text.
 * Every reader gives up on a client that sends nothing for stall_secs or
 * takes longer than read_deadline_secs for the whole request (server.h). */
#pragma once

#include "webs/server.h"
#include "webs/socket.h"

#include <cstddef>
#include <string>
#include <string_view>

namespace webs {

/* Room of every parsed text field, terminator included. */
inline constexpr size_t REQ_FIELD_SIZE = 1504;
/* Most bytes of a request handled in memory (header plus body) plus one. */
inline constexpr int REQUEST_MAX_BYTES = 1003999;
/* Longest header line taken at a time. */
inline constexpr int HEADER_LINE_MAX = 1500;
/* Bodies from this size on go to the software upload. */
inline constexpr int UPLOAD_MIN_BYTES = 8000000;
/* A large body is drained in pieces into the buffer's second half. */
inline constexpr int DRAIN_OFFSET = 502000;
inline constexpr int DRAIN_CHUNK = 502000;
/* Room of an error document's message, terminator included. */
inline constexpr size_t ERRMSG_AREA = 856;
/* Room for a whole error document. */
inline constexpr size_t ERRDOC_SIZE = 1400;

struct ParsedRequest {
    std::string method;
    std::string url;
    int content_length = 0;
    std::string boundary; /* the boundary parameter; delimiters are "--" + it */
    int header_length = 0;
    bool header_complete = false;
    bool authenticated = false;
    std::string attachment_name;
    const char *attachment = nullptr; /* into the request buffer */
    int attachment_length = 0;
    std::string username, realm, nonce, uri, response, opaque;
    bool has_authorization = false; /* a complete digest Authorization line */
    bool http11 = false;            /* the request line names HTTP/1.1 */
    bool expect_continue = false;   /* "Expect: 100-continue" */
    bool chunked = false;           /* a Transfer-Encoding other than identity */
};

/* How a body read ended when it did not get its bytes. */
enum class Step { Data, Closed, Failed, Stalled };

/* One receive of at most max bytes, waiting no longer than the request's
 * idle allowance and deadline (see is_stalled); upload_bytes as there. */
Step receive_within(Server &srv, TcpClient &cli, char *at, size_t max, int *count, int64_t upload_bytes = -1);

/* Text from outside made fit for the log: control bytes (line ends too,
 * unless kept) as \xHH escapes. */
std::string log_text(std::string_view text, bool keep_newlines = false);

/* A request's text for the log, with the digest response value hidden. */
std::string without_digest_response(std::string_view text);

/* Idle for stall_secs or more, or past the read deadline; counts a stall.
 * For a software upload (upload_bytes: body bytes so far, else -1) the
 * deadline gives way to a rate: past it the body must have come at
 * upload_min_rate on average. */
bool is_stalled(Server &srv, TcpClient &cli, int64_t upload_bytes = -1);

/* Receives until the blank line that ends the header is in buf; false when
 * the peer closed, the connection failed or stalled (nothing is sent). */
bool read_header(Server &srv, int thread_index, TcpClient &cli, char *buf, int *received);

bool parse_request_line(const char *line, int length, std::string *method, std::string *url);
bool parse_content_length(const char *line, int length, int *value);
bool parse_boundary(const char *line, int length, std::string *boundary);
/* Header lines of buf (received bytes, zero-terminated) into req. */
void parse_header(Server &srv, const char *buf, int received, ParsedRequest *req);

/* Receives the rest of the body; false after an error document was sent
 * (or the connection was closed). */
bool read_multipart(Server &srv, TcpClient &cli, char *buf, int *received, int content_length,
                    int header_length, const std::string &boundary, const std::string &url,
                    const std::string &query);
/* The last part's body and the last file name of a multipart body; false
 * after an error document was sent. */
bool split_multipart(TcpClient &cli, const char *body, int length, const std::string &boundary,
                     std::string *name, const char **attachment, int *attachment_length);

/* %XX escapes decoded in place; see request.cpp for what stays encoded. */
void url_decode(char *text);
void url_decode(std::string &text);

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
/* "HTTP/1.0 <status> <reason>" without line end. */
/* "Content-Length: n" and the Date line, each ending in CR LF, for a
 * reply the server writes itself. */
std::string length_and_date(size_t body_length);
std::string status_line(int status);
/* Replaces the status line at the start of reply (ended by CR LF or LF)
 * with that of status, moving the rest; false when capacity is short. */
bool replace_status_line(char *reply, int *reply_len, size_t capacity, int status);
/* The document to the error output, then to the client. */
void send_errmsg(TcpClient &cli, const char *document);

} // namespace webs
