/* request.h - one HTTP/1.0 request: its context, and the reading of its
 * header, body and multipart parts, URL decoding.
 *
 * The request buffer (REQUEST_BUFFER_SIZE bytes) holds the header as
 * received followed by the body bytes received so far; no reader writes
 * past REQUEST_MAX_BYTES, so the caller can always terminate the text.
 * Every reader gives up on a client that sends nothing for stall_secs or
 * takes longer than read_deadline_secs for the whole request (server.h). */
#pragma once

#include "webs/error_doc.h"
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

/* One request as a worker reads and answers it: the connection, the
 * request buffer with what arrived in it, and what the header said. The
 * buffer is the worker's; the request lives as long as the connection. */
struct Request {
    Request(TcpClient &c, char *b) : client(c), buf(b) {}
    TcpClient &client;
    char *buf;            /* REQUEST_BUFFER_SIZE bytes: the header, then the body */
    int received = 0;     /* bytes in buf */
    ParsedRequest parsed; /* header fields; header_length and content_length */
    std::string target;   /* the request target as sent, query included */
    std::string query;
    std::string path;     /* dynamic requests: the normalised path */
};

/* How a body read ended when it did not get its bytes. */
enum class Step { Data, Closed, Failed, Stalled };

/* One receive of at most max bytes, waiting no longer than the request's
 * idle allowance and deadline (see is_stalled); upload_bytes as there. */
Step receive_within(Server &srv, TcpClient &cli, char *at, size_t max, int *count, int64_t upload_bytes = -1);

/* Idle for stall_secs or more, or past the read deadline; counts a stall.
 * For a software upload (upload_bytes: body bytes so far, else -1) the
 * deadline gives way to a rate: past it the body must have come at
 * upload_min_rate on average. */
bool is_stalled(Server &srv, TcpClient &cli, int64_t upload_bytes = -1);

/* Receives until the blank line that ends the header is in the buffer
 * (rq.received bytes); false when the peer closed, the connection failed or
 * stalled (nothing is sent). */
bool read_header(Server &srv, int thread_index, Request &rq);

bool parse_request_line(const char *line, int length, std::string *method, std::string *url);
bool parse_content_length(const char *line, int length, int *value);
bool parse_boundary(const char *line, int length, std::string *boundary);
/* Header lines of buf (received bytes, zero-terminated) into req. */
void parse_header(Server &srv, const char *buf, int received, ParsedRequest *req);

/* Receives the rest of a body held in memory (the header parsed into
 * rq.parsed); one of REQUEST_MAX_BYTES or more is drained and refused.
 * False after an error document was sent (or the connection was closed). */
bool read_multipart(Server &srv, Request &rq);
/* The last part's body and the last file name of a multipart body; false
 * after an error document was sent. */
bool split_multipart(TcpClient &cli, const char *body, int length, const std::string &boundary,
                     std::string *name, const char **attachment, int *attachment_length);

/* %XX escapes decoded in place; see request.cpp for what stays encoded. */
void url_decode(char *text);
void url_decode(std::string &text);

} // namespace webs
