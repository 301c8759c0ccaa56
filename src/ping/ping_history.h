#pragma once

#include "ping/ping_sample.h"

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace hopwatch
{

// Samples in one chart window.
inline constexpr std::int64_t WINDOW = 100;

// A stored sample as a chart window reads it.
struct HistoryPoint
{
    std::int64_t position = 0;
    std::optional<double> ms; // the round trip; none when the probe got no reply
};

// Every sample of one run of one ping pane, kept in a private temporary SQLite database so
// memory does not grow with the length of the run. Window thread only.
class PingHistory
{
public:
    PingHistory();
    virtual ~PingHistory();
    PingHistory(const PingHistory&) = delete;
    PingHistory& operator=(const PingHistory&) = delete;

    // Stores one sample's sequence, ms, status, time and short_time as the host's next
    // position, committed on its own.
    // Throws when the database cannot take it (a full disk).
    virtual void append(const std::string& host, const PingSample& sample);

    // Length of the shared scrollable range: at least WINDOW, else the longest series.
    std::int64_t total() const;

    // The host's samples at positions max(0, end - WINDOW) < idx <= end, ascending. Reads the
    // round trips from a column of their own: a redraw of many hosts parses no record.
    virtual std::vector<HistoryPoint> window(const std::string& host, std::int64_t end);

    // The sample stored at a position, with the fields `append` keeps; none when none is.
    virtual std::optional<PingSample> record(const std::string& host, std::int64_t position) const;

    // Discards the database; a second call does nothing.
    void close();

private:
    struct Database;
    struct Series
    {
        std::int64_t id = 0;    // the host's number in the store
        std::int64_t count = 0; // samples so far; the position of the newest
    };
    std::unique_ptr<Database> db_;
    std::map<std::string, Series> series_;
};

} // namespace hopwatch
