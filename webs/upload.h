/* upload.h - software images uploaded as multipart forms, streamed to disk.
 *
 * The image can be far larger than the request buffer, so its part is
 * written to the software image file while it arrives. The file is
 * byte-exact whatever its content: the part header ends at its blank line,
 * and the file data ends right before the closing delimiter ("\r\n--" and
 * the boundary), found also when it arrives split over receives of any
 * size; bytes that could begin a delimiter are held back until the next
 * receive decides. The name given by the form is only looked at, never used
 * as a path: the image always goes to the fixed software image file.
 * Anything else routed here is drained and refused. */
#pragma once

#include "webs/request.h"
#include "webs/server.h"

#include <string>

namespace webs {

inline constexpr int UPLOAD_CHUNK = 502000;

/* Where the first part's header begins in data (after the first delimiter
 * line), or -1. boundary starts with "--" as parsed from the header. */
long find_part_start(const std::string &boundary, size_t length, const char *data);

/* Index of the last byte of the blank line that ends the part header
 * starting at start; without one, the last CR or LF seen (start - 1 when
 * none). */
long get_multipart_header_end(const std::string &boundary, long start, size_t length, const char *data);

/* Index where the file data ends: the CR LF that begins the first
 * "\r\n--" + boundary in data; -1 when there is none. */
long find_data_end(const std::string &boundary, const char *data, size_t length);

/* The file name a part header gives ("filename=" and its quoted text). */
std::string part_file_name(const char *header, size_t length);

/* A software image name: ".tea" with at most five characters from there on. */
bool is_software_image_name(const std::string &name);

/* The upload-complete page with its message. */
std::string upload_complete_document(const std::string &message, const std::string &dynamic_prefix);

/* Whether the body of rq (its header parsed, the query split off the url)
 * is streamed here: a software upload url, or a body too large for memory. */
bool goes_to_upload(const Server &srv, const Request &rq);

/* Streams the upload (see above); always false: the reply, if any, has
 * been sent. rq holds the parsed header and the bytes received so far. */
bool read_multipart_software_upload(Server &srv, Request &rq);

} // namespace webs
