/* error_doc.cpp - error documents, status lines, log text. */
#include "webs/error_doc.h"

#include "debug/print.h"
#include "webs/static_files.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace webs {

namespace {

// Formats a failure message, prints it to the log and wraps it in a small HTML page behind
// HTTP/1.0 headers. The four public variadic functions differ in template and status but share one
// path: vdocument formats and prints the message, then compose measures the body, builds the
// headers and joins both in the caller's buffer. Status lines and log escaping are separate
// helpers, so a finished reply can be given another status and request text can be logged with its
// digest response hidden. No state is held here between calls.
constexpr const char *ERRDOC_TYPE = "\nContent-type: text/html\r\n";
constexpr const char *ERRDOC_OPEN = "<html>\n  <head>\n";
constexpr const char *ERRDOC_FMT =
    "%s    <title>Error</title>\n"
    "    <meta http-equiv=\"Content-Type\" content=\"text/html; charset=utf-8\"></meta>\n"
    "  </head>\n  <body>\n    <h2>An error occurred:</h2>\n    <strong>%s</strong>\n  </body>\n</html>\n";
constexpr const char *ERRDOC_SHORT_FMT =
    "%s    <meta http-equiv=\"Content-Type\" content=\"text/html; charset=utf-8\"></meta>\n"
    "  </head>\n  <body>\n    <p>Error: %s</p>\n  </body>\n</html>\n";

void vformat_message(char (&msg)[ERRMSG_AREA], const char *fmt, va_list ap)
{
    std::vsnprintf(msg, sizeof msg, fmt, ap);
}

/* The document with its length and date, so clients know it is complete.
 * A body that would not fit dest is cut, and its length with it. */
char *compose(char *dest, size_t size, const char *tmpl, const char *msg, int status = 200)
{
    char body[ERRDOC_SIZE];
    std::snprintf(body, sizeof body, tmpl, ERRDOC_OPEN, msg);
    // status_line returns no line end; the LF that opens ERRDOC_TYPE supplies it, so the first
    // line ends in a bare LF and the headers after it in CR LF.
    const std::string type = status_line(status) + ERRDOC_TYPE;
    size_t body_len = std::strlen(body);
    std::string head = type + length_and_date(body_len) + "\r\n";
    // Equality counts as too long because the terminator needs a byte. With size 1400, a head of
    // 110 and a body of 1295, the body is cut to 1289, so 1399 characters and the NUL fill dest.
    if (head.size() + body_len >= size) {
        /* Cut the body to the room; a shorter length never needs more digits. */
        body_len = size > head.size() + 1 ? size - head.size() - 1 : 0;
        head = type + length_and_date(body_len) + "\r\n";
        if (head.size() >= size) {
            std::snprintf(dest, size, "%s", head.c_str());
            return dest;
        }
    }
    std::memcpy(dest, head.data(), head.size());
    std::memcpy(dest + head.size(), body, body_len);
    dest[head.size() + body_len] = '\0';
    return dest;
}

/* The message goes to the log and into the document around it. */
char *vdocument(char *dest, size_t size, const char *docfmt, const char *fmt, va_list ap, int status = 200)
{
    char msg[ERRMSG_AREA];
    vformat_message(msg, fmt, ap);
    std::printf("%s", log_text(msg, true).c_str());
    return compose(dest, size, docfmt, msg, status);
}

} // namespace

