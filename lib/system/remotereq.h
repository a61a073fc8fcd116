/* remotereq.h - the request channel to the device's server application.
 *
 * The web server and the console menu reach the server application through
 * one RemoteRequest record in a System V segment, guarded by three
 * semaphores the server application creates: access (1 when the channel is
 * free), begin (a client wakes the server application) and done (the answer
 * is in the record). remote_exchange() is the protocol both kinds of client
 * share: take the channel, fill the record, repair stale semaphore counts
 * so a late answer to an earlier request cannot pass for this one, wake the
 * server application, wait for the answer, hand it over, release. What
 * differs between clients (owner text, messages, time-outs, what is copied
 * in and out) is described by a RemoteClient. */
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>

/* Keys; each is offset by the instance offset (0 in both programs). */
inline constexpr uint32_t SHMEM_SEMAPHORE_ID = 1122;
inline constexpr uint32_t SHMEM_SERVER_BEGIN_ID = 1132;
inline constexpr uint32_t SHMEM_SERVER_DONE_ID = 1142;
inline constexpr uint32_t SHMEM_KEY = 1234;

/* Field sizes; a text must be shorter than its field. */
inline constexpr int SHMEM_MAX_REQUEST = 200;
inline constexpr int SHMEM_MAX_PARAMETERS = 2000;
inline constexpr int SHMEM_MAX_ATTNAME = 100;
inline constexpr int SHMEM_MAX_ATTACHMENT = 1000000;
inline constexpr int SHMEM_MAX_REQHEADER = 4000;
inline constexpr int SHMEM_MAX_CONTENTLEN = 1000000;
inline constexpr int SHMEM_MAX_RESPONSE = 4000000;
inline constexpr int SHMEM_MAX_CLIENT = 256;
inline constexpr int SHMEM_MAX_OWNER = 32;

/* The web server's waits: for the channel, and for an answer. */
inline constexpr int REMOTE_ACCESS_TIMEOUT_MS = 15000;
inline constexpr int REMOTE_ANSWER_TIMEOUT_MS = 17000;

/* The shared record. Its layout is fixed by the server application, which
 * is built separately: texts are zero-terminated, integers are 32-bit in
 * the machine's byte order. */
struct RemoteRequest {
    char request[SHMEM_MAX_REQUEST];
    char parameters[SHMEM_MAX_PARAMETERS];
    char response[SHMEM_MAX_RESPONSE];
    char attname[SHMEM_MAX_ATTNAME];
    char attachment[SHMEM_MAX_ATTACHMENT];
    char reqheader[SHMEM_MAX_REQHEADER];
    char content[SHMEM_MAX_CONTENTLEN];
    int32_t attlen;
    int32_t contentlen;
    int32_t responselen;
    char client[SHMEM_MAX_CLIENT];
    int32_t inuse;
    char owner[SHMEM_MAX_OWNER];
};

static_assert(offsetof(RemoteRequest, request) == 0);
static_assert(offsetof(RemoteRequest, parameters) == 200);
static_assert(offsetof(RemoteRequest, response) == 2200);
static_assert(offsetof(RemoteRequest, attname) == 4002200);
static_assert(offsetof(RemoteRequest, attachment) == 4002300);
static_assert(offsetof(RemoteRequest, reqheader) == 5002300);
static_assert(offsetof(RemoteRequest, content) == 5006300);
static_assert(offsetof(RemoteRequest, attlen) == 6006300);
static_assert(offsetof(RemoteRequest, contentlen) == 6006304);
static_assert(offsetof(RemoteRequest, responselen) == 6006308);
static_assert(offsetof(RemoteRequest, client) == 6006312);
static_assert(offsetof(RemoteRequest, inuse) == 6006568);
static_assert(offsetof(RemoteRequest, owner) == 6006572);
static_assert(sizeof(RemoteRequest) == 6006604);

/* Incremented by every request of this process (under the access
 * semaphore); a request whose number changed while it waited was overtaken. */
extern std::atomic<int> g_seqnr;

enum class RemoteResult {
    answered,  /* the answer was handed to take_answer */
    busy,      /* the access semaphore could not be taken */
    timed_out, /* no answer within the answer time-out */
    overtaken, /* another request of this process ran meanwhile */
};

/* What one kind of client does differently. */
struct RemoteClient {
    const char *owner_prefix;     /* "ws", "term1", "term2": owner text prefix */
    const char *busy_format;      /* record in use: owner text, access count */
    const char *timeout_message;  /* printed when no answer came */
    const char *give_assertion;   /* text of the failed-release assertion */
    int access_timeout_ms = 0;    /* 0: wait for the channel without limit */
    int answer_timeout_ms = REMOTE_ANSWER_TIMEOUT_MS;
    bool limit_response = false;  /* an answer length outside 0..SHMEM_MAX_RESPONSE-1 is fatal */
    bool clear_inuse_on_failure = false;
    /* Writes the client's fields into the record (the channel is held). */
    std::function<void(RemoteRequest &)> fill;
    /* Receives the answer while the record is still attached and held.
     * Without limit_response, responselen is the server application's word
     * only: read response within its field. */
    std::function<void(const RemoteRequest &)> take_answer;
};

/* One request over the channel of instance_offset; see the header comment.
 * A missing semaphore set or segment is fatal. */
RemoteResult remote_exchange(const RemoteClient &client, int instance_offset);
