/*
 * Stores round-trip samples in an SQLite database and folds each new one into a minute row and an
 * hour row in the same transaction, so a long range can be read without visiting single samples.
 * Changes to samples, runs and outages pass through write(), which opens the database when needed,
 * commits or rolls back, and turns an SQLite failure into a pause, or into a fresh database when
 * the old one is damaged. The map host_ids_ mirrors the hosts table and drives read(), hosts() and
 * prune(), so it is reloaded whenever that table may have changed under it. While db_ is null the
 * reading methods return empty results instead of failing.
 */
#include "history/history_store.h"

#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <stdexcept>
#include <system_error>
#include <utility>

namespace hopwatch
{

namespace fs = std::filesystem;

namespace
{

// An SQLite failure with its primary result code, so callers can tell a full disk from damage.
class SqliteError : public std::runtime_error
{
public:
    SqliteError(int code, const std::string& text) : std::runtime_error(text), code_(code) {}
    int code() const { return code_; }

private:
    int code_;
};

// sqlite3_close_v2 accepts a connection that still has unfinalized statements and frees it once
// the last of them is gone, so the order of destruction cannot leave it open.
struct ConnectionCloser
{
    void operator()(sqlite3* db) const { sqlite3_close_v2(db); }
};
using Connection = std::unique_ptr<sqlite3, ConnectionCloser>;

struct StatementFinalizer
{
    void operator()(sqlite3_stmt* stmt) const { sqlite3_finalize(stmt); }
};
using Statement = std::unique_ptr<sqlite3_stmt, StatementFinalizer>;

// Takes the code and text from the connection, so it has to run before another call on that
// connection replaces them. The mask drops the extended part of the code: SQLITE_IOERR_READ, 266,
// becomes 10, SQLITE_IOERR.
[[noreturn]] void fail(sqlite3* db)
{
    throw SqliteError(sqlite3_errcode(db) & 0xff, sqlite3_errmsg(db));
}

// Fits calls that report success as SQLITE_OK. sqlite3_step does not, since its good results are
// SQLITE_ROW and SQLITE_DONE; Use handles those itself.
void check(sqlite3* db, int rc)
{
    if (rc != SQLITE_OK)
        fail(db);
}

void execute(sqlite3* db, const std::string& sql)
{
    check(db, sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr));
}

Statement prepare(sqlite3* db, const std::string& sql)
{
    sqlite3_stmt* stmt = nullptr;
    // On failure SQLite leaves stmt null and check() throws, so there is nothing to finalize; on
    // success the returned Statement owns it.
    check(db, sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr));
    return Statement(stmt);
}

// Binds in order and resets the statement when done, whatever happened.
class Use
{
public:
    // Borrows both pointers, so the statement must outlive this object. Used as a temporary, as in
    // Use(db, stmt).bind(x).run(), it is destroyed at the semicolon, which leaves a shared
    // statement ready for its next use.
    Use(sqlite3* db, sqlite3_stmt* stmt) : db_(db), stmt_(stmt) {}
    ~Use()
    {
        // A statement left in the middle of its rows would hold its read transaction open. The
        // result is ignored because reset only repeats the error that the last step already
        // reported. Bindings survive a reset, so they are cleared separately.
        sqlite3_reset(stmt_);
        sqlite3_clear_bindings(stmt_);
    }
    Use(const Use&) = delete;
    Use& operator=(const Use&) = delete;

    Use& bind(std::int64_t value)
    {
        // SQLite numbers parameters from 1, hence the increment before use. The order of the bind
        // calls must therefore match the order of the placeholders.
        check(db_, sqlite3_bind_int64(stmt_, ++index_, value));
        return *this;
    }
    Use& bind(const std::string& text)
    {
        // SQLITE_TRANSIENT makes SQLite copy the text, so the caller's string may go away before
        // the statement runs. The length is passed explicitly and no terminator is searched for.
        check(db_, sqlite3_bind_text(stmt_, ++index_, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT));
        return *this;
    }
    Use& bind(std::optional<double> value)
    {
        // Advanced before the choice, so that an empty value still takes up its place, as NULL,
        // and later values do not shift.
        ++index_;
        check(db_, value ? sqlite3_bind_double(stmt_, index_, *value) : sqlite3_bind_null(stmt_, index_));
        return *this;
    }
    Use& bind(std::optional<std::int64_t> value)
    {
        ++index_;
        check(db_, value ? sqlite3_bind_int64(stmt_, index_, *value) : sqlite3_bind_null(stmt_, index_));
        return *this;
    }
    // Runs a statement without rows.
    void run()
    {
        if (sqlite3_step(stmt_) != SQLITE_DONE)
            fail(db_);
    }
    // Next row; false at the end.
    bool row()
    {
        // After SQLITE_ROW the column values stay valid until the next step or reset, so callers
        // copy them out before they ask for another row.
        const int rc = sqlite3_step(stmt_);
        if (rc == SQLITE_ROW)
            return true;
        if (rc != SQLITE_DONE)
            fail(db_);
        return false;
    }

private:
    sqlite3* db_;
    sqlite3_stmt* stmt_;
    int index_ = 0;
};

