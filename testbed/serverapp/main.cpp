/* serverapp - stand-in for the device's server application.
 *
 *   serverapp [-v] [--prefix P] [--users FILE] [--config FILE]
 *             [--never | --late MS] [--offset N]
 *
 * Creates the request channel's three semaphores and its segment, prints
 * "ready", then answers one request after another (answers.h) until SIGTERM
 * or SIGINT, and removes its semaphores and segment on the way out.
 * --never takes requests but never answers; --late answers each one MS
 * milliseconds late. Value changes are printed as "set <path> = <value>";
 * -v prints every request. */
#include "answers.h"

#include "debug/print.h"
#include "system/sema.h"
#include "system/shmem.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <sys/ipc.h>
#include <sys/sem.h>

namespace {

volatile sig_atomic_t g_stop = 0;

void on_signal(int) { g_stop = 1; }

struct Options {
    bool verbose = false;
    bool never = false;
    int late_ms = 0;
    int offset = 0;
    std::string users_file;
    std::string config_file;
    std::string prefix = "/extractor";
};

int usage()
{
    std::fprintf(stderr, "usage: serverapp [-v] [--prefix P] [--users FILE] [--config FILE] "
                         "[--never | --late MS] [--offset N]\n");
    return 2;
}

bool parse(int argc, char **argv, Options *o)
{
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        bool has_value = i + 1 < argc;
        if (a == "-v")
            o->verbose = true;
        else if (a == "--never")
            o->never = true;
        else if (a == "--late" && has_value)
            o->late_ms = std::atoi(argv[++i]);
        else if (a == "--offset" && has_value)
            o->offset = std::atoi(argv[++i]);
        else if (a == "--users" && has_value)
            o->users_file = argv[++i];
        else if (a == "--config" && has_value)
            o->config_file = argv[++i];
        else if (a == "--prefix" && has_value)
            o->prefix = argv[++i];
        else
            return false;
    }
    return !(o->never && o->late_ms > 0) && o->late_ms >= 0 && o->offset >= 0;
}

/* Stops early when a signal asks us to. */
void sleep_ms(int ms)
{
    struct timespec left {ms / 1000, static_cast<long>(ms % 1000) * 1000000L};
    while (!g_stop && nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
}

void remove_semaphore(uint32_t key)
{
    int id = semget(static_cast<key_t>(key), 1, 0666);
    if (id >= 0)
        semctl(id, 0, IPC_RMID);
}

/* The channel's objects, removed however the loop ends. */
class Channel {
public:
    explicit Channel(int offset)
        : access_(SHMEM_SEMAPHORE_ID + offset), begin_(SHMEM_SERVER_BEGIN_ID + offset),
          done_(SHMEM_SERVER_DONE_ID + offset), shm_(shm_new(SHMEM_KEY + offset, sizeof(RemoteRequest), 0))
    {
    }
    ~Channel()
    {
        shm_free(shm_);
        remove_semaphore(access_);
        remove_semaphore(begin_);
        remove_semaphore(done_);
    }
    Channel(const Channel &) = delete;
    Channel &operator=(const Channel &) = delete;

    bool create()
    {
        data_ = static_cast<RemoteRequest *>(shm_create(shm_));
        return data_ && sema_create(access_, 1) && sema_create(begin_, 0) && sema_create(done_, 0);
    }
    /* Waits for a client; false when interrupted. */
    bool wait_request() { return sema_take(begin_, 1, 0) == 1; }
    void answered() { sema_give(done_, 1); }
    RemoteRequest &data() { return *data_; }

private:
    uint32_t access_, begin_, done_;
    SharedMem *shm_;
    RemoteRequest *data_ = nullptr;
};

void deliver(RemoteRequest &d, const serverapp::Answer &a)
{
    const size_t n = std::min(a.text.size(), static_cast<size_t>(SHMEM_MAX_RESPONSE));
    std::memcpy(d.response, a.text.data(), n);
    if (n < static_cast<size_t>(SHMEM_MAX_RESPONSE))
        d.response[n] = '\0';
    d.responselen = a.claims ? a.claimed_length : static_cast<int32_t>(n);
    d.inuse = 0;
}

} // namespace

int main(int argc, char **argv)
{
    Options opt;
    if (!parse(argc, argv, &opt))
        return usage();
    set_report_level(1); /* keep the semaphore set-up lines out of the output */

    serverapp::State state;
    state.prefix = opt.prefix;
    if (!opt.users_file.empty() && !serverapp::read_accounts(opt.users_file, &state.users)) {
        std::fprintf(stderr, "serverapp: cannot read accounts from %s\n", opt.users_file.c_str());
        return 1;
    }
    if (opt.config_file.empty()) {
        state.config = serverapp::default_config();
    } else {
        std::string error;
        state.config = serverapp::load_config(opt.config_file, &error);
        if (!state.config) {
            std::fprintf(stderr, "serverapp: %s\n", error.c_str());
            return 1;
        }
    }

    struct sigaction sa {};
    sa.sa_handler = on_signal; /* no SA_RESTART: the wait on the semaphore ends */
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGINT, &sa, nullptr);

    Channel channel(opt.offset);
    if (!channel.create()) {
        std::fprintf(stderr, "serverapp: cannot create the request channel\n");
        return 1;
    }
    std::printf("ready\n");
    std::fflush(stdout);

    while (!g_stop) {
        if (!channel.wait_request())
            continue;
        RemoteRequest &d = channel.data();
        if (opt.verbose)
            std::printf("request %.*s %.*s\n", SHMEM_MAX_REQUEST, d.request, 200, d.parameters);
        if (opt.never) {
            std::printf("not answering\n");
            std::fflush(stdout);
            continue;
        }
        serverapp::Answer a = serverapp::answer_request(state, d);
        if (a.unanswered) {
            std::printf("%s\n", a.log.c_str());
            std::fflush(stdout);
            continue;
        }
        if (opt.late_ms > 0)
            sleep_ms(opt.late_ms);
        if (g_stop)
            break;
        deliver(d, a);
        channel.answered();
        if (!a.log.empty())
            std::printf("%s\n", a.log.c_str());
        std::fflush(stdout);
    }
    std::printf("stopped\n");
    std::fflush(stdout);
    return 0;
}
