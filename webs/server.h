/* server.h - the web server's context: settings fixed at start, the state
 * the threads share, and one context per worker.
 *
 * What the threads share is all here and made safe explicitly: flags and
 * counters are atomics, the job table and the worker fields set at hand-off
 * sit behind jobs_lock, the request-rate counters behind their own lock.
 * Everything else a worker touches is its own (its context, reply buffer
 * and request buffer). */
#pragma once

#include "webs/auth.h"
#include "webs/socket.h"
#include "webs/statistics.h"

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <semaphore.h>
#include <string>
#include <vector>

namespace webs {

inline constexpr const char *WEBS_VERSION = "5.1.0-5";
inline constexpr const char *STATUS_OK = "HTTP/1.0 200 OK\r\n";
inline constexpr int STATUS_OK_LEN = 17;
/* The two lines in front of every dynamic answer. */
inline constexpr const char *DYNAMIC_HEAD_LINES =
    "Accept-Charset: utf-8\nCache-Control: max-age=0, no-store, no-cache, must-revalidate\n";
inline constexpr int DYNAMIC_HEAD_LEN = 84;
/* Largest answer the request channel delivers (its limit, exclusive). */
inline constexpr int LARGEST_DYNAMIC_ANSWER = 3999999;
inline constexpr int MIN_REPLY_BUFFER_SIZE = 4000000;
inline constexpr int REQUEST_BUFFER_SIZE = 1004000;

/* Settings, fixed at start. */
struct ServerSettings {
    std::string listen_address; /* empty: all local addresses */
    std::string port = "80";
    std::string device;
    std::string dynamic_prefix = "/extractor";
    int instance_offset = 0;
    int reply_buffer_size = 0; /* raised to MIN_REPLY_BUFFER_SIZE */
    int threshold = 15;        /* dynamic requests per second on average */
    std::string security_path = "/extractor/core/setup/security"; /* empty: no authentication */
    int num_threads = 4;
    /* Connections: send and receive time-out, idle time after which a
     * reader gives up, and the longest time one request may take to arrive. */
    int timeout_secs = 30;
    int stall_secs = 10;
    int read_deadline_secs = 120;
    /* Software uploads: past the read deadline a body must keep arriving at
     * this average rate (bytes per second since the connection was handed
     * over), and an image may not exceed the size (the device's flash). */
    int64_t upload_min_rate = 16384;
    int64_t upload_max_bytes = 256LL * 1024 * 1024;
};

/* Limits from the environment (TERNHTTPD_TIMEOUT_SECS, TERNHTTPD_STALL_SECS,
 * TERNHTTPD_READ_DEADLINE_SECS, TERNHTTPD_UPLOAD_MIN_RATE,
 * TERNHTTPD_UPLOAD_MAX_BYTES); values that are not positive numbers are
 * ignored. */
void settings_from_environment(ServerSettings &s);

/* A worker's wake-up semaphore (process-local, counting). */
class JobSemaphore {
public:
    JobSemaphore() { sem_init(&sem_, 0, 0); }
    ~JobSemaphore() { sem_destroy(&sem_); }
    JobSemaphore(const JobSemaphore &) = delete;
    JobSemaphore &operator=(const JobSemaphore &) = delete;
    void post() { sem_post(&sem_); }
    /* 0, or -1 with errno (EINTR when a signal interrupted the wait). */
    int wait() { return sem_wait(&sem_); }

private:
    sem_t sem_;
};

/* The reply buffer: the status line, then reply_buffer_size payload bytes,
 * then room for the dynamic head lines, so the largest dynamic answer fits
 * behind the fixed lines; one more byte keeps the text terminated. */
size_t reply_capacity(int reply_buffer_size);

/* How far a worker's request has come; the letter shows in the stuck
 * report and the trace, so the values stay. */
enum class Progress : char {
    None = 0,
    HandedOver = '0',
    ReadingHeader = 'H',
    ParsingHeader = 'I',
    HeaderParsed = 'J',
    ReadingMultipart = 'K',
    SplittingMultipart = 'L',
    Dispatching = 'M',
    Dynamic = 'N',
    LookingUpFile = 'O',
    ServingFile = 'P',
    NotFound = 'Q',
    ReadingBody = 'R',
};

struct Worker {
    int thread_index = 0;
    std::unique_ptr<char[]> reply;
    size_t reply_capacity = 0;
    int reply_len = 0; /* bytes of reply to send */
    int instance_offset = 0;
    int reply_buffer_size = 0;
    /* REQUEST_BUFFER_SIZE bytes, reused by every request of the worker. */
    std::unique_ptr<char[]> request;
    /* Set at hand-off under Server::jobs_lock. */
    uint32_t job_start = 0;
    std::atomic<Progress> state{Progress::None};
    int64_t job_start_secs = 0;
    std::string client_address;
    std::unique_ptr<TcpClient> job; /* the job-table slot */
    JobSemaphore wake;
};

/* Worker index with its reply and request buffers, sized by s (whose
 * reply_buffer_size is already raised to its minimum). */
std::unique_ptr<Worker> make_worker(const ServerSettings &s, int index);

/* Ten per-second counters of dynamic requests. */
struct RateCounters {
    std::mutex lock;
    int counts[10] = {};
    int64_t previous_check = 0;
};

struct Server {
    ServerSettings settings;
    /* Set once by SIGUSR1; never cleared. */
    std::atomic<bool> dynamic_disabled{false};
    std::atomic<int> stuck_count{0};
    std::atomic<uint64_t> total_time{0};
    std::atomic<uint64_t> request_count{0};
    RateCounters rate;
    AuthState auth;                    /* nonces and users, each safe on its own */
    std::unique_ptr<Statistics> stats; /* made at start */

    std::mutex jobs_lock; /* the job table and the hand-off fields of the workers */
    std::condition_variable slot_freed; /* a worker emptied its slot */
    std::vector<std::unique_ptr<Worker>> workers;

    /* Listening thread only. */
    int64_t next_stuck_report = 0;
    int64_t next_user_refresh = 0;
    std::unique_ptr<char[]> own_reply;
    size_t own_reply_capacity = 0;
};

} // namespace webs