std::optional<double> column_double(sqlite3_stmt* stmt, int column)
{
    // NULL has to be told apart first: sqlite3_column_double returns 0.0 for it, and a lost sample
    // would then look like an instant reply.
    if (sqlite3_column_type(stmt, column) == SQLITE_NULL)
        return std::nullopt;
    return sqlite3_column_double(stmt, column);
}

std::string column_text(sqlite3_stmt* stmt, int column)
{
    // The text is fetched before its length, because the call may convert the value and the byte
    // count must describe the converted text. NULL becomes an empty string.
    const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt, column));
    return text == nullptr ? std::string()
                           : std::string(text, static_cast<std::size_t>(sqlite3_column_bytes(stmt, column)));
}

// Runs on each writable open, which IF NOT EXISTS makes harmless for existing tables. A NULL in
// samples.us is a lost sample, and count in the roll-ups includes the lost ones. The keys (host,
// t) with WITHOUT ROWID keep one host's rows together in time order, which is how they are read
// and pruned. Outages carry the host's name rather than its id, so they do not depend on a row in
// hosts. A NULL end marks a run or outage as still open.
const char* const SCHEMA = R"sql(
CREATE TABLE IF NOT EXISTS hosts(id INTEGER PRIMARY KEY, name TEXT NOT NULL UNIQUE);
CREATE TABLE IF NOT EXISTS samples(host INTEGER NOT NULL, t INTEGER NOT NULL, us INTEGER,
    PRIMARY KEY(host, t)) WITHOUT ROWID;
CREATE TABLE IF NOT EXISTS minutes(host INTEGER NOT NULL, t INTEGER NOT NULL, count INTEGER NOT NULL,
    lost INTEGER NOT NULL, min REAL, max REAL, sum REAL NOT NULL, jsum REAL NOT NULL, jn INTEGER NOT NULL,
    first REAL, last REAL, PRIMARY KEY(host, t)) WITHOUT ROWID;
CREATE TABLE IF NOT EXISTS hours(host INTEGER NOT NULL, t INTEGER NOT NULL, count INTEGER NOT NULL,
    lost INTEGER NOT NULL, min REAL, max REAL, sum REAL NOT NULL, jsum REAL NOT NULL, jn INTEGER NOT NULL,
    first REAL, last REAL, PRIMARY KEY(host, t)) WITHOUT ROWID;
CREATE TABLE IF NOT EXISTS runs(id INTEGER PRIMARY KEY, start INTEGER NOT NULL, last INTEGER, end INTEGER,
    note TEXT NOT NULL DEFAULT '');
CREATE TABLE IF NOT EXISTS outages(host TEXT NOT NULL, start INTEGER NOT NULL, end INTEGER,
    lost INTEGER NOT NULL DEFAULT 0, PRIMARY KEY(host, start)) WITHOUT ROWID;
PRAGMA user_version=2;
)sql";

// One sample into a roll-up table: the figures of the span grow by it in the same statement.
std::string rollup_upsert(const char* table)
{
    // The right-hand sides see the row as it was before the update, so `last` in the jsum term is
    // the previous reply. With replies of 20 and then 26 the row holds count 2, sum 46, jsum 6, jn
    // 1, last 26. A lost sample, with ?4 NULL, raises count and lost only and keeps last at 26, so
    // a following 24 adds 2 to jsum and makes jn 2.
    return std::string("INSERT INTO ") + table +
           "(host,t,count,lost,min,max,sum,jsum,jn,first,last) VALUES(?1,?2,1,?3,?4,?4,coalesce(?4,0),0,0,?4,?4)"
           " ON CONFLICT(host,t) DO UPDATE SET count=count+1, lost=lost+excluded.lost,"
           " min=CASE WHEN excluded.min IS NULL THEN min WHEN min IS NULL OR excluded.min<min THEN excluded.min"
           " ELSE min END,"
           " max=CASE WHEN excluded.max IS NULL THEN max WHEN max IS NULL OR excluded.max>max THEN excluded.max"
           " ELSE max END,"
           " sum=sum+excluded.sum,"
           " jsum=jsum+CASE WHEN excluded.last IS NOT NULL AND last IS NOT NULL THEN abs(excluded.last-last) ELSE 0 END,"
           " jn=jn+CASE WHEN excluded.last IS NOT NULL AND last IS NOT NULL THEN 1 ELSE 0 END,"
           " first=coalesce(first,excluded.first), last=coalesce(excluded.last,last)";
}

std::string rollup_select(const char* table)
{
    // read() picks these columns by position, so a change in their order has to be made there too.
    // The time range includes its start and excludes its end.
    return std::string("SELECT t,count,lost,min,max,sum,jsum,jn,first,last FROM ") + table +
           " WHERE host=? AND t>=? AND t<? ORDER BY t";
}

// Rounds down to a multiple of span, also before the epoch, where % gives a negative rest. With
// span 60000, 125000 becomes 120000, and -1 becomes -60000 rather than 0.
HistoryTime floor_to(HistoryTime time, HistoryTime span)
{
    const HistoryTime rest = time % span;
    return rest < 0 ? time - rest - span : time - rest;
}

