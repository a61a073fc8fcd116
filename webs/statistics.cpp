/* statistics.cpp - per-request accounting and the timing report. */
#include "webs/statistics.h"

#include "debug/print.h"
#include "file/filetest.h"
#include "webs/webs_paths.h"
#include "system/timeutil.h"
#include "file/unique_file.h"

#include <cctype>
#include <cstdio>
#include <ctime>
#include <memory>

namespace webs {

namespace {

constexpr size_t FORWARD_DEVICE_MAX = 30; /* device texts must be shorter */
constexpr const char *WRONG_FORMAT = "<WrongFormat>";
constexpr const char *LOCAL_PLACE = "(local)";

uint64_t real_wall_ms()
{
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000 + static_cast<uint64_t>(ts.tv_nsec / 1000000);
}

std::string cut(std::string_view text, size_t max)
{
    return std::string(text.substr(0, max));
}

bool starts_with(std::string_view s, std::string_view prefix)
{
    return s.substr(0, prefix.size()) == prefix;
}

enum class Kind { Dyn, Stat, Cgi };

StatKind &total(StatPlace &p, Kind k) { return k == Kind::Dyn ? p.dyn : k == Kind::Stat ? p.stat : p.cgi; }
StatKind &recent(StatPlace &p, Kind k) { return k == Kind::Dyn ? p.dyn10 : k == Kind::Stat ? p.stat10 : p.cgi10; }
StatKind &total(StatClient &c, Kind k) { return k == Kind::Dyn ? c.dyn : k == Kind::Stat ? c.stat : c.cgi; }

/* Adds one request to a place (and its since-report fields) and a client. */
void add(StatPlace *place, StatClient *client, Kind k, bool timed, uint32_t elapsed)
{
    if (timed) {
        if (place) {
            total(*place, k).time += elapsed;
            total(*place, k).count++;
            recent(*place, k).time += elapsed;
            recent(*place, k).count++;
        }
        if (client) {
            total(*client, k).time += elapsed;
            total(*client, k).count++;
        }
    } else {
        if (place)
            total(*place, k).slow++;
        if (client)
            total(*client, k).slow++;
    }
}

int avg(const StatKind &k)
{
    return static_cast<int>(k.time / (k.count ? k.count : 1));
}

/* A forwarded request's device and class from its query "10.0.0.7/path". */
void parse_forward(std::string_view query, std::string *device, Kind *kind)
{
    size_t digit = 0;
    while (digit < query.size() && !std::isdigit(static_cast<unsigned char>(query[digit])))
        digit++;
    const size_t slash = query.find('/', digit);
    const std::string_view name = query.substr(digit, slash == std::string_view::npos ? std::string_view::npos : slash - digit);
    const std::string_view path = slash == std::string_view::npos ? std::string_view() : query.substr(slash);
    if (name.empty() || name.size() >= FORWARD_DEVICE_MAX)
        *device = WRONG_FORMAT;
    else
        *device = cut(name, STAT_PLACE_NAME_MAX);

    *kind = Kind::Stat;
    for (const char *p : {"/probe", "/zpl", "/extractor", "/generator", "/wdr"})
        if (starts_with(path, p))
            *kind = Kind::Dyn;
    if (*kind == Kind::Stat && starts_with(path, "/bin"))
        *kind = Kind::Cgi;
}

} // namespace

Statistics::Statistics(int instance_offset, int threads, MillisClock wall_ms, SecsClock mono)
    : wall_ms_(wall_ms ? wall_ms : real_wall_ms), mono_(mono ? mono : monotonic_secs),
      path_(vrl_path(PATH_WSTIMING) + "_" + std::to_string(instance_offset)),
      records_(static_cast<size_t>(threads)), places_(STAT_PLACES), clients_(STAT_CLIENTS)
{
}

void Statistics::check_index(int ix) const
{
    if (!(ix >= 0 && ix < static_cast<int>(records_.size())))
        assertion_failed("ix >= 0 && ix < G_NumThreads", __FILE__, __LINE__);
}

void Statistics::begin(int ix, uint32_t code, std::string_view url, const char *query, std::string_view client)
{
    check_index(ix);
    StatRecord &st = records_[static_cast<size_t>(ix)];
    if (!(st.code == DONE_REQUEST))
        assertion_failed("st->code == DONE_REQUEST", __FILE__, __LINE__);
    st.start = wall_ms_();
    st.code = code;
    st.url = cut(url, STAT_TEXT_MAX);
    st.query = query ? cut(query, STAT_TEXT_MAX) : std::string();
    st.client = cut(client, STAT_CLIENT_MAX);
}

void Statistics::note(int ix, uint32_t code, std::string_view url, std::string_view client)
{
    begin(ix, code, url, nullptr, client);
    std::lock_guard<std::mutex> lock(mu_);
    if (code == STAT_TOO_MANY)
        g_.toomany++;
    else
        g_.fnf++;
}

void Statistics::open(int ix, std::string_view client)
{
    check_index(ix);
    StatRecord &st = records_[static_cast<size_t>(ix)];
    st.start = wall_ms_();
    st.url.clear();
    st.query.clear();
    st.client = cut(client, STAT_CLIENT_MAX);
}

void Statistics::end(int ix)
{
    check_index(ix);
    StatRecord &st = records_[static_cast<size_t>(ix)];
    const uint64_t now = wall_ms_();
    {
        std::lock_guard<std::mutex> lock(mu_);
        account(st, now);
        const int64_t mono = mono_();
        if (mono - last_report_ >= STAT_REPORT_SECS || last_report_ - mono >= STAT_REPORT_SECS) {
            last_report_ = mono;
            write_report();
        }
    }
    st.code = DONE_REQUEST;
}

StatClient &Statistics::client_entry(const std::string &address)
{
    StatClient *free_entry = nullptr;
    for (StatClient &c : clients_) {
        if (c.address == address)
            return c;
        if (!free_entry && c.address.empty())
            free_entry = &c;
    }
    if (!free_entry) {
        for (StatClient &c : clients_)
            c = StatClient{};
        free_entry = &clients_[0];
    }
    free_entry->address = cut(address, STAT_ADDRESS_MAX);
    return *free_entry;
}

void Statistics::account(const StatRecord &r, uint64_t now_ms)
{
    const int64_t elapsed = static_cast<int64_t>(now_ms - r.start);
    const bool timed = elapsed < static_cast<int64_t>(STAT_SLOW_MS);
    const uint32_t ms = static_cast<uint32_t>(elapsed);
    /* An empty address marks a free client entry: a connection that never
     * recorded a client is counted in the places only. */
    StatClient *client = r.client.empty() ? nullptr : &client_entry(r.client);
    StatPlace &local = places_[0];

    if (r.code == STAT_DYNAMIC && starts_with(r.url, STAT_FORWARD_PATH)) {
        std::string device;
        Kind kind;
        parse_forward(r.query, &device, &kind);
        (kind == Kind::Dyn ? g_.dynforwards : kind == Kind::Cgi ? g_.cgiforwards : g_.statforwards)++;
        /* Entry 0 is the local server's, even while it has no name yet. */
        StatPlace *place = nullptr;
        for (size_t i = 1; i < places_.size() && !place; i++)
            if (places_[i].name == device)
                place = &places_[i];
        for (size_t i = 1; i < places_.size() && !place; i++)
            if (places_[i].name.empty())
                place = &places_[i];
        if (place)
            place->name = device;
        add(place, client, kind, timed, ms);
    } else if (r.code == STAT_DYNAMIC) {
        local.name = LOCAL_PLACE;
        g_.dynlocal++;
        add(&local, client, Kind::Dyn, timed, ms);
    } else if (r.code == STAT_PROGRAM) {
        local.name = LOCAL_PLACE;
        g_.cgilocal++;
        add(&local, client, Kind::Cgi, timed, ms);
    } else {
        g_.statlocal++;
        add(&local, client, Kind::Stat, timed, ms);
    }
}

void Statistics::write_report()
{
    if (!is_regular_file(path_.c_str())) {
        for (StatPlace &p : places_)
            p = StatPlace{};
        for (StatClient &c : clients_)
            c = StatClient{};
    }
    UniqueFile f(std::fopen(path_.c_str(), "w"));
    if (!f)
        return;
    const std::string dashes(96, '-');
    std::fprintf(f.get(), "\nOne entry for MXC and per device that MXC forwards to :\n%s\n", dashes.c_str());
    std::fprintf(f.get(),
                 "Toomany:%d  fnf:%d  statlocal:%d  dynlocal:%d  cgilocal:%d dyn-forwards:%d  "
                 "stat-forwards:%d  cgi-forwards:%d\n",
                 g_.toomany, g_.fnf, g_.statlocal, g_.dynlocal, g_.cgilocal, g_.dynforwards, g_.statforwards,
                 g_.cgiforwards);
    std::fprintf(f.get(), "%s\n", dashes.c_str());
    for (StatPlace &p : places_) {
        if (p.name.empty())
            break;
        std::fprintf(f.get(),
                     "%20s  TOT: Dyn(%dms #%d >%d) Stat(%dms #%d >%d) CGI(%dms #%d >%d)\tLast 10s: "
                     "Dyn(%dms #%d) Stat(%dms #%d) CGI(%dms #%d)\n",
                     p.name.c_str(), avg(p.dyn), p.dyn.count, p.dyn.slow, avg(p.stat), p.stat.count, p.stat.slow,
                     avg(p.cgi), p.cgi.count, p.cgi.slow, avg(p.dyn10), p.dyn10.count, avg(p.stat10),
                     p.stat10.count, avg(p.cgi10), p.cgi10.count);
        p.dyn10 = p.stat10 = p.cgi10 = StatKind{};
    }
    std::fprintf(f.get(), "\nOne entry per client that accesses MXC [freak = response > 10sec] :\n%s\n",
                 dashes.c_str());
    std::fprintf(f.get(), "                       ipa   DYN   avg  #req  #freak     STAT   avg  #req  #freak"
                          "     CGI   avg  #req  #freak\n");
    for (const StatClient &c : clients_) {
        if (c.address.empty())
            continue;
        std::fprintf(f.get(), "%27s       %4d  %4d    %4d           %4d  %4d    %4d           %4d  %4d    %4d\n",
                     c.address.c_str(), avg(c.dyn), c.dyn.count, c.dyn.slow, avg(c.stat), c.stat.count,
                     c.stat.slow, avg(c.cgi), c.cgi.count, c.cgi.slow);
    }
    std::fprintf(f.get(), "%s\n", dashes.c_str());
}

StatGlobals Statistics::globals() const
{
    std::lock_guard<std::mutex> lock(mu_);
    return g_;
}

std::vector<StatPlace> Statistics::places() const
{
    std::lock_guard<std::mutex> lock(mu_);
    return places_;
}

std::vector<StatClient> Statistics::clients() const
{
    std::lock_guard<std::mutex> lock(mu_);
    return clients_;
}

StatRecord Statistics::record(int ix) const
{
    check_index(ix);
    return records_[static_cast<size_t>(ix)];
}

std::unique_ptr<Statistics> statistics_init(int instance_offset, int threads)
{
    return std::make_unique<Statistics>(instance_offset, threads);
}

void statistics_begin(Statistics &stats, int ix, uint32_t code, std::string_view url, const char *query,
                      std::string_view client)
{
    stats.begin(ix, code, url, query, client);
}

void statistics_note(Statistics &stats, int ix, uint32_t code, std::string_view url, std::string_view client)
{
    stats.note(ix, code, url, client);
}

void statistics_end(Statistics &stats, int ix)
{
    stats.end(ix);
}

} // namespace webs
