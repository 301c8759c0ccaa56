#pragma once

#include "common/json.h"
#include "ping/hop_stats.h"

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace hopwatch
{

// What the scheduler reports to the ping runner; called on the loop thread (names: the lookup thread).
struct ProbeCallbacks
{
    std::function<bool()> stopped;
    std::function<std::string(const std::string& host)> resolve; // on a thread of its own
    // One destination probe, as a worker records it.
    std::function<void(const std::string& key, const std::string& host, const std::optional<std::string>& address,
                       long long sequence, std::optional<double> ms, const std::string& status, const Json& details,
                       std::chrono::system_clock::time_point sent_at)>
        sample;
    // A target's probing ended on a failure.
    std::function<void(const std::string& key, const std::string& host, const std::string& reason)> ended;
    // Per-hop mode: how many TTLs the next round probes, and a finished round.
    std::function<int(const std::string& key)> hops_to_probe;
    std::function<void(const std::string& key, const std::string& host, const std::string& address,
                       std::vector<HopProbe> round)>
        hop_round;
    // A reverse name of a hop address was found; empty names are not reported.
    std::function<void(const std::string& address, const std::string& name)> named;
};

struct ProbeSchedule
{
    std::chrono::milliseconds interval{1000};
    std::chrono::milliseconds timeout{1000};
    std::optional<long long> probe_count; // per target, and rounds per destination in per-hop mode
    bool every_hop = false;
    bool reverse_names = true;
};

// Every target of a ping run probed from one event loop: one probe per interval per target, the
// next one once the last has its answer or timed out, as a worker thread per target would do.
class ProbeScheduler
{
public:
    ProbeScheduler(ProbeCallbacks callbacks, ProbeSchedule schedule);
    ~ProbeScheduler();
    ProbeScheduler(const ProbeScheduler&) = delete;
    ProbeScheduler& operator=(const ProbeScheduler&) = delete;

    // Any thread. Starts probing `host`; `hops`: its per-hop rounds too (when the schedule asks for them).
    void launch(const std::string& key, const std::string& host, bool hops);
    // Any thread: no new probes; those in flight still report. Then waits at most `deadline` for them.
    void stop(std::chrono::milliseconds deadline);

private:
    struct State;
    std::shared_ptr<State> state_;
};

} // namespace hopwatch
