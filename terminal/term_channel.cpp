/* term_channel.cpp - the menu's two clients of the request channel. */
#include "terminal/term_channel.h"

#include "debug/print.h"
#include "system/remotereq.h"

#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <sys/ipc.h>
#include <sys/sem.h>
#include <sys/shm.h>
#include <unistd.h>

namespace terncon {

namespace {

RemoteClient terminal_client(const char *owner_prefix, const std::string &request, const std::string &parameters)
{
    RemoteClient c;
    c.owner_prefix = owner_prefix;
    c.busy_format = "TERM[2]: SHARED MEMORY DATA USED BY SOMEONE ELSE(%s)! Semcount:%d\n";
    c.timeout_message = "Timeout or error (sending). Is server application down?\n";
    c.give_assertion = "sema_give(SHMEM_SEMAPHORE_ID, 1)";
    c.access_timeout_ms = 0;
    c.answer_timeout_ms = REMOTE_ANSWER_TIMEOUT_MS;
    /* The web server's content, client and last answer stay as they are. */
    c.fill = [request, parameters](RemoteRequest &d) {
        std::snprintf(d.request, sizeof d.request, "%s", request.c_str());
        std::snprintf(d.parameters, sizeof d.parameters, "%s", parameters.c_str());
        d.attname[0] = '\0';
        d.reqheader[0] = '\0';
        d.attlen = 0;
    };
    return c;
}

/* The server application creates the channel's semaphores and segment;
 * without them a request could only fail hard. */
bool channel_present()
{
    for (uint32_t key : {SHMEM_SEMAPHORE_ID, SHMEM_SERVER_BEGIN_ID, SHMEM_SERVER_DONE_ID})
        if (semget(static_cast<key_t>(key), 1, 0) < 0)
            return false;
    return shmget(static_cast<key_t>(SHMEM_KEY), 0, 0) >= 0;
}

/* The channel could not be taken at all: say so and give the console a
 * pause before the next try. */
ChannelResult run(const RemoteClient &c)
{
    if (!channel_present())
        return ChannelResult::no_server;
    RemoteResult r = remote_exchange(c, 0);
    if (r == RemoteResult::busy) {
        std::fprintf(stderr, "sem_take fails!\n");
        sleep(5);
    }
    return r == RemoteResult::answered ? ChannelResult::answered : ChannelResult::no_answer;
}

} // namespace

ChannelResult fetch_document_text(std::string *answer)
{
    char parameters[100];
    std::snprintf(parameters, sizeof parameters, DOC_PARAMETERS_FMT, DOC_XMLFLAGS, DOC_EXPORTMASK);
    RemoteClient c = terminal_client("term1", DOC_REQUEST, parameters);
    /* The answer is text up to its zero byte, never past the field. */
    c.take_answer = [answer](const RemoteRequest &d) {
        answer->assign(d.response, strnlen(d.response, sizeof d.response));
    };
    answer->clear();
    return run(c);
}

bool change_fits(const std::string &menu_path, const std::string &name)
{
    return name.size() + 1 < static_cast<size_t>(SHMEM_MAX_PARAMETERS) &&
           menu_path.size() < static_cast<size_t>(SHMEM_MAX_REQUEST);
}

ChannelResult send_value_change(const std::string &menu_path, const std::string &name, const std::string &value)
{
    /* A cut path or assignment would name another property. */
    if (name.size() + value.size() + 1 >= static_cast<size_t>(SHMEM_MAX_PARAMETERS) ||
        menu_path.size() >= static_cast<size_t>(SHMEM_MAX_REQUEST))
        return ChannelResult::too_long;
    RemoteClient c = terminal_client("term2", menu_path, name + "=" + value);
    return run(c);
}

} // namespace terncon
