#pragma once

#include "common/json.h"
#include "trace/runner.h"

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// The per-hop mode of the continuous ping: echo requests with TTL 1, 2, ... to each destination
// once a second per hop, and per hop the figures mtr shows.
namespace hopwatch
{

using HopTime = std::chrono::system_clock::time_point;

// At most this many destinations in the per-hop mode; every one costs up to MAX_HOPS probes a second.
inline constexpr std::size_t MAX_HOP_DESTINATIONS = 16;
inline constexpr std::string_view TOO_MANY_HOP_DESTINATIONS =
    "Every hop watches at most 16 destinations at once; remove some or turn Every hop off.";
// The highest TTL probed; a path longer than this ends at "no reply" hops.
inline constexpr int MAX_HOPS = 30;
// Lost probes in a row that make a hop's outage: the destinations' rule.
inline constexpr long long HOP_OUTAGE_MIN_LOST = 2;

// One address that answered for a hop.
struct HopAddress
{
    std::string address;
    std::string name; // reverse name; empty while unknown, without one, or with name lookups off
    long long replies = 0;
    double share = 0; // percent of the hop's answers that came from this address
};

// A run of lost probes at one hop, by the destinations' outage rule.
struct HopOutage
{
    HopTime start;
    std::optional<HopTime> end; // none: still down
    double seconds = 0;
    long long lost = 0;
};

// The figures of one hop (one TTL) as mtr shows them. Times in ms on the microsecond grid.
struct HopStatistics
{
    int hop = 0; // the TTL, from 1
    long long sent = 0;
    long long received = 0;
    double loss_percent = 0;       // 100 * lost / sent, unrounded
    std::optional<double> last_ms; // the latest answer's time; none while nothing answered
    std::optional<double> average_ms;
    std::optional<double> best_ms;
    std::optional<double> worst_ms;
    std::optional<double> stdev_ms;    // sample standard deviation; none below two answers
    std::optional<double> jitter_ms;   // mean |difference| of consecutive answers' times
    std::vector<HopAddress> addresses; // most answers first; several when routers share the hop
    std::vector<HopOutage> outages;
    bool destination = false; // the destination answered at this TTL: the path ends here
    // Loss here that later hops do not show: the router limits its ICMP answers, the path is fine.
    bool rate_limited = false;

    bool answered() const { return received > 0; } // "no reply" otherwise
};

// A hop whose answering address changed, noted with its time.
struct HopPathChange
{
    HopTime time;
    int hop = 0;
    std::string from; // empty: the hop had not answered before
    std::string to;   // empty: the hop stopped answering (path got shorter)
};

// One destination's hops.
struct HopTable
{
    std::string key; // the destination's text, as in the ping report
    std::string host;
    std::string address;                // resolved target address; empty until known
    std::vector<HopStatistics> hops;    // TTL 1, 2, ... up to the destination's hop
    std::vector<HopPathChange> changes; // oldest first
    long long rounds = 0;
    // Next to the table: why some loss is not loss of the path; empty when nothing needs saying.
    std::string note;
};

// One probe of one round, for the chart of a picked hop.
struct HopProbe
{
    int hop = 0;
    long long sequence = 0;
    HopTime sent;
    std::optional<std::string> address; // who answered
    std::optional<double> ms;           // none: no answer
    std::string status;                 // "Reply", "TTL expired", "Request timed out", ...
    bool reached = false;               // the destination (or a router refusing to go on) answered
};

// A round of one destination ended: its probes and the table after them.
struct PingHops
{
    Lane lane = Lane::left;
    std::string key;
    std::string host;
    std::shared_ptr<const HopTable> table;
    std::vector<HopProbe> round;
};

// Per-hop figures as the probes come in; not thread-safe.
class HopAccumulator
{
public:
    explicit HopAccumulator(std::string key = {}, std::string host = {});

    void set_address(std::string address);
    // One probe result. `destination`: the path ends at this hop (the target's echo reply).
    void add(const HopProbe& probe, bool destination);
    void add(const HopProbe& probe) { add(probe, probe.reached); }
    // After a round: settles the destination's hop and the rate-limit note.
    void end_round(HopTime when);
    // A reverse name became known.
    void set_name(const std::string& address, const std::string& name);
    // Closes open outages' lengths at `stopped` (the run's end); later calls keep them.
    void finish(HopTime stopped);

    const HopTable& table() const { return table_; }
    // The hop count probed each round: to the destination's hop once known, else MAX_HOPS.
    int hops_to_probe() const;

private:
    struct Counts
    {
        double total = 0;
        double mean = 0; // Welford's running mean and squared deviations
        double squares = 0;
        double jitter_total = 0;
        std::optional<double> previous;
        std::map<std::string, long long> replies;
        std::optional<HopTime> run_start;
        HopTime last_lost{};
        long long run_lost = 0;
        std::string current; // the address that answered last
    };

    HopStatistics& hop(int number);
    void refresh(int number);

    HopTable table_;
    std::vector<Counts> counts_;
    std::map<std::string, std::string> names_;
    std::optional<int> destination_hop_;
    std::optional<HopTime> finished_;
};

// The per-hop figures as JSON, for snapshots, reports and `--json`.
Json hop_table_json(const HopTable& table);

// mtr's Loss% figure: "10.0%".
std::string hop_loss_text(double percent);

// The table as `mtr --report` prints it, one line per hop (and per further address of a hop),
// then the path changes (times by `local_time`) and the note.
std::string hop_table_text(const HopTable& table, const std::function<std::string(HopTime)>& local_time);

} // namespace hopwatch
