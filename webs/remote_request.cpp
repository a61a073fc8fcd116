/* remote_request.cpp - the web server's client of the request channel. */
#include "webs/remote_request.h"

#include "debug/print.h"
#include "system/sema.h"
#include "webs/request.h"

#include <cstdio>
#include <cstring>
#include <string>

namespace webs {

namespace {

/* The server's own pages: header lines and body after the fixed lines. */
constexpr const char *kBusyBody = "<p>Unable to process dynamic request - is server down?</p>";
constexpr const char *kTimeoutBody = "<p>Timeout. Is server application down?</p>";
constexpr const char *kBadAnswerBody = "<p>Invalid answer from the server application.</p>";

std::string own_page(const char *body)
{
    return "Content-type: text/html\r\n" + length_and_date(std::strlen(body)) + "\r\n" + body;
}

/* The first field that does not fit the record, as an error document in
 * reply; 0 when all fit, else the status. Negative lengths count as
 * oversized: they would otherwise become huge copies. */
int reject_oversized(const char *request, const char *parameters, const char *attname, int attlen,
                     int header_len, int content_len, char *reply, int *reply_len, size_t reply_size)
{
    int status = 413;
    const int request_len = static_cast<int>(std::strlen(request));
    const int parameters_len = static_cast<int>(std::strlen(parameters));
    const int attname_len = static_cast<int>(std::strlen(attname));
    if (request_len >= SHMEM_MAX_REQUEST)
        error_document_status(reply, reply_size, status = 414, "Request too long (%s): %d\n", request, request_len);
    else if (parameters_len >= SHMEM_MAX_PARAMETERS)
        error_document_status(reply, reply_size, status = 414, "Parameters too long (%s): %d\n", request, parameters_len);
    else if (attname_len > SHMEM_MAX_ATTNAME - 1)
        error_document_status(reply, reply_size, status, "Attachmentname too long (%s): %d\n", request, attname_len);
    else if (attlen < 0 || attlen > SHMEM_MAX_ATTACHMENT - 1)
        error_document_status(reply, reply_size, status, "Attachment too large (%d) max:%d\n", attlen, SHMEM_MAX_ATTACHMENT);
    else if (header_len < 0 || header_len >= SHMEM_MAX_REQHEADER - 1)
        error_document_status(reply, reply_size, status, "Reqheader too large (%d) max:%d\n", header_len, SHMEM_MAX_REQHEADER);
    else if (content_len < 0 || content_len >= SHMEM_MAX_CONTENTLEN - 1)
        error_document_status(reply, reply_size, status, "(Multipart) content too large (%d) max:%d\n", content_len,
                              SHMEM_MAX_CONTENTLEN);
    else
        return 0;
    *reply_len = static_cast<int>(std::strlen(reply));
    return status;
}

void append_text(char *reply, int *reply_len, size_t reply_size, const char *text)
{
    const size_t len = std::strlen(text);
    ASSERT(static_cast<size_t>(*reply_len) + len < reply_size);
    std::memcpy(reply + *reply_len, text, len + 1);
    *reply_len = static_cast<int>(std::strlen(reply));
}

} // namespace

void remote_request(TCPCLI_ * /*conn*/, const char *request, const char *parameters,
                    const char *attname, int attlen, const char *attachment,
                    const char *header, int header_len, const char *content, int content_len,
                    char *reply, int *reply_len, size_t reply_size,
                    const char *client, int instance_offset)
{
    remote_forward(request, parameters, attname, attlen, attachment, header, header_len, content, content_len, reply,
                   reply_len, reply_size, client, instance_offset);
}

int remote_forward(const char *request, const char *parameters, const char *attname, int attlen,
                   const char *attachment, const char *header, int header_len, const char *content,
                   int content_len, char *reply, int *reply_len, size_t reply_size, const char *client,
                   int instance_offset)
{
    ASSERT(reply != nullptr && reply_len != nullptr);
    ASSERT(*reply_len >= 0 && static_cast<size_t>(*reply_len) < reply_size);
    request = request ? request : "";
    parameters = parameters ? parameters : "";
    attname = attname ? attname : "";
    client = client ? client : "";

    if (int status = reject_oversized(request, parameters, attname, attlen, header_len, content_len, reply, reply_len,
                                      reply_size))
        return status;
    ASSERT(attlen == 0 || attachment != nullptr);
    ASSERT(header_len == 0 || header != nullptr);
    ASSERT(content_len == 0 || content != nullptr);
    /* The answer is copied after what is already there. */
    ASSERT(reply_size - static_cast<size_t>(*reply_len) >= static_cast<size_t>(SHMEM_MAX_RESPONSE));

    RemoteClient web;
    web.owner_prefix = "ws";
    web.busy_format = "WEB: SHARED MEMORY DATA USED BY SOMEONE ELSE:%s! Semcount:%d\n";
    web.timeout_message = "Could not get semaphore - returning errdoc\n";
    web.give_assertion = "sema_give(SHMEM_SEMAPHORE_ID+instance_offset, 1)";
    web.access_timeout_ms = REMOTE_ACCESS_TIMEOUT_MS;
    web.answer_timeout_ms = REMOTE_ANSWER_TIMEOUT_MS;
    /* An impossible answer length is judged here, so the channel is
     * released like after any other failed answer. */
    web.limit_response = false;
    bool bad_answer = false;
    web.clear_inuse_on_failure = true;
    web.fill = [&](RemoteRequest &data) {
        std::memcpy(data.request, request, std::strlen(request) + 1);
        std::memcpy(data.parameters, parameters, std::strlen(parameters) + 1);
        url_decode(data.parameters);
        std::memcpy(data.attname, attname, std::strlen(attname) + 1);
        if (attlen > 0)
            std::memcpy(data.attachment, attachment, static_cast<size_t>(attlen));
        data.attlen = attlen;
        if (header_len > 0)
            std::memcpy(data.reqheader, header, static_cast<size_t>(header_len));
        data.reqheader[header_len] = '\0';
        if (content_len > 0)
            std::memcpy(data.content, content, static_cast<size_t>(content_len));
        data.contentlen = content_len;
        std::snprintf(data.client, sizeof data.client, "%s", client);
    };
    web.take_answer = [&](const RemoteRequest &data) {
        if (data.responselen < 0 || data.responselen >= SHMEM_MAX_RESPONSE) {
            err("Invalid answer length %d from the server application\n", static_cast<int>(data.responselen));
            bad_answer = true;
            return;
        }
        const size_t n = static_cast<size_t>(data.responselen);
        std::memcpy(reply + *reply_len, data.response, n);
        *reply_len += static_cast<int>(n);
        reply[*reply_len] = '\0';
        if (get_report_level() >= 4) {
            /* The user accounts answer holds passwords: never printed. */
            const bool secret = std::strstr(request, "/internal/getusers") != nullptr;
            report4("request(%.*s) parameters(%.*s) attname(%.*s) attlen:%d header(%.*s) response(%.*s)\n",
                    SHMEM_MAX_REQUEST, data.request, SHMEM_MAX_PARAMETERS, data.parameters, SHMEM_MAX_ATTNAME,
                    data.attname, data.attlen, SHMEM_MAX_REQHEADER, data.reqheader,
                    secret ? 22 : data.responselen, secret ? "<user accounts hidden>" : data.response);
        }
    };

    report3("[1]\n");
    switch (remote_exchange(web, instance_offset)) {
    case RemoteResult::answered:
        if (!bad_answer)
            return 200;
        append_text(reply, reply_len, reply_size, own_page(kBadAnswerBody).c_str());
        return 502;
    case RemoteResult::busy:
        report1("Cannot take semaphore!\n");
        append_text(reply, reply_len, reply_size, own_page(kBusyBody).c_str());
        return 503;
    case RemoteResult::timed_out:
    case RemoteResult::overtaken:
        append_text(reply, reply_len, reply_size, own_page(kTimeoutBody).c_str());
        return 504;
    }
    return 504;
}

} // namespace webs
