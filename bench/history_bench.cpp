/* The history recorder's database under a fleet's load: CHANNELS channels
 * of PROFILES profiles with ROUND-second rounds, recorded as the recorder
 * does (one transaction per batch of channels, one sample per profile and
 * round), for the simulated time asked, with the hourly retention and
 * thinning. Reports the database's size on disk (with its WAL), the rows
 * kept and the wall time per batch. Goal: a batch of every channel's round
 * in under 100 ms (a round is 4 s), a day within 500 MB.
 *
 *   bench_history [hours]          (default 24; 168 shows a full week's retention) */
#include "dashboard/dashboard_paths.h"
#include "dashboard/history.h"
#include "dashboard/status_reader.h"
#include "status_fixture.h"
#include "testenv.h"

#include <sqlite3.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <sys/stat.h>

namespace {

constexpr int CHANNELS = 100;
constexpr int PROFILES = 4;
constexpr int ROUND = 4;
constexpr double GOAL_BATCH_MS = 100;
constexpr double GOAL_DAY_MB = 500;

long long sizeOf(const std::string &path)
{
    struct stat st{};
    return stat(path.c_str(), &st) == 0 ? st.st_size : 0;
}

long long rows(sqlite3 *db, const char *table)
{
    sqlite3_stmt *s = nullptr;
    long long n = 0;
    std::string sql = std::string("SELECT COUNT(*) FROM ") + table;
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &s, nullptr) == SQLITE_OK && sqlite3_step(s) == SQLITE_ROW)
        n = sqlite3_column_int64(s, 0);
    sqlite3_finalize(s);
    return n;
}

} // namespace

int main(int argc, char **argv)
{
    const int hours = argc > 1 ? std::atoi(argv[1]) : 24;
    vrltest::TempRoot root;
    vrltest::make_dirs(vrl_path(PATH_VAR_DIR));
    std::vector<dashboard::ChannelStatus> base;
    for (int id = 0; id < CHANNELS; id++) {
        std::vector<dashtest::Elements> profiles;
        for (int p = 0; p < PROFILES; p++)
            profiles.push_back(dashtest::profileElements(std::to_string(240 * (p + 1)) + "p", 500000L * (p + 1)));
        dashtest::writeStatusDocument(1, id, dashtest::channelElements("Channel " + std::to_string(id), PROFILES),
                                      profiles);
        base.push_back(dashboard::readChannel(1, id, vrl_pathf(PATH_OTT_STATUS_FMT, 1, id), 0));
    }
    history::Settings settings;
    settings.db = vrl_path(PATH_HISTORY_DB);
    history::HistoryWriter writer(settings);
    std::string note, error;
    if (!writer.open(&note)) {
        std::fprintf(stderr, "cannot open: %s\n", note.c_str());
        return 1;
    }
    const std::time_t start = 1765843200;
    const long batches = static_cast<long>(hours) * 3600 / ROUND;
    double worstMs = 0, totalMs = 0;
    for (long round = 1; round <= batches; round++) {
        const std::time_t t = start + round * ROUND;
        std::vector<dashboard::ChannelStatus> batch;
        batch.reserve(base.size());
        for (const dashboard::ChannelStatus &c : base)
            batch.push_back(dashtest::inRound(c, round));
        auto t0 = std::chrono::steady_clock::now();
        if (!writer.record(batch, t, &error)) {
            std::fprintf(stderr, "round %ld: %s\n", round, error.c_str());
            return 1;
        }
        double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
        totalMs += ms;
        worstMs = std::max(worstMs, ms);
        if ((t - start) % 3600 == 0 && !writer.maintain(t, &error)) {
            std::fprintf(stderr, "maintain: %s\n", error.c_str());
            return 1;
        }
    }
    writer.maintain(start + batches * ROUND, &error);
    const double mb = (sizeOf(settings.db) + sizeOf(settings.db + "-wal")) / 1e6;
    std::printf("%d channels x %d profiles, %d s rounds, %d h simulated\n", CHANNELS, PROFILES, ROUND, hours);
    std::printf("batch of all channels: mean %.2f ms, worst %.2f ms (goal < %.0f ms)\n", totalMs / batches, worstMs,
                GOAL_BATCH_MS);
    std::printf("database: %.1f MB on disk, %lld samples, %lld availability rows (goal: a day < %.0f MB)\n", mb,
                rows(writer.db(), "samples"), rows(writer.db(), "availability"), GOAL_DAY_MB);
    return 0;
}
