/*
 * Tallies ping probes per target and hop and renders the tallies as Prometheus text. Runner events
 * enter through take, which breaks them down into record calls; record updates one series in a map
 * keyed by role, target and hop. begin_run and end_run bracket an operation and cut streaks of
 * losses, while the totals carry on. text copies the map and formats the copy. One mutex guards
 * the series, the operation name and the run number.
 */
#include "metrics/probe_metrics.h"

#include "ping/hop_stats.h"
#include "ping/native_ping.h"
#include "updates/version.h"

#include <algorithm>
#include <cmath>
#include <vector>

namespace hopwatch
{

namespace
{

constexpr const char* OPERATIONS[] = {"trace", "ping"};

// Microseconds as seconds in plain decimals: 50 -> "0.00005", 26214400 -> "26.2144".
std::string seconds_text(std::uint64_t microseconds)
{
    std::string text = std::to_string(microseconds / 1000000);
    std::string fraction = std::to_string(microseconds % 1000000);
    // Left-pads to six digits before the trailing zeros go: 50 becomes "000050", then "00005".
    // Unpadded, 50 microseconds would read as 0.5 seconds.
    fraction.insert(0, 6 - fraction.size(), '0');
    while (!fraction.empty() && fraction.back() == '0')
        fraction.pop_back();
    if (!fraction.empty())
        text += "." + fraction;
    return text;
}

// Doubles per index: 0 gives 50, 3 gives 400 and 19, the last, gives 26214400. record and text
// share it, so the counted buckets and the printed bounds agree.
std::int64_t bucket_bound(int index)
{
    return FIRST_BUCKET_MICROSECONDS << index;
}

const char* role_name(ProbeMetrics::Role role)
{
    return role == ProbeMetrics::Role::gateway ? "gateway" : "destination";
}

// Holds bare pointers, so the strings behind them must outlive the family_head call.
struct Family
{
    const char* name;
    const char* type;
    const char* help;
};

void family_head(std::string& out, const Family& family)
{
    out += "# HELP ";
    out += family.name;
    out += ' ';
    out += family.help;
    out += "\n# TYPE ";
    out += family.name;
    out += ' ';
    out += family.type;
    out += '\n';
}

} // namespace

// Works in one pass over the input, so a backslash it adds is not escaped again.
std::string escape_label_value(std::string_view value)
{
    std::string out;
    out.reserve(value.size());
    for (const char c : value)
    {
        if (c == '\\')
            out += "\\\\";
        else if (c == '"')
            out += "\\\"";
        else if (c == '\n')
            out += "\\n";
        else
            out += c;
    }
    return out;
}

ProbeMetrics::ProbeMetrics() = default;

void ProbeMetrics::begin_run(std::string_view operation)
{
    const std::scoped_lock guard(lock_);
    operation_ = std::string(operation);
    ++run_;
    // run_ is already the new run here, so a series of the run just before is kept: when run_
    // becomes 7, those last probed in run 6 stay and those of run 5 or earlier go, totals
    // included. The map can still exceed the limit during a run.
    if (series_.size() > MAX_SERIES)
        std::erase_if(series_, [&](const auto& entry) { return entry.second.run + 1 < run_; });
    for (auto& [key, series] : series_)
        series.lost_in_row = 0;
}

void ProbeMetrics::end_run()
{
    const std::scoped_lock guard(lock_);
    operation_.clear();
    // With no more probes coming, no reply would clear a streak, and an outage open at the end
    // would be shown as active until the next run.
    for (auto& [key, series] : series_)
        series.lost_in_row = 0;
}

void ProbeMetrics::record(Role role, const std::string& target, std::optional<int> hop, std::optional<double> ms)
{
    const std::scoped_lock guard(lock_);
    // The first probe of a key creates its series with zeroed counters. Hop 0 stands for the
    // target itself, which is how text tells the two kinds apart.
    Series& series = series_[Key{role, target, hop.value_or(0)}];
    series.run = run_;
    ++series.sent;
    if (!ms)
    {
        // The probe that makes the run of losses long enough starts one outage.
        if (++series.lost_in_row == OUTAGE_MIN_LOST)
            ++series.outages;
        return;
    }
    series.lost_in_row = 0;
    ++series.received;
    // Whole microseconds keep the sum exact however many replies are added; a negative time counts
    // as 0.
    const auto microseconds = static_cast<std::uint64_t>(std::llround(std::max(0.0, *ms) * 1000.0));
    series.sum_microseconds += microseconds;
    // Each reply goes into the first bucket that holds it: 0.12 ms is 120 microseconds, past 50
    // and 100, so it lands in index 2 (200). One above the last bound lands in none and shows only
    // in received and the sum.
    for (int index = 0; index < ROUND_TRIP_BUCKETS; ++index)
        if (microseconds <= static_cast<std::uint64_t>(bucket_bound(index)))
        {
            ++series.buckets[index];
            break;
        }
}

// Takes no lock itself, since record locks the non-recursive mutex for each probe. A concurrent
// text call may therefore see part of a round.
void ProbeMetrics::take(const PingEvent& event)
{
    if (const auto* hops = std::get_if<PingHops>(&event))
    {
        // Each round hands on its own probes, so every probe is counted once.
        for (const HopProbe& probe : hops->round)
            record(hops->key == GATEWAY ? Role::gateway : Role::destination, hops->host, probe.hop, probe.ms);
        return;
    }
    if (const auto* sample = std::get_if<PingSample>(&event))
        record(sample->key == GATEWAY ? Role::gateway : Role::destination, sample->host, std::nullopt, sample->ms);
}

std::string ProbeMetrics::text() const
{
    // Formatting works on a copy, so record waits only while the map is copied, not while the text
    // is built.
    std::vector<std::pair<Key, Series>> copy;
    std::string operation;
    {
        const std::scoped_lock guard(lock_);
        copy.assign(series_.begin(), series_.end());
        operation = operation_;
    }
    const auto labels = [](const Key& key) {
        std::string out = "role=\"" + std::string(role_name(std::get<0>(key))) + "\",target=\"" +
                          escape_label_value(std::get<1>(key)) + "\"";
        if (std::get<2>(key) != 0)
            out += ",hop=\"" + std::to_string(std::get<2>(key)) + "\"";
        return out;
    };
    std::string out;
    out.reserve(512 + copy.size() * 2400);

    family_head(out, {"hopwatch_build_info", "gauge", "The version of this Hopwatch; always 1."});
    out += "hopwatch_build_info{version=\"" + escape_label_value(APP_VERSION) + "\"} 1\n";
    family_head(out, {"hopwatch_operation_running", "gauge", "1 while an operation of this kind runs, else 0."});
    // Both lines are printed each time, so an idle process reports 0 for each instead of dropping
    // the series.
    for (const char* name : OPERATIONS)
        out += std::string("hopwatch_operation_running{operation=\"") + name + "\"} " +
               (operation == name ? "1" : "0") + "\n";

    // Destinations (hop 0) and hops go to separate families, so a sum over one never counts a
    // probe twice.
    const bool any_hops =
        std::any_of(copy.begin(), copy.end(), [](const auto& entry) { return std::get<2>(entry.first) != 0; });
    for (const bool hops : {false, true})
    {
        if (hops && !any_hops)
            break;
        const std::string prefix = hops ? "hopwatch_hop_" : "hopwatch_";
        const auto selected = [&](const Key& key) { return (std::get<2>(key) != 0) == hops; };
        const std::string sent = prefix + "probes_sent_total";
        const std::string received = prefix + "replies_received_total";
        const std::string round_trip = prefix + "round_trip_seconds";
        family_head(out, {sent.c_str(), "counter", "Echo requests sent."});
        // The format wants the lines of one family together, hence a separate pass over the copy
        // per family.
        for (const auto& [key, series] : copy)
            if (selected(key))
                out += sent + "{" + labels(key) + "} " + std::to_string(series.sent) + "\n";
        family_head(out, {received.c_str(), "counter", "Echo replies received."});
        for (const auto& [key, series] : copy)
            if (selected(key))
                out += received + "{" + labels(key) + "} " + std::to_string(series.received) + "\n";
        family_head(out, {round_trip.c_str(), "histogram", "Round-trip times of the replies."});
        for (const auto& [key, series] : copy)
        {
            if (!selected(key))
                continue;
            const std::string common = labels(key);
            // Stored buckets are separate, but the format wants running totals: replies of 40 and
            // 120 microseconds print 1, 1, 2 and then 2 up to the last bound.
            std::uint64_t cumulative = 0;
            for (int index = 0; index < ROUND_TRIP_BUCKETS; ++index)
            {
                cumulative += series.buckets[index];
                out += round_trip + "_bucket{" + common + ",le=\"" +
                       seconds_text(static_cast<std::uint64_t>(bucket_bound(index))) + "\"} " +
                       std::to_string(cumulative) + "\n";
            }
            // Uses received, not cumulative, so replies slower than the last bound are included
            // and +Inf equals _count.
            out += round_trip + "_bucket{" + common + ",le=\"+Inf\"} " + std::to_string(series.received) + "\n";
            out += round_trip + "_sum{" + common + "} " + seconds_text(series.sum_microseconds) + "\n";
            out += round_trip + "_count{" + common + "} " + std::to_string(series.received) + "\n";
        }
        // Hops have no outage families; those are printed for targets only.
        if (hops)
            break;
        family_head(out, {"hopwatch_outages_total", "counter",
                          "Runs of two or more lost probes in a row (outages) that began."});
        for (const auto& [key, series] : copy)
            if (selected(key))
                out += "hopwatch_outages_total{" + labels(key) + "} " + std::to_string(series.outages) + "\n";
        family_head(out, {"hopwatch_outage_active", "gauge", "1 while the target is in an outage, else 0."});
        for (const auto& [key, series] : copy)
            if (selected(key))
                out += "hopwatch_outage_active{" + labels(key) + "} " +
                       (series.lost_in_row >= OUTAGE_MIN_LOST ? "1" : "0") + "\n";
    }
    return out;
}

} // namespace hopwatch
