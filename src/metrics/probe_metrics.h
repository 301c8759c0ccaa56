#pragma once

#include "ping/ping_runner.h"

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

namespace hopwatch
{

// Upper bounds of the round-trip histogram in microseconds: 50 µs doubling to 26.2144 s, as
// the smokeping-style prober has them.
inline constexpr int ROUND_TRIP_BUCKETS = 20;
inline constexpr std::int64_t FIRST_BUCKET_MICROSECONDS = 50;

// What the probes of this process added up to, for `/metrics` in the Prometheus text format
// (version 0.0.4). Counted from the sample stream as the probes come, so the figures do not
// depend on how much of a run the views keep. Counters keep counting across runs, as Prometheus
// expects of them; a new run only starts new outage streaks. Any thread.
class ProbeMetrics
{
public:
    // Who sent the probes of a series: a destination or the default gateway.
    enum class Role
    {
        destination,
        gateway
    };

    ProbeMetrics();

    // A run begins: `operation` is "trace" or "ping".
    void begin_run(std::string_view operation);
    // The run ended: no operation runs.
    void end_run();

    // One probe of `target` (of its hop `hop`, a TTL, when set); `ms` empty when it got no reply.
    void record(Role role, const std::string& target, std::optional<int> hop, std::optional<double> ms);

    // A ping runner's event; everything but samples is left alone.
    void take(const PingEvent& event);

    // The whole exposition, HELP and TYPE lines included.
    std::string text() const;

    // Series kept at most; past it a new run forgets the series the last run did not touch.
    static constexpr std::size_t MAX_SERIES = 2048;

    struct Series
    {
        std::uint64_t sent = 0;
        std::uint64_t received = 0;
        std::uint64_t outages = 0;
        long long lost_in_row = 0;
        std::uint64_t buckets[ROUND_TRIP_BUCKETS] = {};
        std::uint64_t sum_microseconds = 0;
        std::uint64_t run = 0; // the last run that probed it
    };

private:
    // Role, target, hop (0 for the target itself).
    using Key = std::tuple<Role, std::string, int>;

    mutable std::mutex lock_;
    std::map<Key, Series> series_;
    std::string operation_;
    std::uint64_t run_ = 0;
};

// `value` escaped for a label value of the text format: backslash, double quote and line feed.
std::string escape_label_value(std::string_view value);

} // namespace hopwatch
