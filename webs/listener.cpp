/* listener.cpp - server start, accept cycle, hand-off, worker loop, stuck report. */
#include "webs/listener.h"

#include "debug/print.h"
#include "system/timeutil.h"
#include "webs/dispatch.h"
#include "webs/request.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <type_traits>
#include <ctime>
#include <signal.h>
#include <thread>
#include <unistd.h>

namespace webs {

namespace {

constexpr int HANDOFF_RETRY_MS = 5;
constexpr int HANDOFF_REPORT_TRIES = 1000;
constexpr int STUCK_REPORT_SECS = 600;
constexpr int USER_REFRESH_SECS = 60;

void worker_loop(Server &srv, Worker &w)
{
    for (;;) {
        if (w.wake.wait() != 0) {
            if (errno == EINTR)
                continue;
            err("WaitForNewJob returned with error: %s\n", std::strerror(errno));
        }
        TcpClient *cli;
        {
            std::lock_guard<std::mutex> hold(srv.jobs_lock);
            cli = w.job.get();
        }
        if (!cli)
            assertion_failed("cli != NULL", __FILE__, __LINE__);

        if (srv.stats)
            srv.stats->open(w.thread_index, cli->address);
        Request rq(*cli, w.request.get());
        bool reply = handle_request(srv, w, rq);
        if (reply && !cli->failed) {
            report3("Sending response len(%d,%d)\n", w.thread_index, w.reply_len);
            if (!TCPCLI_Send(*cli, w.reply.get(), static_cast<size_t>(w.reply_len)))
                err("TCPCLI_Send fails! error=%d sending=%d\n", cli->error, w.reply_len);
            else
                report4("Msg sent ok!\n");
        }
        if (!TCPCLI_Close(*cli)) {
            char doc[ERRDOC_SIZE];
            send_errmsg(*cli, error_document(doc, sizeof doc, "TCPCLI_Close fails! error=%d\n", cli->error));
        }
        if (srv.stats)
            srv.stats->end(w.thread_index);

        uint32_t job_start;
        {
            std::lock_guard<std::mutex> hold(srv.jobs_lock);
            w.job.reset();
            job_start = w.job_start;
        }
        srv.slot_freed.notify_one();
        uint32_t elapsed = time_ms() - job_start;
        if (get_report_level() == 1)
            std::printf(" [%d.%02d]\n", static_cast<int>((elapsed / 1000) % 100), static_cast<int>((elapsed / 10) % 100));
        uint64_t total = srv.total_time.fetch_add(elapsed) + elapsed;
        uint64_t count = srv.request_count.fetch_add(1) + 1;
        report2("ThreadId:%2d  Total:T=%3u  (Avg:%d)\n", w.thread_index, elapsed, static_cast<int>(total / count));
    }
}

void user_refresh(Server &srv, int64_t now)
{
    if (srv.settings.security_path.empty() || srv.dynamic_disabled.load() || now <= srv.next_user_refresh)
        return;
    report3("Fetch users!\n");
    fetch_users(srv.auth, srv.settings.dynamic_prefix, srv.settings.instance_offset, srv.own_reply.get(),
                srv.own_reply_capacity);
    nonce_sweep(srv.auth);
    srv.next_user_refresh = now + USER_REFRESH_SECS;
}

} // namespace

void settings_from_environment(ServerSettings &s)
{
    auto take = [](const char *name, auto *value) {
        const char *text = std::getenv(name);
        if (!text || !*text)
            return;
        char *end = nullptr;
        long long v = std::strtoll(text, &end, 10);
        if (*end != '\0' || v <= 0 || v > std::numeric_limits<std::remove_pointer_t<decltype(value)>>::max()) {
            err("%s: not a positive number, ignored\n", name);
            return;
        }
        *value = static_cast<std::remove_pointer_t<decltype(value)>>(v);
        std::printf("%s=%lld\n", name, v);
    };
    take("TERNHTTPD_TIMEOUT_SECS", &s.timeout_secs);
    take("TERNHTTPD_STALL_SECS", &s.stall_secs);
    take("TERNHTTPD_READ_DEADLINE_SECS", &s.read_deadline_secs);
    take("TERNHTTPD_UPLOAD_MIN_RATE", &s.upload_min_rate);
    take("TERNHTTPD_UPLOAD_MAX_BYTES", &s.upload_max_bytes);
}

size_t reply_capacity(int reply_buffer_size)
{
    return static_cast<size_t>(STATUS_OK_LEN) + static_cast<size_t>(reply_buffer_size) + DYNAMIC_HEAD_LEN + 1;
}

std::unique_ptr<Worker> make_worker(const ServerSettings &s, int index)
{
    auto w = std::make_unique<Worker>();
    w->thread_index = index;
    w->reply_capacity = reply_capacity(s.reply_buffer_size);
    w->reply = std::make_unique<char[]>(w->reply_capacity);
    w->instance_offset = s.instance_offset;
    w->reply_buffer_size = s.reply_buffer_size;
    /* Not zeroed: only what arrives is read back. */
    w->request = std::make_unique_for_overwrite<char[]>(REQUEST_BUFFER_SIZE);
    return w;
}

void start_workers(Server &srv)
{
    ServerSettings &s = srv.settings;
    if (s.reply_buffer_size < MIN_REPLY_BUFFER_SIZE)
        s.reply_buffer_size = MIN_REPLY_BUFFER_SIZE;
    std::printf("Number of threads: %d\n", s.num_threads);
    for (int i = 0; i < s.num_threads; i++)
        srv.workers.push_back(make_worker(s, i));
    /* Workers leave SIGUSR1 to the listening thread, whose accept it interrupts. */
    sigset_t usr1, saved;
    sigemptyset(&usr1);
    sigaddset(&usr1, SIGUSR1);
    pthread_sigmask(SIG_BLOCK, &usr1, &saved);
    for (auto &w : srv.workers)
        std::thread(worker_loop, std::ref(srv), std::ref(*w)).detach();
    pthread_sigmask(SIG_SETMASK, &saved, nullptr);
    srv.own_reply_capacity = reply_capacity(s.reply_buffer_size);
    srv.own_reply = std::make_unique<char[]>(srv.own_reply_capacity);
}

void hand_off(Server &srv, std::unique_ptr<TcpClient> cli)
{
    if (!cli)
        assertion_failed("cli != NULL", __FILE__, __LINE__);
    uint32_t start = time_ms();
    Worker *chosen = nullptr;
    {
        std::unique_lock<std::mutex> hold(srv.jobs_lock);
        for (int tries = 1;; tries++) {
            for (auto &w : srv.workers) {
                if (!w->job) {
                    chosen = w.get();
                    break;
                }
            }
            if (chosen)
                break;
            /* Every 5 ms at the latest, and at once when a worker is done. */
            srv.slot_freed.wait_for(hold, std::chrono::milliseconds(HANDOFF_RETRY_MS));
            if (tries % HANDOFF_REPORT_TRIES == 0)
                std::printf("No available thread!\n");
        }
        /* Idle time and the read deadline count from here: a connection
         * that waited for a worker has not stalled. */
        cli->created_ms = cli->last_activity_ms = monotonic_ms();
        chosen->job_start = start;
        chosen->job_start_secs = monotonic_secs();
        chosen->client_address = cli->address;
        chosen->state.store(Progress::HandedOver, std::memory_order_relaxed);
        chosen->job = std::move(cli);
    }
    chosen->wake.post();
}

void stuck_report(Server &srv, int64_t now)
{
    std::printf("Stuck tasks:%d\n", srv.stuck_count.load());
    srv.next_stuck_report = now + STUCK_REPORT_SECS;
    char ts[TIMESTAMP_LEN];
    get_timestamp(ts);
    std::printf("%s:\n", ts);
    std::lock_guard<std::mutex> hold(srv.jobs_lock);
    for (auto &w : srv.workers) {
        char state = static_cast<char>(w->state.load(std::memory_order_relaxed));
        bool busy = w->job != nullptr;
        std::printf("Thread:%02d  InUse:%d  Socket:%-5d  Busy:%-6d  State:%c  Client:%s\n", w->thread_index,
                    busy ? 1 : 0, busy ? w->job->socket : -1, static_cast<int>(now - w->job_start_secs),
                    state < '-' ? '-' : state, busy ? w->client_address.c_str() : "-");
    }
    std::printf("----------------------------------\n");
    std::fflush(stdout);
}

void start_server(Server &srv)
{
    std::printf("Starting webserver -- compiled %s %s\n", __DATE__, __TIME__);
    if (!srv.stats)
        srv.stats = statistics_init(srv.settings.instance_offset, srv.settings.num_threads);
    const ServerSettings &s = srv.settings;
    auto listener = TCPSRV_Create(s.listen_address.c_str(), s.port.c_str(), s.device.c_str(), 1);
    listener->timeout_secs = s.timeout_secs;
    listener->timeout_usecs = 0;
    start_workers(srv);
    std::fflush(stdout);

    for (;;) {
        report3("[A]");
        if (!TCPSRV_MakeSocket(*listener)) {
            std::printf("\nMakeSocket fails! %d\n\n", listener->error);
            std::fflush(stdout);
            std::this_thread::sleep_for(std::chrono::seconds(1));
            continue;
        }
        std::printf("Connected - waiting for client requests....\n-------------------------------------------\n");
        std::fflush(stdout);
        for (;;) {
            report3("[B]");
            std::unique_ptr<TcpClient> cli = TCPSRV_ListenAndAccept(*listener);
            if (!cli && !listener->has_failed)
                continue; /* a signal or a peer that gave up: the queue stays */
            if (!cli)
                break;
            report3("[C]");
            hand_off(srv, std::move(cli));
            int64_t now = monotonic_secs();
            if (now >= srv.next_stuck_report)
                stuck_report(srv, now);
            user_refresh(srv, now);
        }
        report3("[D]");
        err("\nListenAndAccept fails ! %d\n\n", listener->error);
        err("has_failed=%d error=%d\n", listener->has_failed, listener->error);
        err("Trying to close and reopen main socket!\n");
        if (!TCPSRV_Close(*listener))
            err("TCPSRV_Close fails! error=%d\n", listener->error);
    }
}

} // namespace webs