// A file that is absent counts as zero, which is normal for the write-ahead log when there is
// none.
std::int64_t file_size_or_zero(const fs::path& path)
{
    std::error_code error;
    const auto size = fs::file_size(path, error);
    return error ? 0 : static_cast<std::int64_t>(size);
}

fs::path with_suffix(const fs::path& path, const char* suffix)
{
    fs::path result = path;
    // += appends to the file name without a separator, whereas / would start a new path component.
    // "h.db" with "-wal" gives "h.db-wal", the name SQLite itself uses.
    result += suffix;
    return result;
}

// These two codes alone lead to the file being moved aside. A full disk, a lock or a read error
// says nothing against the content, so the database stays where it is.
bool damage(int code)
{
    return code == SQLITE_CORRUPT || code == SQLITE_NOTADB;
}

} // namespace

const char* history_level_name(HistoryLevel level)
{
    switch (level)
    {
    case HistoryLevel::raw:
        return "raw";
    case HistoryLevel::minute:
        return "minute";
    case HistoryLevel::hour:
        return "hour";
    }
    // Reached only for a value outside the enumerators.
    return "raw";
}

std::optional<double> HistoryBucket::average() const
{
    // Lost samples add nothing to sum, so they must not be in the divisor either: 10 samples with
    // 3 lost divide by 7. With no reply at all there is no average, rather than zero.
    const std::int64_t replies = count - lost;
    if (replies <= 0)
        return std::nullopt;
    return sum / static_cast<double>(replies);
}

std::optional<double> HistoryBucket::jitter() const
{
    // A pair is two successive replies, so one reply alone has no jitter. Replies of 20, 26 and 24
    // give (6 + 2) / 2 = 4.
    if (jitter_pairs <= 0)
        return std::nullopt;
    return jitter_sum / static_cast<double>(jitter_pairs);
}

// Merges a bucket that follows this one in time; in another order first, last and the pair across
// the seam would be wrong.
void HistoryBucket::add(const HistoryBucket& later)
{
    // Must come before count grows, since a count of zero is what marks this bucket as still
    // empty.
    if (count == 0)
        time = later.time;
    count += later.count;
    lost += later.lost;
    if (later.min && (!min || *later.min < *min))
        min = later.min;
    if (later.max && (!max || *later.max > *max))
        max = later.max;
    sum += later.sum;
    jitter_sum += later.jitter_sum;
    jitter_pairs += later.jitter_pairs;
    // Neither bucket holds the difference between this one's last reply and the next one's first,
    // so it is added here: 20 followed by 26 adds 6 and one pair. This needs the old `last`, which
    // is replaced further down.
    if (last && later.first)
    {
        jitter_sum += std::fabs(*later.first - *last);
        ++jitter_pairs;
    }
    if (!first)
        first = later.first;
    // A later bucket in which everything was lost leaves `last` alone, so the next reply is
    // compared across the gap, just as the SQL roll-up does.
    if (later.last)
        last = later.last;
}

// Turns one sample into a bucket of its own. A lost one has no min, max, first or last and adds 0
// to sum, so it can be merged with add() without bending the figures.
HistoryBucket bucket_of(const HistorySample& sample)
{
    HistoryBucket bucket;
    bucket.time = sample.time;
    bucket.count = 1;
    bucket.lost = sample.ms ? 0 : 1;
    bucket.min = bucket.max = bucket.first = bucket.last = sample.ms;
    bucket.sum = sample.ms.value_or(0);
    return bucket;
}

// Picks the finest level that is both small enough to read and still kept back to `from`. A range
// of 24 hours gives 1440 minute points if the minutes reach back that far, and hours otherwise. A
// single hour older than the raw retention falls to minutes for the same reason. Hours are the
// last resort and their retention is not checked.
HistoryLevel history_level_for(HistoryTime from, HistoryTime to, HistoryTime now, const HistoryRetention& retention)
{
    const HistoryTime span = to - from;
    // Up to about 2000 points per host: a chart's width, and a read of 64 hosts well under 50 ms.
    if (span <= HISTORY_HOUR && from >= now - retention.raw)
        return HistoryLevel::raw;
    if (span <= 36 * HISTORY_HOUR && from >= now - retention.minute)
        return HistoryLevel::minute;
    return HistoryLevel::hour;
}

// The connection is declared first and so destroyed last, after its statements are finalized. A
// reader fills in just the connection and the three selects; the other statements stay null.
struct HistoryStore::Database
{
    Connection connection;
    Statement begin;
    Statement commit;
    Statement rollback;
    Statement insert_host;
    Statement insert_sample;
    Statement upsert_minute;
    Statement upsert_hour;
    Statement touch_runs;
    Statement select_raw;
    Statement select_minute;
    Statement select_hour;

    sqlite3* get() const { return connection.get(); }
};

HistoryStore::HistoryStore(fs::path path, HistoryOptions options) : path_(std::move(path)), options_(std::move(options))
{
    // For a writer, an SQLite failure other than damage leaves the constructor as an exception. A
    // reader keeps the text in problem_ or simply stays without a database.
    open();
}

