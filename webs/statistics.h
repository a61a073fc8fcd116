/* statistics.h - request timing per kind, per place and per client.
 *
 * Every worker notes the start of its request in its own record and
 * accounts it when the connection is done. Requests are timed by kind
 * (dynamic, static, program) and place (answered here, or forwarded through
 * "/mxc/fwd" to another device) and by client address. At most every 11
 * seconds the figures are written to the timing file for operators;
 * deleting the file resets them.
 *
 * Each worker writes only its own record; the shared tables, counters and
 * the report are behind one mutex, held for the accounting of one request. */
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace webs {

enum StatCode : uint32_t {
    DONE_REQUEST = 0,
    STAT_STATIC = 1,
    STAT_DYNAMIC = 2,
    STAT_NOT_FOUND = 3,
    STAT_TOO_MANY = 4,
    STAT_PROGRAM = 5,
};

inline constexpr int STAT_PLACES = 100;
inline constexpr int STAT_CLIENTS = 25;
inline constexpr uint32_t STAT_SLOW_MS = 10000;
inline constexpr int STAT_REPORT_SECS = 11;
inline constexpr size_t STAT_TEXT_MAX = 999;   /* url and query, cut to fit */
inline constexpr size_t STAT_CLIENT_MAX = 259;
inline constexpr size_t STAT_PLACE_NAME_MAX = 19;
inline constexpr size_t STAT_ADDRESS_MAX = 255;
inline constexpr const char *STAT_FORWARD_PATH = "/mxc/fwd";

/* Time, count and slow count of one kind. */
struct StatKind {
    uint32_t time = 0, count = 0, slow = 0;
};

struct StatPlace {
    std::string name; /* empty: free */
    StatKind dyn, stat, cgi;
    StatKind dyn10, stat10, cgi10; /* since the last report (slow unused) */
};

struct StatClient {
    std::string address; /* empty: free */
    StatKind dyn, stat, cgi;
};

struct StatRecord {
    uint64_t start = 0; /* wall-clock milliseconds */
    std::string url;
    uint32_t code = DONE_REQUEST;
    std::string query;
    std::string client;
};

struct StatGlobals {
    uint32_t toomany = 0, fnf = 0, statlocal = 0, dynlocal = 0, cgilocal = 0;
    uint32_t dynforwards = 0, statforwards = 0, cgiforwards = 0;
};

class Statistics {
public:
    using MillisClock = uint64_t (*)();
    using SecsClock = int64_t (*)();
    /* Clocks are seams for tests; null means the real ones. */
    Statistics(int instance_offset, int threads, MillisClock wall_ms = nullptr,
               SecsClock mono = nullptr);

    void begin(int ix, uint32_t code, std::string_view url, const char *query, std::string_view client);
    void note(int ix, uint32_t code, std::string_view url, std::string_view client);
    void end(int ix);
    /* A new connection of client on worker ix: whatever it ends up
     * recording, it is counted from now and for this client. */
    void open(int ix, std::string_view client);

    /* "/var/opt/vrl/wstiming.txt_<offset>" under VRL_ROOT. */
    const std::string &timing_file() const { return path_; }

    /* Copies for tests, taken under the lock. */
    StatGlobals globals() const;
    std::vector<StatPlace> places() const;
    std::vector<StatClient> clients() const;
    StatRecord record(int ix) const;

private:
    void check_index(int ix) const;
    void account(const StatRecord &r, uint64_t now_ms);
    StatClient &client_entry(const std::string &address);
    void write_report();

    MillisClock wall_ms_;
    SecsClock mono_;
    std::string path_;
    std::vector<StatRecord> records_; /* one per worker, written by it alone */
    mutable std::mutex mu_;           /* guards everything below */
    std::vector<StatPlace> places_;
    std::vector<StatClient> clients_;
    StatGlobals g_;
    int64_t last_report_ = 0;
};

/* The operations under their interface names, on the server's instance. */
std::unique_ptr<Statistics> statistics_init(int instance_offset, int threads);
void statistics_begin(Statistics &stats, int ix, uint32_t code, std::string_view url, const char *query,
                      std::string_view client);
void statistics_note(Statistics &stats, int ix, uint32_t code, std::string_view url, std::string_view client);
void statistics_end(Statistics &stats, int ix);

} // namespace webs
