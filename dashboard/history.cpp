/* history.cpp - the history database: schema, recording, answers. */
#include "dashboard/history.h"

#include "dashboard/json_writer.h"

#include <sqlite3.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace history {

void Closer::operator()(sqlite3 *db) const { sqlite3_close_v2(db); }

namespace {

constexpr int SCHEMA_VERSION = 1;

constexpr const char *SCHEMA = R"SQL(
CREATE TABLE IF NOT EXISTS incidents(
  id INTEGER PRIMARY KEY, engine INTEGER NOT NULL, channel INTEGER NOT NULL, profile TEXT NOT NULL,
  code INTEGER NOT NULL, text TEXT NOT NULL, start INTEGER NOT NULL, end INTEGER);
CREATE INDEX IF NOT EXISTS incidents_by_channel ON incidents(engine, channel, start);
CREATE TABLE IF NOT EXISTS samples(
  engine INTEGER NOT NULL, channel INTEGER NOT NULL, slot INTEGER NOT NULL, t INTEGER NOT NULL,
  round INTEGER, alarm INTEGER, bitrate INTEGER, dlbitrate INTEGER, actual INTEGER, headroom INTEGER,
  sequence_age INTEGER, PRIMARY KEY(engine, channel, slot, t)) WITHOUT ROWID;
CREATE TABLE IF NOT EXISTS profiles(
  engine INTEGER NOT NULL, channel INTEGER NOT NULL, slot INTEGER NOT NULL, name TEXT NOT NULL,
  PRIMARY KEY(engine, channel, slot)) WITHOUT ROWID;
CREATE TABLE IF NOT EXISTS channels(
  engine INTEGER NOT NULL, channel INTEGER NOT NULL, name TEXT NOT NULL,
  PRIMARY KEY(engine, channel)) WITHOUT ROWID;
CREATE TABLE IF NOT EXISTS availability(
  day TEXT NOT NULL, engine INTEGER NOT NULL, channel INTEGER NOT NULL, rounds INTEGER NOT NULL,
  alarmed INTEGER NOT NULL, PRIMARY KEY(day, engine, channel)) WITHOUT ROWID;
)SQL";

