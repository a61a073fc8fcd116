/* remote_request.h - the web server's client of the request channel.
 *
 * Dynamic requests are forwarded to the device's server application through
 * the shared request record (system/remotereq.h); its answer, or a failure
 * page, is appended to the worker's reply buffer. Oversized fields never
 * reach the record: they are answered with an error document. */
#pragma once

#include "system/remotereq.h"

#include <cstddef>

namespace webs {

struct TCPCLI_;

/* Text that may precede the answer in a reply buffer: the status line and
 * the two header lines the dispatcher writes before a dynamic answer fit
 * with ample room. */
inline constexpr size_t REMOTE_REPLY_PREFIX_ROOM = 1024;
/* A reply buffer of this size holds any answer the channel delivers (up to
 * SHMEM_MAX_RESPONSE - 1 bytes) after up to REMOTE_REPLY_PREFIX_ROOM bytes
 * of text, plus a terminating zero. */
inline constexpr size_t REMOTE_REPLY_BUFFER_SIZE = SHMEM_MAX_RESPONSE + REMOTE_REPLY_PREFIX_ROOM;

/* Forwards one request and appends the answer, or a failure text, to reply
 * after *reply_len, updating *reply_len; reply stays zero-terminated.
 * Oversized fields replace the reply with an error document instead.
 * reply_size is the size of the reply buffer: it must leave room for
 * SHMEM_MAX_RESPONSE bytes after *reply_len (a buffer of
 * REMOTE_REPLY_BUFFER_SIZE does). conn is not used. Lengths are bytes;
 * header need not be zero-terminated. client is the numeric address of the
 * web client, "0" for the server's own requests. */
void remote_request(TCPCLI_ *conn, const char *request, const char *parameters,
                    const char *attname, int attlen, const char *attachment,
                    const char *header, int header_len, const char *content, int content_len,
                    char *reply, int *reply_len, size_t reply_size,
                    const char *client, int instance_offset);

/* remote_request with the outcome as an HTTP status: 200 answered, 502 an
 * answer of impossible length, 503 channel busy, 504 no answer in time,
 * 413/414 a field too large for the record (error document in reply). An
 * answer whose length is out of range is a failed answer like the others:
 * the failure page is appended and the channel is released. */
int remote_forward(const char *request, const char *parameters, const char *attname, int attlen,
                   const char *attachment, const char *header, int header_len, const char *content,
                   int content_len, char *reply, int *reply_len, size_t reply_size, const char *client,
                   int instance_offset);

} // namespace webs
