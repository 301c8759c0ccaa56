#include "ping/ping_history.h"

#include <sqlite3.h>

#include <algorithm>
#include <stdexcept>

namespace hopwatch
{

namespace
{

const char* const STORED_KEYS[] = {"sequence", "ms", "status", "time", "short_time"};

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

} // namespace

struct PingHistory::Database
{
    Connection connection;
    Statement insert;
    Statement select;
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
    // Autocommit: the table, and later each insert, is committed on its own.
    execute(raw, "CREATE TABLE samples(host TEXT, idx INTEGER, data TEXT, PRIMARY KEY(host,idx)) WITHOUT ROWID");
    db_->insert = prepare(raw, "INSERT INTO samples VALUES (?,?,?)");
    db_->select = prepare(raw, "SELECT idx,data FROM samples WHERE host=? AND idx>? AND idx<=? ORDER BY idx");
}

PingHistory::~PingHistory() = default;

void PingHistory::append(const std::string& host, const Json& record)
{
    if (!db_)
        throw std::logic_error("The ping history is closed");
    Json data = Json::object();
    for (const char* key : STORED_KEYS)
    {
        if (auto it = record.find(key); it != record.end())
            data[key] = *it;
    }
    const auto found = counts_.find(host);
    const std::int64_t next = (found == counts_.end() ? 0 : found->second) + 1;

    sqlite3* db = db_->connection.get();
    sqlite3_stmt* stmt = db_->insert.get();
    StatementUse use(stmt);
    bind_text(db, stmt, 1, host);
    bind_int(db, stmt, 2, next);
    bind_text(db, stmt, 3, data.dump());
    if (sqlite3_step(stmt) != SQLITE_DONE)
        fail(db);
    counts_[host] = next;
}

std::int64_t PingHistory::total() const
{
    std::int64_t longest = 0;
    for (const auto& [host, count] : counts_)
        longest = std::max(longest, count);
    return std::max(WINDOW, longest);
}

std::vector<std::pair<std::int64_t, Json>> PingHistory::window(const std::string& host, std::int64_t end)
{
    if (!db_)
        throw std::logic_error("The ping history is closed");
    sqlite3* db = db_->connection.get();
    sqlite3_stmt* stmt = db_->select.get();
    StatementUse use(stmt);
    bind_text(db, stmt, 1, host);
    bind_int(db, stmt, 2, std::max<std::int64_t>(0, end - WINDOW));
    bind_int(db, stmt, 3, end);

    std::vector<std::pair<std::int64_t, Json>> rows;
    int rc;
    while ((rc = sqlite3_step(stmt)) == SQLITE_ROW)
    {
        const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt, 1));
        const auto size = static_cast<std::size_t>(sqlite3_column_bytes(stmt, 1));
        rows.emplace_back(sqlite3_column_int64(stmt, 0), Json::parse(text, text + size));
    }
    if (rc != SQLITE_DONE)
        fail(db);
    return rows;
}

void PingHistory::close()
{
    db_.reset();
}

} // namespace hopwatch
