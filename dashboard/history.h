/* history.h - what the engines reported, kept on the appliance in SQLite.
 *
 * The recorder feeds every status document it sees to a HistoryWriter:
 * each alarm raise and clear per channel and profile (code, text, start,
 * end), one sample of each profile's figures per round, and per channel and
 * day the rounds counted with and without a channel alarm (availability).
 * One transaction per batch of documents, the database in WAL mode, so a
 * recorder killed at any moment leaves a database that opens with every
 * batch up to the last one it committed.
 *
 * The status program reads the same file (read only) for /bin/history and
 * the CSV exports. */
#pragma once

#include "dashboard/status_reader.h"

#include <ctime>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <tuple>

struct sqlite3;

namespace history {

struct Settings {
    std::string db;                 /* the database file */
    int retention_days = 7;         /* older samples and closed incidents go */
    long long max_bytes = 0;        /* disk budget of the database; 0: the disk's */
    int thin_after_seconds = 86400; /* samples older than this are thinned ... */
    int thin_to_seconds = 300;      /* ... to one per profile per this interval */
};

struct Closer {
    void operator()(sqlite3 *db) const;
};
using Db = std::unique_ptr<sqlite3, Closer>;

/* Opens (creating) the database for writing. A file that is not a sound
 * database is moved aside ("<db>.corrupt-<time>") and a fresh one started;
 * note then says so. Null with note set when no database can be had. */
Db openForWriting(const Settings &s, std::string *note);

/* Read only, for the answers; null when there is no history (yet). */
Db openForReading(const std::string &path);

class HistoryWriter {
public:
    explicit HistoryWriter(Settings s) : settings_(std::move(s)) {}
    /* Opens the database and takes up the incidents still open in it. */
    bool open(std::string *note);
    /* One batch: each channel as last read; false when the batch could not
     * be written (nothing of it is kept), with the reason in error. */
    bool record(const std::vector<dashboard::ChannelStatus> &channels, std::time_t now, std::string *error);
    /* Retention and thinning; false with the reason when it failed. */
    bool maintain(std::time_t now, std::string *error);
    /* Whether the last failure was a full database (disk or budget). */
    bool full() const { return full_; }
    sqlite3 *db() const { return db_.get(); }

private:
    using Key = std::tuple<int, int, std::string>; /* engine, channel, profile ("" for the channel) */
    struct Open {
        long long id;
        long long code;
    };
    bool recordChannel(const dashboard::ChannelStatus &c, std::time_t now);
    bool failed(int rc); /* keeps the reason of a step that did not finish */
    bool alarm(const Key &key, long long code, const std::string &text, std::time_t now,
               std::map<Key, Open> &open);

    Settings settings_;
    Db db_;
    std::map<Key, Open> open_;                         /* incidents without an end */
    std::map<std::pair<int, int>, long long> rounds_; /* last round sampled per channel */
    std::map<Key, std::string> names_;                /* names written: channel ("\n"), profile (slot) */
    bool full_ = false;
    int failure_ = 0;
    std::string failureText_;
};

/* /bin/history: the channel's incidents overlapping [since, now] and its
 * profiles' figures since then, averaged into at most about 600 points per
 * profile. */
std::string historyJson(sqlite3 *db, int engine, int channel, std::time_t since, std::time_t now);

/* CSV exports; engine/channel -1: all. Incidents: start, end, duration,
 * code and text of every incident overlapping [since, now]. Availability:
 * per channel and day (UTC) the rounds, those with a channel alarm and the
 * share without. */
std::string incidentsCsv(sqlite3 *db, int engine, int channel, std::time_t since, std::time_t now);
std::string availabilityCsv(sqlite3 *db, int engine, int channel, std::time_t since, std::time_t now);

/* The recorder's state line (read by dashboard::readRecorderState()). */
using RecorderState = dashboard::RecorderState;
bool writeState(const std::string &path, const RecorderState &s);

} // namespace history