/* A prepared statement, finalized on scope exit. */
class Stmt {
public:
    Stmt(sqlite3 *db, const char *sql) { sqlite3_prepare_v2(db, sql, -1, &s_, nullptr); }
    ~Stmt() { sqlite3_finalize(s_); }
    Stmt(const Stmt &) = delete;
    Stmt &operator=(const Stmt &) = delete;
    explicit operator bool() const { return s_ != nullptr; }
    Stmt &bind(int i, long long v)
    {
        sqlite3_bind_int64(s_, i, v);
        return *this;
    }
    Stmt &bind(int i, const std::string &v)
    {
        sqlite3_bind_text(s_, i, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
        return *this;
    }
    Stmt &bindOptional(int i, const dashboard::Value &v)
    {
        if (v.present)
            sqlite3_bind_int64(s_, i, static_cast<long long>(std::llround(v.number)));
        else
            sqlite3_bind_null(s_, i);
        return *this;
    }
    int step() { return s_ ? sqlite3_step(s_) : SQLITE_ERROR; }
    long long integer(int col) const { return sqlite3_column_int64(s_, col); }
    double real(int col) const { return sqlite3_column_double(s_, col); }
    bool null(int col) const { return sqlite3_column_type(s_, col) == SQLITE_NULL; }
    std::string text(int col) const
    {
        const unsigned char *t = sqlite3_column_text(s_, col);
        return t ? reinterpret_cast<const char *>(t) : "";
    }

private:
    sqlite3_stmt *s_ = nullptr;
};

bool exec(sqlite3 *db, const char *sql, std::string *error = nullptr)
{
    char *msg = nullptr;
    int rc = sqlite3_exec(db, sql, nullptr, nullptr, &msg);
    if (rc != SQLITE_OK && error)
        *error = msg ? msg : sqlite3_errstr(rc);
    sqlite3_free(msg);
    return rc == SQLITE_OK;
}

bool sound(sqlite3 *db)
{
    Stmt check(db, "PRAGMA quick_check");
    return check && check.step() == SQLITE_ROW && check.text(0) == "ok";
}

Db openFile(const std::string &path, int flags)
{
    sqlite3 *raw = nullptr;
    int rc = sqlite3_open_v2(path.c_str(), &raw, flags, nullptr);
    Db db(raw);
    if (rc != SQLITE_OK)
        return nullptr;
    sqlite3_busy_timeout(raw, 2000);
    return db;
}

/* Configures and creates the schema; false when the file is no sound database. */
bool prepare(sqlite3 *db, const Settings &s, std::string *error)
{
    if (!exec(db, "PRAGMA journal_mode=WAL", error) || !sound(db)) {
        if (error && error->empty())
            *error = "integrity check failed";
        return false;
    }
    /* NORMAL in WAL: a killed recorder loses nothing committed; a power cut
     * at most the last batches, never the database. */
    exec(db, "PRAGMA synchronous=NORMAL");
    if (s.max_bytes > 0) {
        char sql[64];
        std::snprintf(sql, sizeof sql, "PRAGMA max_page_count=%lld", std::max(8LL, s.max_bytes / 4096));
        exec(db, "PRAGMA page_size=4096");
        exec(db, sql);
    }
    if (!exec(db, SCHEMA, error))
        return false;
    char version[48];
    std::snprintf(version, sizeof version, "PRAGMA user_version=%d", SCHEMA_VERSION);
    return exec(db, version, error);
}

std::string day(std::time_t t)
{
    struct tm tm{};
    gmtime_r(&t, &tm);
    char buf[16];
    std::strftime(buf, sizeof buf, "%Y-%m-%d", &tm);
    return buf;
}

std::string isoTime(std::time_t t)
{
    struct tm tm{};
    gmtime_r(&t, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
    return buf;
}

/* One CSV field: quoted when it holds a separator, quote or line break;
 * a leading formula character is defused for spreadsheets. */
void csvField(std::string &out, const std::string &v)
{
    std::string s = v;
    if (!s.empty() && std::strchr("=+-@", s[0]))
        s.insert(0, "'");
    if (s.find_first_of(",\"\r\n") == std::string::npos) {
        out += s;
        return;
    }
    out += '"';
    for (char c : s) {
        if (c == '"')
            out += '"';
        out += c;
    }
    out += '"';
}

/* " AND <table>.engine = N AND <table>.channel = M" as far as given (-1: any). */
std::string scope(const char *table, int engine, int channel)
{
    std::string w;
    if (engine >= 0)
        w += std::string(" AND ") + table + ".engine = " + std::to_string(engine);
    if (channel >= 0)
        w += std::string(" AND ") + table + ".channel = " + std::to_string(channel);
    return w;
}

} // namespace

Db openForWriting(const Settings &s, std::string *note)
{
    std::string error;
    Db db = openFile(s.db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
    if (db && prepare(db.get(), s, &error))
        return db;
    db.reset();
    /* Not a sound database: keep it for inspection, start afresh. */
    std::string aside = s.db + ".corrupt-" + std::to_string(static_cast<long long>(std::time(nullptr)));
    if (std::rename(s.db.c_str(), aside.c_str()) != 0) {
        if (note)
            *note = "history database " + s.db + " unusable (" + error + ") and cannot be moved aside: " +
                    std::strerror(errno);
        return nullptr;
    }
    for (const char *suffix : {"-wal", "-shm"})
        std::rename((s.db + suffix).c_str(), (aside + suffix).c_str());
    if (note)
        *note = "history database was unusable (" + error + "), moved aside to " + aside + "; started afresh";
    db = openFile(s.db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
    if (!db || !prepare(db.get(), s, &error)) {
        if (note)
            *note += "; the fresh one failed too: " + error;
        return nullptr;
    }
    return db;
}

Db openForReading(const std::string &path)
{
    if (access(path.c_str(), R_OK) != 0)
        return nullptr;
    return openFile(path, SQLITE_OPEN_READONLY);
}

bool HistoryWriter::open(std::string *note)
{
    db_ = openForWriting(settings_, note);
    if (!db_)
        return false;
    open_.clear();
    Stmt q(db_.get(), "SELECT id, engine, channel, profile, code FROM incidents WHERE end IS NULL");
    while (q.step() == SQLITE_ROW)
        open_[Key{static_cast<int>(q.integer(1)), static_cast<int>(q.integer(2)), q.text(3)}] = {q.integer(0),
                                                                                                 q.integer(4)};
    return true;
}

bool HistoryWriter::failed(int rc)
{
    if (rc == SQLITE_DONE || rc == SQLITE_ROW)
        return false;
    failure_ = rc;
    failureText_ = sqlite3_errmsg(db_.get());
    return true;
}

bool HistoryWriter::alarm(const Key &key, long long code, const std::string &text, std::time_t now,
                          std::map<Key, Open> &open)
{
    auto it = open.find(key);
    if (it != open.end() && it->second.code == code)
        return true;
    if (it != open.end()) {
        Stmt close(db_.get(), "UPDATE incidents SET end = ?1 WHERE id = ?2");
        if (failed(close.bind(1, now).bind(2, it->second.id).step()))
            return false;
        open.erase(it);
    }
    if (code == 0)
        return true;
    Stmt raise(db_.get(),
               "INSERT INTO incidents(engine, channel, profile, code, text, start) VALUES(?1, ?2, ?3, ?4, ?5, ?6)");
    raise.bind(1, std::get<0>(key)).bind(2, std::get<1>(key)).bind(3, std::get<2>(key)).bind(4, code);
    if (failed(raise.bind(5, text).bind(6, now).step()))
        return false;
    open[key] = {sqlite3_last_insert_rowid(db_.get()), code};
    return true;
}

bool HistoryWriter::recordChannel(const dashboard::ChannelStatus &c, std::time_t now)
{
    if (!c.readable)
        return true; /* says nothing about the channel itself */
    std::map<Key, Open> &open = open_;
    long long code = static_cast<long long>(c.get("alarmid").number);
    if (!alarm(Key{c.engine, c.id, ""}, code, c.get("alarmtxt").text, now, open))
        return false;
    /* Profiles by name; those gone from the document are no longer failing. */
    std::map<std::string, const dashboard::ProfileStatus *> byName;
    for (const dashboard::ProfileStatus &p : c.profiles)
        byName.emplace(p.get("name").text, &p);
    for (auto it = open.begin(); it != open.end();) {
        auto next = std::next(it);
        const auto &[engine, channel, profile] = it->first;
        if (engine == c.engine && channel == c.id && !profile.empty() && !byName.count(profile))
            if (!alarm(Key(it->first), 0, "", now, open))
                return false;
        it = next;
    }
    for (const auto &[name, p] : byName)
        if (!alarm(Key{c.engine, c.id, name}, static_cast<long long>(p->get("alarmid").number),
                   p->get("alarmtxt").text, now, open))
            return false;

    /* Figures once per round. */
    const dashboard::Value &round = c.get("roundcount");
    auto last = rounds_.find({c.engine, c.id});
    if (!round.present || (last != rounds_.end() && last->second == static_cast<long long>(round.number)))
        return true;
    /* Names only when they change: most rounds write figures alone. */
    Key channelKey{c.engine, c.id, "\n"};
    if (auto known = names_.find(channelKey); known == names_.end() || known->second != c.get("name").text) {
        Stmt name(db_.get(), "INSERT OR REPLACE INTO channels(engine, channel, name) VALUES(?1, ?2, ?3)");
        if (failed(name.bind(1, c.engine).bind(2, c.id).bind(3, c.get("name").text).step()))
            return false;
        names_[channelKey] = c.get("name").text;
    }
    for (size_t slot = 0; slot < c.profiles.size(); slot++) {
        const dashboard::ProfileStatus &p = c.profiles[slot];
        Key profileKey{c.engine, c.id, std::to_string(slot)};
        if (auto known = names_.find(profileKey); known == names_.end() || known->second != p.get("name").text) {
            Stmt pn(db_.get(), "INSERT OR REPLACE INTO profiles(engine, channel, slot, name) VALUES(?1, ?2, ?3, ?4)");
            if (failed(pn.bind(1, c.engine).bind(2, c.id).bind(3, static_cast<long long>(slot))
                           .bind(4, p.get("name").text)
                           .step()))
                return false;
            names_[profileKey] = p.get("name").text;
        }
        Stmt s(db_.get(), "INSERT OR REPLACE INTO samples(engine, channel, slot, t, round, alarm, bitrate, "
                          "dlbitrate, actual, headroom, sequence_age) VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, "
                          "?10, ?11)");
        s.bind(1, c.engine).bind(2, c.id).bind(3, static_cast<long long>(slot)).bind(4, now);
        s.bindOptional(5, round).bindOptional(6, p.get("alarmid")).bindOptional(7, p.get("bitrate"));
        s.bindOptional(8, p.get("dlbitrate")).bindOptional(9, p.get("actual_bitrate"));
        s.bindOptional(10, p.get("headroom")).bindOptional(11, p.get("sequence_age"));
        if (failed(s.step()))
            return false;
    }
    Stmt a(db_.get(), "INSERT INTO availability(day, engine, channel, rounds, alarmed) VALUES(?1, ?2, ?3, 1, ?4) "
                      "ON CONFLICT(day, engine, channel) DO UPDATE SET rounds = rounds + 1, "
                      "alarmed = alarmed + excluded.alarmed");
    if (failed(a.bind(1, day(now)).bind(2, c.engine).bind(3, c.id).bind(4, code != 0 ? 1 : 0).step()))
        return false;
    rounds_[{c.engine, c.id}] = static_cast<long long>(round.number);
    return true;
}

bool HistoryWriter::record(const std::vector<dashboard::ChannelStatus> &channels, std::time_t now,
                           std::string *error)
{
    if (!db_) {
        *error = "no history database";
        return false;
    }
    /* The in-memory state moves with the transaction: on failure both go back. */
    auto savedOpen = open_;
    auto savedRounds = rounds_;
    auto savedNames = names_;
    failure_ = SQLITE_OK;
    bool ok = exec(db_.get(), "BEGIN IMMEDIATE", error);
    for (const dashboard::ChannelStatus &c : channels)
        if (ok && !recordChannel(c, now)) {
            ok = false;
            *error = failureText_;
        }
    int code = failure_;
    if (ok && !exec(db_.get(), "COMMIT", error)) {
        ok = false;
        code = sqlite3_errcode(db_.get());
    }
    if (!ok) {
        exec(db_.get(), "ROLLBACK");
        open_ = std::move(savedOpen);
        rounds_ = std::move(savedRounds);
        names_ = std::move(savedNames);
    }
    full_ = !ok && ((code & 0xFF) == SQLITE_FULL || (code & 0xFF) == SQLITE_IOERR);
    return ok;
}

bool HistoryWriter::maintain(std::time_t now, std::string *error)
{
    std::time_t keep = now - static_cast<std::time_t>(settings_.retention_days) * 86400;
    Stmt old(db_.get(), "DELETE FROM samples WHERE t < ?1");
    Stmt closed(db_.get(), "DELETE FROM incidents WHERE end IS NOT NULL AND end < ?1");
    Stmt days(db_.get(), "DELETE FROM availability WHERE day < ?1");
    Stmt thin(db_.get(), "DELETE FROM samples WHERE t < ?1 AND (engine, channel, slot, t) NOT IN "
                         "(SELECT engine, channel, slot, MIN(t) FROM samples WHERE t < ?1 "
                         "GROUP BY engine, channel, slot, t / ?2)");
    bool ok = exec(db_.get(), "BEGIN IMMEDIATE", error);
    ok = ok && old.bind(1, keep).step() == SQLITE_DONE;
    ok = ok && closed.bind(1, keep).step() == SQLITE_DONE;
    ok = ok && days.bind(1, day(keep)).step() == SQLITE_DONE;
    ok = ok && thin.bind(1, now - settings_.thin_after_seconds).bind(2, std::max(1, settings_.thin_to_seconds))
                       .step() == SQLITE_DONE;
    if (!ok && error->empty())
        *error = sqlite3_errmsg(db_.get());
    ok = ok && exec(db_.get(), "COMMIT", error);
    if (!ok)
        exec(db_.get(), "ROLLBACK");
    /* Hand the freed pages back to the WAL's checkpoint; the file keeps them for reuse. */
    exec(db_.get(), "PRAGMA wal_checkpoint(TRUNCATE)");
    return ok;
}

std::string historyJson(sqlite3 *db, int engine, int channel, std::time_t since, std::time_t now)
{
    std::string out = "{\"engine\":" + std::to_string(engine) + ",\"channel\":" + std::to_string(channel) +
                      ",\"since\":" + std::to_string(static_cast<long long>(since)) +
                      ",\"until\":" + std::to_string(static_cast<long long>(now));
    long long bucket = std::max<long long>(1, (now - since) / 600);
    out += ",\"step\":" + std::to_string(bucket) + ",\"profiles\":[";
    if (db) {
        Stmt p(db, "SELECT slot, name FROM profiles WHERE engine = ?1 AND channel = ?2 ORDER BY slot");
        p.bind(1, engine).bind(2, channel);
        for (bool first = true; p.step() == SQLITE_ROW; first = false) {
            out += first ? "" : ",";
            out += "{\"slot\":" + std::to_string(p.integer(0)) + ",\"name\":";
            dashboard::appendJsonString(out, p.text(1));
            out += '}';
        }
    }
    /* [t, slot, download, headroom, sequence age, alarm]: averages per step, the worst alarm. */
    out += "],\"samples\":[";
    if (db) {
        Stmt s(db, "SELECT MIN(t), slot, AVG(dlbitrate), AVG(headroom), MAX(sequence_age), MAX(alarm) FROM samples "
                   "WHERE engine = ?1 AND channel = ?2 AND t >= ?3 GROUP BY t / ?4, slot ORDER BY 1, 2");
        s.bind(1, engine).bind(2, channel).bind(3, since).bind(4, bucket);
        for (bool first = true; s.step() == SQLITE_ROW; first = false) {
            out += first ? "[" : ",[";
            out += std::to_string(s.integer(0)) + "," + std::to_string(s.integer(1));
            for (int col = 2; col <= 5; col++)
                out += s.null(col) ? ",null" : "," + std::to_string(std::llround(s.real(col)));
            out += ']';
        }
    }
    out += "],\"incidents\":[";
    if (db) {
        Stmt i(db, "SELECT profile, code, text, start, end FROM incidents WHERE engine = ?1 AND channel = ?2 AND "
                   "(end IS NULL OR end >= ?3) ORDER BY start DESC, id DESC LIMIT 200");
        i.bind(1, engine).bind(2, channel).bind(3, since);
        for (bool first = true; i.step() == SQLITE_ROW; first = false) {
            out += first ? "{\"profile\":" : ",{\"profile\":";
            dashboard::appendJsonString(out, i.text(0));
            out += ",\"code\":" + std::to_string(i.integer(1)) + ",\"text\":";
            dashboard::appendJsonString(out, i.text(2));
            out += ",\"start\":" + std::to_string(i.integer(3)) + ",\"end\":";
            out += i.null(4) ? "null" : std::to_string(i.integer(4));
            out += '}';
        }
    }
    out += "]}\n";
    return out;
}

std::string incidentsCsv(sqlite3 *db, int engine, int channel, std::time_t since, std::time_t now)
{
    std::string out = "engine,channel,channel_name,profile,code,text,start,end,duration_seconds\r\n";
    if (!db)
        return out;
    std::string sql = "SELECT i.engine, i.channel, COALESCE(c.name, ''), i.profile, i.code, i.text, i.start, i.end "
                      "FROM incidents i LEFT JOIN channels c USING(engine, channel) "
                      "WHERE (i.end IS NULL OR i.end >= ?1) AND i.start <= ?2" +
                      scope("i", engine, channel) + " ORDER BY i.start, i.id";
    Stmt q(db, sql.c_str());
    q.bind(1, since).bind(2, now);
    while (q.step() == SQLITE_ROW) {
        std::time_t start = q.integer(6);
        std::time_t end = q.null(7) ? now : q.integer(7);
        out += std::to_string(q.integer(0)) + "," + std::to_string(q.integer(1)) + ",";
        csvField(out, q.text(2));
        out += ',';
        csvField(out, q.text(3));
        out += "," + std::to_string(q.integer(4)) + ",";
        csvField(out, q.text(5));
        out += "," + isoTime(start) + "," + (q.null(7) ? "" : isoTime(end)) + "," +
               std::to_string(static_cast<long long>(end - start)) + "\r\n";
    }
    return out;
}

std::string availabilityCsv(sqlite3 *db, int engine, int channel, std::time_t since, std::time_t now)
{
    std::string out = "day_utc,engine,channel,channel_name,rounds,rounds_in_alarm,availability\r\n";
    if (!db)
        return out;
    std::string sql = "SELECT a.day, a.engine, a.channel, COALESCE(c.name, ''), a.rounds, a.alarmed "
                      "FROM availability a LEFT JOIN channels c USING(engine, channel) "
                      "WHERE a.day >= ?1 AND a.day <= ?2" +
                      scope("a", engine, channel) + " ORDER BY a.day, a.engine, a.channel";
    Stmt q(db, sql.c_str());
    q.bind(1, day(since)).bind(2, day(now));
    while (q.step() == SQLITE_ROW) {
        long long rounds = q.integer(4), alarmed = q.integer(5);
        char share[32];
        std::snprintf(share, sizeof share, "%.5f", rounds ? static_cast<double>(rounds - alarmed) / rounds : 0.0);
        out += q.text(0) + "," + std::to_string(q.integer(1)) + "," + std::to_string(q.integer(2)) + ",";
        csvField(out, q.text(3));
        out += "," + std::to_string(rounds) + "," + std::to_string(alarmed) + "," + share + "\r\n";
    }
    return out;
}

/* The state file keeps one size, rewritten in place: no new blocks are
 * needed to say that the disk is full. */
constexpr size_t STATE_SIZE = 1024;

bool writeState(const std::string &path, const RecorderState &s)
{
    std::string text = "recording=" + std::string(s.recording ? "1" : "0") +
                       "\nupdated=" + std::to_string(static_cast<long long>(s.updated)) + "\nmessage=";
    for (char c : s.message)
        text += c == '\n' || c == '\r' ? ' ' : c;
    text += '\n';
    if (text.size() > STATE_SIZE)
        text.resize(STATE_SIZE - 1), text += '\n';
    text.resize(STATE_SIZE, ' ');
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT, 0644);
    if (fd < 0)
        return false;
    bool ok = pwrite(fd, text.data(), text.size(), 0) == static_cast<ssize_t>(text.size());
    return close(fd) == 0 && ok;
}

} // namespace history
