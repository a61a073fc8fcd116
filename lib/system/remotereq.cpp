/* remotereq.cpp - the request channel's protocol, shared by every client. */
#include "system/remotereq.h"

#include "debug/print.h"
#include "system/sema.h"
#include "system/shmem.h"

#include <cstdio>
#include <unistd.h>

std::atomic<int> g_seqnr{0};

/* The access semaphore orders the threads of this process that use the
 * record, but ThreadSanitizer cannot see System V semaphores; and the
 * segment is attached anew for every request, often at the address another
 * thread used before. Tell it about the ordering. */
#if defined(__SANITIZE_THREAD__)
#define VRL_TSAN_CHANNEL 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define VRL_TSAN_CHANNEL 1
#endif
#endif
#ifdef VRL_TSAN_CHANNEL
extern "C" void __tsan_acquire(void *addr);
extern "C" void __tsan_release(void *addr);
#endif

namespace {

#ifdef VRL_TSAN_CHANNEL
char g_channel_order; /* only its address is used */
void channel_taken() { __tsan_acquire(&g_channel_order); }
void channel_left() { __tsan_release(&g_channel_order); }
#else
void channel_taken() {}
void channel_left() {}
#endif

struct Keys {
    uint32_t access, begin, done, segment;
};

Keys keys_for(int instance_offset)
{
    uint32_t off = static_cast<uint32_t>(instance_offset);
    return {SHMEM_SEMAPHORE_ID + off, SHMEM_SERVER_BEGIN_ID + off, SHMEM_SERVER_DONE_ID + off, SHMEM_KEY + off};
}

/* Attached record, detached when the scope ends. */
class Attached {
public:
    explicit Attached(uint32_t key) : handle_(shm_new(key, sizeof(RemoteRequest), 0))
    {
        data_ = static_cast<RemoteRequest *>(shm_attach(handle_));
        if (data_ == nullptr)
            assertion_failed("data != NULL", __FILE__, __LINE__);
    }
    ~Attached() { detach(); }
    Attached(const Attached &) = delete;
    Attached &operator=(const Attached &) = delete;

    RemoteRequest &operator*() const { return *data_; }
    RemoteRequest *operator->() const { return data_; }
    void detach()
    {
        if (handle_) {
            shm_free(handle_);
            handle_ = nullptr;
        }
    }

private:
    SharedMem *handle_;
    RemoteRequest *data_;
};

/* The access semaphore is taken and given with undo, so the kernel gives
 * it back when a client dies holding it (a killed web server or console
 * would otherwise lock every other client out until the server application
 * restarts). */
void release_access(const RemoteClient &client, uint32_t key)
{
    channel_left();
    if (sema_give_undo(key, 1) == 0)
        assertion_failed(client.give_assertion, __FILE__, __LINE__);
}

/* Leaves the channel without giving it: someone else already gave it
 * back (the server application, or the request that overtook this one
 * got in because it was given). Our undo record must go with it, or the
 * kernel would give it once more when this process ends. */
void leave_access(uint32_t key)
{
    channel_left();
    sema_drop_undo(key, 1);
}

/* A count left over from an earlier, abandoned request would pair this
 * request with the wrong answer. */
void repair_stale(uint32_t key, const char *format)
{
    int count = sema_getcount(key);
    if (count != 0) {
        report1(format, count);
        sema_reset(key, 0);
    }
}

} // namespace

RemoteResult remote_exchange(const RemoteClient &client, int instance_offset)
{
    const Keys keys = keys_for(instance_offset);
    if (sema_take_undo(keys.access, 1, client.access_timeout_ms) == 0)
        return RemoteResult::busy;
    channel_taken();

    report3("[2]\n");
    Attached data(keys.segment);
    if (client.fill)
        client.fill(*data);

    const int seqnr = ++g_seqnr;

    if (data->inuse == 0) {
        data->inuse = 1;
        std::snprintf(data->owner, sizeof data->owner, "%s%d:%d,sem:%d", client.owner_prefix,
                      static_cast<int>(getppid()), static_cast<int>(getpid()), static_cast<int>(keys.access));
    } else {
        char owner[SHMEM_MAX_OWNER + 1];
        std::snprintf(owner, sizeof owner, "%.*s", SHMEM_MAX_OWNER, data->owner);
        report1(client.busy_format, owner, sema_getcount(keys.access));
    }

    report3("[3]\n");
    repair_stale(keys.done, "******** Semcount %d server done not zero - reset it! ********\n");
    repair_stale(keys.begin, "******** Semcount %d server begin not zero - reset it! ********\n");

    sema_give(keys.begin, 1);
    const int answered = sema_take(keys.done, 1, client.answer_timeout_ms);

    if (answered && seqnr == g_seqnr.load()) {
        if (client.limit_response) {
            ASSERT(data->responselen >= 0);
            ASSERT(data->responselen < SHMEM_MAX_RESPONSE);
        }
        if (client.take_answer)
            client.take_answer(*data);
        data.detach();
        report3("[6]\n");
        if (sema_getcount(keys.access) != 0) {
            leave_access(keys.access);
            report1("******** Semcount not zero - don't release semaphore! ********\n");
        } else {
            release_access(client, keys.access);
        }
        report3("[7]\n");
        return RemoteResult::answered;
    }

    const int now = g_seqnr.load();
    if (seqnr != now)
        report1("***** seqnr(%d) != g_seqnr(%d) : Multiple clients inside samaphore!\n", seqnr, now);
    else
        report1("%s", client.timeout_message);
    if (client.clear_inuse_on_failure) {
        data->inuse = 0;
        report1("Server down?\n");
    }
    data.detach();
    if (seqnr == now)
        release_access(client, keys.access);
    else
        leave_access(keys.access);
    report3("[5]\n");
    return seqnr == now ? RemoteResult::timed_out : RemoteResult::overtaken;
}