std::string log_text(std::string_view text, bool keep_newlines)
{
    std::string out;
    out.reserve(text.size());
    // Unsigned, so bytes from 0x80 up, such as UTF-8 text, pass unchanged instead of comparing as
    // negative. An ESC byte becomes the four characters \x1b, which with the terminator fill esc.
    for (unsigned char c : text) {
        if ((c < 0x20 && !(keep_newlines && (c == '\n' || c == '\r'))) || c == 0x7f) {
            char esc[5];
            std::snprintf(esc, sizeof esc, "\\x%02x", c);
            out += esc;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

std::string without_digest_response(std::string_view text)
{
    std::string out(text);
    static constexpr char KEY[] = "response=";
    for (size_t at = out.find(KEY); at != std::string::npos; at = out.find(KEY, at + 1)) {
        size_t v = at + sizeof KEY - 1;
        bool quoted = v < out.size() && out[v] == '"';
        if (quoted)
            v++;
        // A quoted value ends at its closing quote, a bare one at a comma; a line end stops both,
        // so a missing quote does not swallow the next header. response="9f3a" becomes
        // response="(hidden)".
        size_t end = v;
        while (end < out.size() && out[end] != '\r' && out[end] != '\n' && (quoted ? out[end] != '"' : out[end] != ','))
            end++;
        out.replace(v, end - v, "(hidden)");
    }
    return out;
}

char *error_document(char *dest, size_t size, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    char *doc = vdocument(dest, size, ERRDOC_FMT, fmt, ap);
    va_end(ap);
    return doc;
}

char *error_document_short(char *dest, size_t size, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    char *doc = vdocument(dest, size, ERRDOC_SHORT_FMT, fmt, ap);
    va_end(ap);
    return doc;
}

char *error_document_status(char *dest, size_t size, int status, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    char *doc = vdocument(dest, size, ERRDOC_FMT, fmt, ap, status);
    va_end(ap);
    return doc;
}

char *error_document_short_status(char *dest, size_t size, int status, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    char *doc = vdocument(dest, size, ERRDOC_SHORT_FMT, fmt, ap, status);
    va_end(ap);
    return doc;
}

std::string length_and_date(size_t body_length)
{
    return "Content-Length: " + std::to_string(body_length) + "\r\n" + http_date() + "\r\n";
}

std::string status_line(int status)
{
    // A status without a case keeps this word: 418 gives "HTTP/1.0 418 Error".
    const char *reason = "Error";
    switch (status) {
    case 200: reason = "OK"; break;
    case 400: reason = "Bad Request"; break;
    case 401: reason = "Unauthorized"; break;
    case 404: reason = "Not Found"; break;
    case 408: reason = "Request Timeout"; break;
    case 411: reason = "Length Required"; break;
    case 413: reason = "Request Entity Too Large"; break;
    case 414: reason = "Request-URI Too Long"; break;
    case 429: reason = "Too Many Requests"; break;
    case 500: reason = "Internal Server Error"; break;
    case 502: reason = "Bad Gateway"; break;
    case 503: reason = "Service Unavailable"; break;
    case 504: reason = "Gateway Timeout"; break;
    }
    return "HTTP/1.0 " + std::to_string(status) + " " + reason;
}

// Turning "HTTP/1.0 200 OK" (15 characters) into "HTTP/1.0 404 Not Found" (22) shifts the rest by
// 7 and adds 7 to *reply_len. The old line end, CR LF or LF, moves with the rest and is kept. On
// false, reply and length are unchanged.
bool replace_status_line(char *reply, int *reply_len, size_t capacity, int status)
{
    const char *eol = static_cast<const char *>(std::memchr(reply, '\n', static_cast<size_t>(*reply_len)));
    if (!eol)
        return false;
    size_t old_len = static_cast<size_t>(eol - reply);
    if (old_len > 0 && reply[old_len - 1] == '\r')
        old_len--;
    const std::string line = status_line(status);
    const size_t rest = static_cast<size_t>(*reply_len) - old_len;
    if (line.size() + rest + 1 > capacity)
        return false;
    // The rest moves first, as a longer status line would overwrite its start; the two ranges
    // overlap, hence memmove.
    std::memmove(reply + line.size(), reply + old_len, rest);
    std::memcpy(reply, line.data(), line.size());
    *reply_len = static_cast<int>(line.size() + rest);
    reply[*reply_len] = '\0';
    return true;
}

void send_errmsg(TcpClient &cli, const char *document)
{
    // Logs the whole document, headers included, on top of the message that vdocument printed
    // while composing it.
    err("%s", log_text(document, true).c_str());
    if (!TCPCLI_Send(cli, document, std::strlen(document)))
        err("send errmsg fails! error=%d\n", cli.error);
}

} // namespace webs
