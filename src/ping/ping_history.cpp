#include "ping/ping_history.h"

#include "common/json.h"

#include <sqlite3.h>

#include <algorithm>
#include <stdexcept>

namespace hopwatch
{

namespace
{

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

[[noreturn]] void fail(sqlite3* db)
{
    throw std::runtime_error(sqlite3_errmsg(db));
}

void check(sqlite3* db, int rc)
{
    if (rc != SQLITE_OK)
        fail(db);
}

void execute(sqlite3* db, const char* sql)
{
    check(db, sqlite3_exec(db, sql, nullptr, nullptr, nullptr));
}

Statement prepare(sqlite3* db, const char* sql)
{
    sqlite3_stmt* stmt = nullptr;
    check(db, sqlite3_prepare_v2(db, sql, -1, &stmt, nullptr));
    return Statement(stmt);
}

// Leaves a cached statement ready for its next use whatever happened in this one.
class StatementUse
{
public:
    explicit StatementUse(sqlite3_stmt* stmt) : stmt_(stmt) {}
    ~StatementUse()
    {
        sqlite3_reset(stmt_);
        sqlite3_clear_bindings(stmt_);
    }
    StatementUse(const StatementUse&) = delete;
    StatementUse& operator=(const StatementUse&) = delete;

private:
    sqlite3_stmt* stmt_;
};

void bind_text(sqlite3* db, sqlite3_stmt* stmt, int index, const std::string& text)
{
    check(db, sqlite3_bind_text(stmt, index, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT));
}

void bind_int(sqlite3* db, sqlite3_stmt* stmt, int index, std::int64_t value)
{
    check(db, sqlite3_bind_int64(stmt, index, value));
}

// Steps a statement that returns no rows.
void run(sqlite3* db, sqlite3_stmt* stmt)
{
    const int rc = sqlite3_step(stmt);
    sqlite3_reset(stmt);
    if (rc != SQLITE_DONE)
        fail(db);
}

// A stored record: the fields a point's details show, in this order.
std::string stored_text(const PingSample& sample)
{
    Json data = Json::object();
    data["sequence"] = sample.sequence;
    data["ms"] = sample.ms ? Json(*sample.ms) : Json();
    data["status"] = sample.status;
    data["time"] = sample.time;
    data["short_time"] = sample.short_time;
    return data.dump();
}

PingSample stored_sample(const Json& data)
{
    PingSample sample;
    sample.sequence = data.value("sequence", 0LL);
    if (const auto ms = data.find("ms"); ms != data.end() && ms->is_number())
        sample.ms = ms->get<double>();
    sample.status = data.value("status", std::string());
    sample.time = data.value("time", std::string());
    sample.short_time = data.value("short_time", std::string());
    return sample;
}

} // namespace

struct PingHistory::Database
{
    Connection connection;
    Statement begin;
    Statement commit;
    Statement rollback;
    Statement insert_point;
    Statement insert_record;
    Statement select;
    Statement select_one;
};

PingHistory::PingHistory() : db_(std::make_unique<Database>())
{
    sqlite3* raw = nullptr;
    // An empty name gives a private on-disk database that SQLite deletes when it is closed.
    const int rc = sqlite3_open_v2("", &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
    db_->connection.reset(raw);
    if (rc != SQLITE_OK)
    {
        if (raw == nullptr)
            throw std::runtime_error(sqlite3_errstr(rc));
        fail(raw);
    }
    execute(raw, "PRAGMA journal_mode=OFF");
    execute(raw, "PRAGMA synchronous=OFF");
    // Window reads map the file instead of copying pages through read calls; the mapping is file
    // cache, not memory of this process, so a long run stays bounded.
    execute(raw, "PRAGMA mmap_size=1073741824");
    // The round trips sit in a narrow table of their own, so a window of 100 is one or two pages;
    // the records beside them are read only for a point's details.
    execute(raw, "CREATE TABLE points(host INTEGER, idx INTEGER, ms REAL, PRIMARY KEY(host,idx)) WITHOUT ROWID");
    execute(raw, "CREATE TABLE records(host INTEGER, idx INTEGER, data TEXT, PRIMARY KEY(host,idx)) WITHOUT ROWID");
    db_->begin = prepare(raw, "BEGIN");
    db_->commit = prepare(raw, "COMMIT");
    db_->rollback = prepare(raw, "ROLLBACK");
    db_->insert_point = prepare(raw, "INSERT INTO points VALUES (?,?,?)");
    db_->insert_record = prepare(raw, "INSERT INTO records VALUES (?,?,?)");
    db_->select = prepare(raw, "SELECT idx,ms FROM points WHERE host=? AND idx>? AND idx<=? ORDER BY idx");
    db_->select_one = prepare(raw, "SELECT data FROM records WHERE host=? AND idx=?");
}

PingHistory::~PingHistory() = default;

void PingHistory::append(const std::string& host, const PingSample& sample)
{
    if (!db_)
        throw std::logic_error("The ping history is closed");
    const auto found = series_.find(host);
    const Series series =
        found == series_.end() ? Series{static_cast<std::int64_t>(series_.size()) + 1, 0} : found->second;
    const std::int64_t next = series.count + 1;

    // The point and its record are committed together, as one sample.
    sqlite3* db = db_->connection.get();
    run(db, db_->begin.get());
    try
    {
        sqlite3_stmt* point = db_->insert_point.get();
        StatementUse point_use(point);
        bind_int(db, point, 1, series.id);
        bind_int(db, point, 2, next);
        if (sample.ms)
            check(db, sqlite3_bind_double(point, 3, *sample.ms));
        run(db, point);

        sqlite3_stmt* stored = db_->insert_record.get();
        StatementUse stored_use(stored);
        bind_int(db, stored, 1, series.id);
        bind_int(db, stored, 2, next);
        bind_text(db, stored, 3, stored_text(sample));
        run(db, stored);
        run(db, db_->commit.get());
    }
    catch (...)
    {
        StatementUse use(db_->rollback.get());
        sqlite3_step(db_->rollback.get());
        throw;
    }
    series_[host] = {series.id, next};
}

std::int64_t PingHistory::total() const
{
    std::int64_t longest = 0;
    for (const auto& [host, series] : series_)
        longest = std::max(longest, series.count);
    return std::max(WINDOW, longest);
}

std::vector<HistoryPoint> PingHistory::window(const std::string& host, std::int64_t end)
{
    if (!db_)
        throw std::logic_error("The ping history is closed");
    const auto found = series_.find(host);
    if (found == series_.end())
        return {};
    sqlite3* db = db_->connection.get();
    sqlite3_stmt* stmt = db_->select.get();
    StatementUse use(stmt);
    bind_int(db, stmt, 1, found->second.id);
    bind_int(db, stmt, 2, std::max<std::int64_t>(0, end - WINDOW));
    bind_int(db, stmt, 3, end);

    std::vector<HistoryPoint> rows;
    rows.reserve(static_cast<std::size_t>(WINDOW));
    int rc;
    while ((rc = sqlite3_step(stmt)) == SQLITE_ROW)
    {
        HistoryPoint& row = rows.emplace_back();
        row.position = sqlite3_column_int64(stmt, 0);
        if (sqlite3_column_type(stmt, 1) != SQLITE_NULL)
            row.ms = sqlite3_column_double(stmt, 1);
    }
    if (rc != SQLITE_DONE)
        fail(db);
    return rows;
}

std::optional<PingSample> PingHistory::record(const std::string& host, std::int64_t position) const
{
    if (!db_)
        throw std::logic_error("The ping history is closed");
    const auto found = series_.find(host);
    if (found == series_.end())
        return std::nullopt;
    sqlite3* db = db_->connection.get();
    sqlite3_stmt* stmt = db_->select_one.get();
    StatementUse use(stmt);
    bind_int(db, stmt, 1, found->second.id);
    bind_int(db, stmt, 2, position);
    const int rc = sqlite3_step(stmt);
    if (rc == SQLITE_DONE)
        return std::nullopt;
    if (rc != SQLITE_ROW)
        fail(db);
    const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0));
    const auto size = static_cast<std::size_t>(sqlite3_column_bytes(stmt, 0));
    return stored_sample(Json::parse(text, text + size));
}

void PingHistory::close()
{
    db_.reset();
}

} // namespace hopwatch
