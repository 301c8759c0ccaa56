#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace hopwatch
{

// Milliseconds since the Unix epoch (UTC): the one time unit of the history.
using HistoryTime = std::int64_t;

inline constexpr HistoryTime HISTORY_MINUTE = 60'000;
inline constexpr HistoryTime HISTORY_HOUR = 60 * HISTORY_MINUTE;
inline constexpr HistoryTime HISTORY_DAY = 24 * HISTORY_HOUR;

// One probe of one host as the history keeps it.
struct HistorySample
{
    std::string host;
    HistoryTime time = 0;
    std::optional<double> ms; // none: no reply; kept to the microsecond
};

// Raw samples, per-minute or per-hour roll-ups.
enum class HistoryLevel
{
    raw,
    minute,
    hour,
};

// "raw", "minute" or "hour".
const char* history_level_name(HistoryLevel level);

// A span of one host's samples: one raw sample, or the samples of one minute or hour. Jitter is the
// mean absolute difference between successive replies, as they were recorded; first and last let
// spans be joined into a longer one with the same figures the raw samples give.
struct HistoryBucket
{
    HistoryTime time = 0; // the sample's time, or the start of the minute or hour
    std::int64_t count = 0;
    std::int64_t lost = 0;
    std::optional<double> min;
    std::optional<double> max;
    double sum = 0; // of the replies' round trips
    double jitter_sum = 0;
    std::int64_t jitter_pairs = 0;
    std::optional<double> first; // the first and last reply in the span
    std::optional<double> last;

    std::optional<double> average() const;
    std::optional<double> jitter() const;
    // Appends a later span (or sample) of the same host.
    void add(const HistoryBucket& later);
};

// A bucket for one raw sample.
HistoryBucket bucket_of(const HistorySample& sample);

// A stretch of time in which the history recorded (a watch ran), or is recording (no end).
struct HistoryRun
{
    std::int64_t id = 0;
    HistoryTime start = 0;
    std::optional<HistoryTime> end;
    std::string note; // why it ended, when it says
};

// An outage of a host: from its first lost probe to the first answered one after it, or still open.
struct HistoryOutage
{
    std::string host;
    HistoryTime start = 0;
    std::optional<HistoryTime> end;
    std::int64_t lost = 0;
};

struct HistoryRetention
{
    HistoryTime raw = 7 * HISTORY_DAY;
    HistoryTime minute = 90 * HISTORY_DAY;
    HistoryTime hour = 800 * HISTORY_DAY;
};

struct HistoryOptions
{
    // The clock retention is measured against; system time when empty.
    std::function<HistoryTime()> clock;
    HistoryRetention retention;
    // The most the database file may grow to; past it history stops as on a full disk.
    std::int64_t max_bytes = 2LL * 1024 * 1024 * 1024;
    // A reader beside the writer (another thread or process): no checks, no schema, no writes; a
    // missing or unreadable database reads as empty.
    bool read_only = false;
};

// What a read gives: per host in the range, its spans at one level, oldest first.
struct HistoryRange
{
    HistoryLevel level = HistoryLevel::raw;
    HistoryTime from = 0;
    HistoryTime to = 0;
    std::map<std::string, std::vector<HistoryBucket>> hosts;
};

// The history's key for one hop of a target's path: "host hop 3". Host names and addresses hold no
// spaces, so no host has this key; reads of every host leave hop keys out.
std::string history_hop_key(const std::string& host, int hop);

// The level a chart of [from, to) reads: raw for short ranges, roll-ups for longer ones, and never
// one whose retention has already dropped the start of the range.
HistoryLevel history_level_for(HistoryTime from, HistoryTime to, HistoryTime now, const HistoryRetention& retention);

// Days of ping samples on disk in SQLite (WAL), with roll-ups per minute and hour kept in the same
// transaction as each sample, and retention per level. A database that cannot be opened or fails its
// check is moved aside and a new one started; a full disk (or max_bytes) stops the writes with a
// message instead of failing the caller. One thread at a time.
class HistoryStore
{
public:
    explicit HistoryStore(std::filesystem::path path, HistoryOptions options = {});
    ~HistoryStore();
    HistoryStore(const HistoryStore&) = delete;
    HistoryStore& operator=(const HistoryStore&) = delete;

    const std::filesystem::path& path() const { return path_; }
    // Where a damaged database is kept.
    std::filesystem::path damaged_path() const;

    // One transaction for the lot. Samples at a time the host already has are dropped. False
    // when the history has stopped (see problem); it retries on the next call after a minute.
    bool append(const std::vector<HistorySample>& samples);

    // A new run from `start`; ends any run left open (a process killed) at its last sample.
    std::int64_t begin_run(HistoryTime start);
    void end_run(std::int64_t id, HistoryTime end, const std::string& note);
    std::vector<HistoryRun> runs(HistoryTime from, HistoryTime to) const;

    void outage_started(const std::string& host, HistoryTime start);
    void outage_ended(const std::string& host, HistoryTime start, HistoryTime end, std::int64_t lost);
    std::vector<HistoryOutage> outages(HistoryTime from, HistoryTime to) const;

    // Spans of every host (or of `hosts`, hop keys too, when not empty) that start in [from, to).
    HistoryRange read(HistoryTime from, HistoryTime to, std::optional<HistoryLevel> level = std::nullopt,
                      const std::vector<std::string>& hosts = {}) const;
    // Every host with samples, in name order (hops not among them).
    std::vector<std::string> hosts() const;
    // Per hop (TTL from 1) of `host`, its spans that start in [from, to), oldest first.
    std::map<int, std::vector<HistoryBucket>> read_hops(HistoryTime from, HistoryTime to, const std::string& host,
                                                        HistoryLevel level) const;

    // Drops what retention no longer keeps and gives the space back; append runs it hourly.
    void prune();

    // Why history is not being kept, or was restarted: empty while all is well.
    const std::string& problem() const { return problem_; }
    // A one-time notice (a damaged database moved aside); empty when there is none.
    std::string take_notice();

    // Bytes of the database and its write-ahead log on disk.
    std::int64_t size_on_disk() const;
    // Writes the log back into the database (a clean point for a copy or a size reading).
    void checkpoint();

private:
    struct Database;

    HistoryTime now() const;
    void open();
    void open_reader();
    void open_fresh_after(const std::string& reason);
    bool write(const std::function<void()>& work);
    std::int64_t host_id(const std::string& host);

    std::filesystem::path path_;
    HistoryOptions options_;
    std::unique_ptr<Database> db_;
    std::map<std::string, std::int64_t> host_ids_;
    std::string problem_;
    std::string notice_;
    std::optional<HistoryTime> retry_after_;
    HistoryTime next_prune_ = 0;
};

} // namespace hopwatch
