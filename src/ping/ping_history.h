#pragma once

#include "common/json.h"

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace hopwatch
{

// Samples in one chart window.
inline constexpr std::int64_t WINDOW = 100;

// Every sample of one run of one ping pane, kept in a private temporary SQLite database so
// memory does not grow with the length of the run. Window thread only.
class PingHistory
{
public:
    PingHistory();
    virtual ~PingHistory();
    PingHistory(const PingHistory&) = delete;
    PingHistory& operator=(const PingHistory&) = delete;

    // Stores one sample (the keys sequence, ms, status, time and short_time that `record` has)
    // as the host's next position, committed on its own.
    // Throws when the database cannot take it (a full disk).
    virtual void append(const std::string& host, const Json& record);

    // Length of the shared scrollable range: at least WINDOW, else the longest series.
    std::int64_t total() const;

    // The host's samples at positions max(0, end - WINDOW) < idx <= end, ascending.
    virtual std::vector<std::pair<std::int64_t, Json>> window(const std::string& host, std::int64_t end);

    // Discards the database; a second call does nothing.
    void close();

private:
    struct Database;
    std::unique_ptr<Database> db_;
    std::map<std::string, std::int64_t> counts_;
};

} // namespace hopwatch