// Defined here because Database is a complete type only from this point on.
HistoryStore::~HistoryStore() = default;

fs::path HistoryStore::damaged_path() const
{
    return with_suffix(path_, ".damaged");
}

// Milliseconds since the Unix epoch, unless the options supply a clock. Retention, the retry pause
// and the pruning schedule all go by it.
HistoryTime HistoryStore::now() const
{
    if (options_.clock)
        return options_.clock();
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// Opens without creating or changing the database. If the file is missing or cannot be opened, db_
// stays null and the reads come back empty; a later SQLite failure is also put into problem_. The
// host names are loaded once, here.
void HistoryStore::open_reader()
{
    std::error_code missing;
    if (!fs::exists(path_, missing))
        return;
    try
    {
        auto db = std::make_unique<Database>();
        sqlite3* raw = nullptr;
        const std::string name = path_.string();
        const int rc = sqlite3_open_v2(name.c_str(), &raw, SQLITE_OPEN_READONLY, nullptr);
        // Owned before rc is looked at, because SQLite usually hands out a handle even when
        // opening fails, and that one has to be closed as well.
        db->connection.reset(raw);
        if (rc != SQLITE_OK)
            return;
        // Waits up to 2000 ms for a lock held by another connection before reporting it as busy.
        sqlite3_busy_timeout(raw, 2000);
        db->select_raw = prepare(raw, "SELECT t,us FROM samples WHERE host=? AND t>=? AND t<? ORDER BY t");
        db->select_minute = prepare(raw, rollup_select("minutes"));
        db->select_hour = prepare(raw, rollup_select("hours"));
        const Statement names = prepare(raw, "SELECT id,name FROM hosts");
        Use use(raw, names.get());
        while (use.row())
            host_ids_[column_text(names.get(), 1)] = sqlite3_column_int64(names.get(), 0);
        // Handed over as the last step, so db_ never holds a half-prepared database.
        db_ = std::move(db);
    }
    catch (const SqliteError& error)
    {
        problem_ = std::string("History cannot be read: ") + error.what();
        host_ids_.clear();
        db_.reset();
    }
}

// Drops whatever was open and starts again; write() relies on this after a failure. The steps for
// a writer are ordered: the vacuum mode before any table, the check before the content is used,
// the schema before the statements that name its tables.
void HistoryStore::open()
{
    db_.reset();
    host_ids_.clear();
    if (options_.read_only)
    {
        open_reader();
        return;
    }
    // A failure here is not reported on its own, as opening the file then fails and gives the
    // reason.
    std::error_code ignored;
    fs::create_directories(path_.parent_path(), ignored);
    try
    {
        auto db = std::make_unique<Database>();
        sqlite3* raw = nullptr;
        const std::string name = path_.string();
        const int rc = sqlite3_open_v2(name.c_str(), &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
        db->connection.reset(raw);
        if (rc != SQLITE_OK)
        {
            // SQLite returns no handle when it could not allocate one, so there is no connection
            // to ask for a message.
            if (raw == nullptr)
                throw SqliteError(rc, sqlite3_errstr(rc));
            fail(raw);
        }
        sqlite3_busy_timeout(raw, 2000);
        // Which hosts were watched, and when, is the user's own business.
        fs::permissions(path_, fs::perms::owner_read | fs::perms::owner_write, ignored);
        // Before the first table: freed pages can be given back after a prune.
        execute(raw, "PRAGMA auto_vacuum=INCREMENTAL");
        {
            // A sound database answers with the single row "ok"; otherwise the first row describes
            // a problem. The enclosing braces finish this statement before the journal mode is
            // switched, which SQLite refuses while another statement is active.
            const Statement check_stmt = prepare(raw, "PRAGMA quick_check");
            Use use(raw, check_stmt.get());
            if (!use.row() || column_text(check_stmt.get(), 0) != "ok")
                throw SqliteError(SQLITE_CORRUPT, "the database failed its check");
        }
        // WAL with NORMAL sync: a killed process loses nothing committed; only a power cut can lose
        // the last commits, never the database.
        execute(raw, "PRAGMA journal_mode=WAL");
        execute(raw, "PRAGMA synchronous=NORMAL");
        // Lets SQLite cut an overgrown log back to 8 MiB (8 * 1024 * 1024) instead of keeping its
        // largest size.
        execute(raw, "PRAGMA journal_size_limit=8388608");
        // The cap is counted in pages, at 4096 bytes each: 67108864 bytes become 16384 pages. The
        // floor of 16 keeps a tiny or zero setting from blocking everything. Growth beyond the cap
        // fails with SQLITE_FULL, which write() explains to the user.
        execute(raw, "PRAGMA max_page_count=" +
                         std::to_string(std::max<std::int64_t>(16, options_.max_bytes / 4096)));
        execute(raw, SCHEMA);
        // IMMEDIATE takes the write lock at the start, so waiting for another writer happens here
        // and not halfway through the work.
        db->begin = prepare(raw, "BEGIN IMMEDIATE");
        db->commit = prepare(raw, "COMMIT");
        db->rollback = prepare(raw, "ROLLBACK");
        db->insert_host = prepare(raw, "INSERT INTO hosts(name) VALUES(?)");
        // A second sample for the same host and time is dropped without an error; append() notices
        // this from the change count.
        db->insert_sample = prepare(raw, "INSERT OR IGNORE INTO samples(host,t,us) VALUES(?,?,?)");
        db->upsert_minute = prepare(raw, rollup_upsert("minutes"));
        db->upsert_hour = prepare(raw, rollup_upsert("hours"));
        // max() keeps `last` from moving backwards when an older batch arrives late. Closed runs
        // are not touched.
        db->touch_runs = prepare(raw, "UPDATE runs SET last=max(coalesce(last,0),?) WHERE end IS NULL");
        db->select_raw = prepare(raw, "SELECT t,us FROM samples WHERE host=? AND t>=? AND t<? ORDER BY t");
        db->select_minute = prepare(raw, rollup_select("minutes"));
        db->select_hour = prepare(raw, rollup_select("hours"));
        const Statement names = prepare(raw, "SELECT id,name FROM hosts");
        Use use(raw, names.get());
        while (use.row())
            host_ids_[column_text(names.get(), 1)] = sqlite3_column_int64(names.get(), 0);
        db_ = std::move(db);
    }
    catch (const SqliteError& error)
    {
        // The caller has to deal with a full disk or a lock; damage is handled by starting over.
        if (!damage(error.code()))
            throw;
        open_fresh_after(error.what());
    }
}

// Moves the database aside and opens a new one under the old name. The copy's name is fixed, so it
// takes the place of an earlier one. If a move fails, the exception is not an SqliteError and
// passes through the handlers in open() and write() to the caller.
void HistoryStore::open_fresh_after(const std::string& reason)
{
    // Closed first, so that the files are no longer in use when they are renamed.
    db_.reset();
    std::error_code error;
    // The log and shared-memory files go with it, so the kept copy opens as it was.
    for (const char* suffix : {"", "-wal", "-shm"})
    {
        // The empty suffix stands for the database itself. A log that does not exist is skipped
        // and sets no error.
        const fs::path from = with_suffix(path_, suffix);
        if (fs::exists(from, error))
            fs::rename(from, with_suffix(damaged_path(), suffix), error);
        if (error)
            throw std::runtime_error("The damaged history database " + path_.string() +
                                     " cannot be moved aside: " + error.message());
    }
    notice_ = "The history database was damaged (" + reason + "); it was kept as " + damaged_path().string() +
              " and a new one started.";
    // The old name is free now, so this call creates an empty database with its schema.
    open();
}

// Hands the text over once; the next call returns an empty string until another database is
// replaced.
std::string HistoryStore::take_notice()
{
    return std::exchange(notice_, std::string());
}

// Runs `work` as one transaction and returns true once it is committed. False means that nothing
// of it was stored and it is not repeated later. Other exceptions than SqliteError roll back as
// well, but reach the caller. `work` must fetch db_->get() itself, since the database may be
// opened here first, and must not call write() again, because SQLite does not nest BEGIN.
bool HistoryStore::write(const std::function<void()>& work)
{
    if (options_.read_only)
        throw std::logic_error("The history was opened for reading");
    // During the pause after a failure the disk is left alone, so a full disk is not hit again
    // with each sample.
    if (retry_after_ && now() < *retry_after_)
        return false;
    try
    {
        if (!db_)
            open();
        sqlite3* db = db_->get();
        // Outside the inner try: if BEGIN fails there is no transaction to roll back.
        Use(db, db_->begin.get()).run();
        try
        {
            work();
            Use(db, db_->commit.get()).run();
        }
        catch (...)
        {
            // The result is ignored on purpose. On errors such as a full disk SQLite may have
            // rolled back already, and a complaint about that would hide the original error, which
            // is rethrown below.
            sqlite3_step(db_->rollback.get());
            sqlite3_reset(db_->rollback.get());
            throw;
        }
        retry_after_.reset();
        problem_.clear();
        return true;
    }
    catch (const SqliteError& error)
    {
        host_ids_.clear(); // a rolled-back insert may have named a host
        // The fresh database is usable at once, so no pause is set, but the work that met the
        // damage is lost.
        if (damage(error.code()))
        {
            open_fresh_after(error.what());
            return false;
        }
        retry_after_ = now() + HISTORY_MINUTE;
        if (error.code() == SQLITE_FULL)
            problem_ = "History stopped: the disk is full or the history reached its size limit (" + path_.string() +
                       "). Free some space; reports and settings are not affected.";
        else
            problem_ = "History stopped: " + std::string(error.what()) + " (" + path_.string() + ").";
        db_.reset(); // reopened on the next try, which also reloads the host names
        return false;
    }
}

// Meant for use inside write(), as a new name is inserted in the current transaction. If that is
// rolled back, write() clears the map, so an id that was never stored is not used again.
std::int64_t HistoryStore::host_id(const std::string& host)
{
    if (const auto found = host_ids_.find(host); found != host_ids_.end())
        return found->second;
    sqlite3* db = db_->get();
    Use(db, db_->insert_host.get()).bind(host).run();
    const std::int64_t id = sqlite3_last_insert_rowid(db);
    host_ids_[host] = id;
    return id;
}

// Stores a batch in one transaction: all of it or nothing. Samples of one host should come in time
// order, because the roll-ups take jitter from the reply stored before. An empty batch succeeds
// without opening anything.
bool HistoryStore::append(const std::vector<HistorySample>& samples)
{
    if (samples.empty())
        return true;
    const bool written = write([&] {
        sqlite3* db = db_->get();
        HistoryTime latest = 0;
        for (const HistorySample& given : samples)
        {
            // Round trips in whole microseconds: 2 to 3 bytes a sample where a real number takes 8.
            const std::optional<std::int64_t> us =
                given.ms ? std::optional<std::int64_t>(std::llround(*given.ms * 1000.0)) : std::nullopt;
            // The roll-ups get the rounded value, so they agree with what the raw rows give back:
            // 12.3456 ms is stored as 12346 us and counted as 12.346 ms.
            const HistorySample sample{given.host, given.time,
                                       us ? std::optional<double>(static_cast<double>(*us) / 1000.0) : std::nullopt};
            const std::int64_t id = host_id(sample.host);
            Use(db, db_->insert_sample.get()).bind(id).bind(sample.time).bind(us).run();
            // No change means the sample was there already. Skipping it keeps it from being
            // counted twice in the roll-ups.
            if (sqlite3_changes(db) == 0)
                continue;
            const std::int64_t lost = sample.ms ? 0 : 1;
            Use(db, db_->upsert_minute.get())
                .bind(id)
                .bind(floor_to(sample.time, HISTORY_MINUTE))
                .bind(lost)
                .bind(sample.ms)
                .run();
            Use(db, db_->upsert_hour.get()).bind(id).bind(floor_to(sample.time, HISTORY_HOUR)).bind(lost).bind(sample.ms).run();
            latest = std::max(latest, sample.time);
        }
        // Stays 0 when the batch held nothing but duplicates, and the open run is then left as it
        // was.
        if (latest > 0)
            Use(db, db_->touch_runs.get()).bind(latest).run();
    });
    // Comes after the commit because prune() starts a transaction of its own. Its outcome does not
    // alter the result, as the samples are already stored.
    if (written && now() >= next_prune_)
        prune();
    return written;
}

// Closes what an earlier run left open, then adds the new one and returns its id, or 0 when
// nothing could be written. With an open run of start 1000 and last 5000, that run and its open
// outages both end at 5000. The outages go first, since their end is taken from the runs that the
// next statement closes.
std::int64_t HistoryStore::begin_run(HistoryTime start)
{
    std::int64_t id = 0;
    write([&] {
        sqlite3* db = db_->get();
        // A run that never ended (killed, power cut) ends at its last sample.
        execute(db, "UPDATE outages SET end=(SELECT max(coalesce(last,start)) FROM runs WHERE end IS NULL)"
                    " WHERE end IS NULL");
        execute(db, "UPDATE runs SET end=coalesce(last,start), note='ended without a stop' WHERE end IS NULL");
        const Statement insert = prepare(db, "INSERT INTO runs(start) VALUES(?)");
        Use(db, insert.get()).bind(start).run();
        id = sqlite3_last_insert_rowid(db);
    });
    return id;
}

// Closes the open outages of all hosts along with the run. An id without a row changes no run, but
// the outages are closed all the same.
void HistoryStore::end_run(std::int64_t id, HistoryTime end, const std::string& note)
{
    write([&] {
        sqlite3* db = db_->get();
        const Statement update = prepare(db, "UPDATE runs SET end=?, note=? WHERE id=?");
        Use(db, update.get()).bind(end).bind(note).bind(id).run();
        // The watch no longer sees those hosts: what was open ends with it.
        const Statement close = prepare(db, "UPDATE outages SET end=? WHERE end IS NULL");
        Use(db, close.get()).bind(end).run();
    });
}

// Returns the runs that overlap the range, oldest first. A run still open counts as ending at the
// largest 64-bit value. For 1000 to 2000, a run that ended at 1000 is included and one that starts
// at 2000 is not.
std::vector<HistoryRun> HistoryStore::runs(HistoryTime from, HistoryTime to) const
{
    std::vector<HistoryRun> result;
    if (!db_)
        return result;
    sqlite3* db = db_->get();
    const Statement select = prepare(
        db, "SELECT id,start,end,note FROM runs WHERE start<? AND coalesce(end,9223372036854775807)>=? ORDER BY start");
    Use use(db, select.get());
    // `to` is bound first because the query compares the start column before the end column.
    use.bind(to).bind(from);
    while (use.row())
    {
        HistoryRun& run = result.emplace_back();
        run.id = sqlite3_column_int64(select.get(), 0);
        run.start = sqlite3_column_int64(select.get(), 1);
        if (sqlite3_column_type(select.get(), 2) != SQLITE_NULL)
            run.end = sqlite3_column_int64(select.get(), 2);
        run.note = column_text(select.get(), 3);
    }
    return result;
}

// Reporting the same host and start again changes nothing, so an outage that has already ended is
// not reopened.
void HistoryStore::outage_started(const std::string& host, HistoryTime start)
{
    write([&] {
        sqlite3* db = db_->get();
        const Statement insert = prepare(db, "INSERT OR IGNORE INTO outages(host,start) VALUES(?,?)");
        Use(db, insert.get()).bind(host).bind(start).run();
    });
}

// Inserts the whole outage if its start was never stored, for example because that write failed;
// otherwise it fills in the end and the loss count.
void HistoryStore::outage_ended(const std::string& host, HistoryTime start, HistoryTime end, std::int64_t lost)
{
    write([&] {
        sqlite3* db = db_->get();
        const Statement upsert =
            prepare(db, "INSERT INTO outages(host,start,end,lost) VALUES(?,?,?,?)"
                        " ON CONFLICT(host,start) DO UPDATE SET end=excluded.end, lost=excluded.lost");
        Use(db, upsert.get()).bind(host).bind(start).bind(end).bind(lost).run();
    });
}

// Uses the same overlap rule as runs(): an outage without an end reaches into each later range.
std::vector<HistoryOutage> HistoryStore::outages(HistoryTime from, HistoryTime to) const
{
    std::vector<HistoryOutage> result;
    if (!db_)
        return result;
    sqlite3* db = db_->get();
    const Statement select =
        prepare(db, "SELECT host,start,end,lost FROM outages WHERE start<? AND coalesce(end,9223372036854775807)>=?"
                    " ORDER BY start,host");
    Use use(db, select.get());
    use.bind(to).bind(from);
    while (use.row())
    {
        HistoryOutage& outage = result.emplace_back();
        outage.host = column_text(select.get(), 0);
        outage.start = sqlite3_column_int64(select.get(), 1);
        if (sqlite3_column_type(select.get(), 2) != SQLITE_NULL)
            outage.end = sqlite3_column_int64(select.get(), 2);
        outage.lost = sqlite3_column_int64(select.get(), 3);
    }
    return result;
}

// Gives a hop its own name in the hosts table, such as "example.org hop 3". The spaces matter:
// is_hop_key() tells hops from hosts by them, so a watched host's name must not contain one.
std::string history_hop_key(const std::string& host, int hop)
{
    return host + " hop " + std::to_string(hop);
}

namespace
{

bool is_hop_key(const std::string& key)
{
    return key.find(' ') != std::string::npos;
}

} // namespace

// Answered from host_ids_ without a query, so the list is empty while the database is closed after
// a failure.
std::vector<std::string> HistoryStore::hosts() const
{
    std::vector<std::string> names;
    for (const auto& [name, id] : host_ids_)
        if (!is_hop_key(name))
            names.push_back(name);
    return names;
}

std::map<int, std::vector<HistoryBucket>> HistoryStore::read_hops(HistoryTime from, HistoryTime to,
                                                                  const std::string& host, HistoryLevel level) const
{
    // Builds the key for hop 0 and cuts off the number; " hop " has 5 characters, so "a.example"
    // leaves the 14 characters "a.example hop ".
    const std::string prefix = history_hop_key(host, 0).substr(0, host.size() + 5);
    std::vector<std::string> keys;
    // Something must follow the prefix and consist of digits alone, which is what std::stoi needs
    // below.
    for (const auto& [name, id] : host_ids_)
        if (name.size() > prefix.size() && name.compare(0, prefix.size(), prefix) == 0 &&
            name.find_first_not_of("0123456789", prefix.size()) == std::string::npos)
            keys.push_back(name);
    std::map<int, std::vector<HistoryBucket>> hops;
    // Needed because read() takes an empty list to mean all plain hosts, which would end up here
    // as hops.
    if (keys.empty())
        return hops;
    for (auto& [key, buckets] : read(from, to, level, keys).hosts)
        hops.emplace(std::stoi(key.substr(prefix.size())), std::move(buckets));
    return hops;
}

// Reads one level for the chosen hosts, with a bucket per stored row. Without a given level, the
// range and its age decide. An empty `hosts` selects the plain hosts without hops; a hop is
// returned only when its key is listed. Hosts without rows in the range are left out of the
// result.
HistoryRange HistoryStore::read(HistoryTime from, HistoryTime to, std::optional<HistoryLevel> level,
                                const std::vector<std::string>& hosts) const
{
    HistoryRange range;
    range.level = level.value_or(history_level_for(from, to, now(), options_.retention));
    range.from = from;
    range.to = to;
    if (!db_)
        return range;
    sqlite3* db = db_->get();
    sqlite3_stmt* stmt = range.level == HistoryLevel::raw      ? db_->select_raw.get()
                         : range.level == HistoryLevel::minute ? db_->select_minute.get()
                                                               : db_->select_hour.get();
    // Roll-up rows carry the start of their span, so `from` is rounded down to catch the one it
    // falls into: with a span of 60000, a `from` of 125000 has to find the row at 120000.
    // range.from keeps the value asked for.
    const HistoryTime start = range.level == HistoryLevel::raw      ? from
                              : range.level == HistoryLevel::minute ? floor_to(from, HISTORY_MINUTE)
                                                                    : floor_to(from, HISTORY_HOUR);
    for (const auto& [name, id] : host_ids_)
    {
        if (hosts.empty() ? is_hop_key(name) : std::find(hosts.begin(), hosts.end(), name) == hosts.end())
            continue;
        std::vector<HistoryBucket> buckets;
        // One per host: its destructor resets the shared statement before the next host is bound.
        Use use(db, stmt);
        use.bind(id).bind(start).bind(to);
        while (use.row())
        {
            if (range.level == HistoryLevel::raw)
            {
                const std::optional<double> us = column_double(stmt, 1);
                // A raw bucket holds one sample and so no jitter; that appears when buckets are
                // joined with HistoryBucket::add().
                buckets.push_back(bucket_of(
                    {name, sqlite3_column_int64(stmt, 0), us ? std::optional<double>(*us / 1000.0) : std::nullopt}));
                continue;
            }
            // The column numbers follow the list in rollup_select().
            HistoryBucket& bucket = buckets.emplace_back();
            bucket.time = sqlite3_column_int64(stmt, 0);
            bucket.count = sqlite3_column_int64(stmt, 1);
            bucket.lost = sqlite3_column_int64(stmt, 2);
            bucket.min = column_double(stmt, 3);
            bucket.max = column_double(stmt, 4);
            bucket.sum = sqlite3_column_double(stmt, 5);
            bucket.jitter_sum = sqlite3_column_double(stmt, 6);
            bucket.jitter_pairs = sqlite3_column_int64(stmt, 7);
            bucket.first = column_double(stmt, 8);
            bucket.last = column_double(stmt, 9);
        }
        if (!buckets.empty())
            range.hosts.emplace(name, std::move(buckets));
    }
    return range;
}

// Deletes what is older than the retention of its level, then gives the freed space back to the
// file system. It starts its own transaction through write(), so it cannot be called from inside
// one.
void HistoryStore::prune()
{
    const HistoryTime at = now();
    // Set before the work, so a prune that fails waits for its next turn instead of being tried
    // after each batch.
    next_prune_ = at + HISTORY_HOUR;
    const bool pruned = write([&] {
        sqlite3* db = db_->get();
        const Statement raw = prepare(db, "DELETE FROM samples WHERE host=? AND t<?");
        const Statement minute = prepare(db, "DELETE FROM minutes WHERE host=? AND t<?");
        const Statement hour = prepare(db, "DELETE FROM hours WHERE host=? AND t<?");
        // Deleting host by host lets SQLite use the (host, t) key and go straight to the old rows,
        // where a condition on t alone would scan the whole table.
        for (const auto& [name, id] : host_ids_)
        {
            Use(db, raw.get()).bind(id).bind(at - options_.retention.raw).run();
            Use(db, minute.get()).bind(id).bind(at - options_.retention.minute).run();
            Use(db, hour.get()).bind(id).bind(at - options_.retention.hour).run();
        }
        // Runs and outages are kept as long as the hour rows. Open ones stay, however old their
        // start is.
        const Statement runs = prepare(db, "DELETE FROM runs WHERE end IS NOT NULL AND end<?");
        Use(db, runs.get()).bind(at - options_.retention.hour).run();
        const Statement outages = prepare(db, "DELETE FROM outages WHERE end IS NOT NULL AND end<?");
        Use(db, outages.get()).bind(at - options_.retention.hour).run();
        // Has to follow the deletions above, since they decide which hosts have no rows left at
        // any level.
        execute(db, "DELETE FROM hosts WHERE id NOT IN (SELECT host FROM hours) AND id NOT IN"
                    " (SELECT host FROM minutes) AND id NOT IN (SELECT host FROM samples)");
    });
    if (!pruned)
        return;
    // Some ids may be gone now. A stale entry would let append() store samples under an id that no
    // name belongs to.
    host_ids_.clear();
    sqlite3* db = db_->get();
    const Statement names = prepare(db, "SELECT id,name FROM hosts");
    Use use(db, names.get());
    while (use.row())
        host_ids_[column_text(names.get(), 1)] = sqlite3_column_int64(names.get(), 0);
    try
    {
        // Moves free pages out of the database, and the checkpoint then carries the change from
        // the log into the file, which is when the file actually shrinks.
        execute(db, "PRAGMA incremental_vacuum");
        checkpoint();
    }
    catch (const SqliteError&)
    {
        // The space comes back on a later prune; nothing is lost.
    }
}

// Copies the log into the database and cuts it to zero length. A reader that is still busy can
// make this fail with an SqliteError once the timeout has passed. Without an open database it does
// nothing.
void HistoryStore::checkpoint()
{
    if (db_)
        check(db_->get(), sqlite3_wal_checkpoint_v2(db_->get(), nullptr, SQLITE_CHECKPOINT_TRUNCATE, nullptr, nullptr));
}

// Includes the log, because committed data may sit there until a checkpoint. The shared-memory
// file is not counted.
std::int64_t HistoryStore::size_on_disk() const
{
    return file_size_or_zero(path_) + file_size_or_zero(with_suffix(path_, "-wal"));
}

} // namespace hopwatch
