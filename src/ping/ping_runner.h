#pragma once

#include "common/event.h"
#include "common/json.h"
#include "ping/hop_stats.h"
#include "ping/native_ping.h"
#include "ping/ping_sample.h"
#include "trace/command.h"
#include "trace/diagnostic_commands.h"
#include "trace/runner.h"

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace hopwatch
{

// One echo target: what NativePing offers, so tests can swap in fakes.
class PingProbe
{
public:
    virtual ~PingProbe() = default;
    virtual ProbeResult probe() = 0;
    // bytes, address and ttl of the last reply; empty when there are none.
    virtual Json details() const { return Json::object(); }
    virtual void close() = 0;
};

// Lost probes in a row that make an outage.
inline constexpr long long OUTAGE_MIN_LOST = 2;

// A run of lost probes of one target: from the sending of its first lost probe to the sending
// of the first probe answered after it, or still open.
struct PingOutage
{
    std::chrono::system_clock::time_point start;
    std::optional<std::chrono::system_clock::time_point> end; // none: still down
    double seconds = 0; // to the end, or for an open run to the stop (the last lost probe while running)
    long long lost = 0;
};

using ProbeFactory = std::function<std::unique_ptr<PingProbe>(const std::string& address)>;
using Resolver = std::function<std::string(const std::string& host)>;

// Text for a lane's pane.
struct LaneText
{
    Lane lane;
    std::string text;
};

// A status-line text from the ping runner.
struct PingStatus
{
    std::string text;
};

// The gateway of a ping run became known; nothing when there is none.
struct PingGateway
{
    std::optional<std::string> address;
};

// A ping worker ended early (its note is in the report); its host gets no more probes.
struct PingHostEnded
{
    Lane lane; // left: a destination, right: the gateway
    std::string key;
    std::string host;
    std::string error;
};

using PingEvent = std::variant<LaneText, PingStatus, PingGateway, PingSample, PingHostEnded, PingHops>;

// Called from the control thread and every worker, so it must be thread-safe.
using PingEventSink = std::function<void(const PingEvent& event)>;

// The four collection steps of the trace runner that a ping run uses.
class PingCollector
{
public:
    virtual ~PingCollector() = default;
    virtual void set_emit(TextSink emit) = 0;
    virtual void local_network() = 0;
    virtual void collect_public_ip(bool public_info) = 0;
    virtual std::string command(const std::vector<std::string>& args, int timeout_seconds) = 0;
    virtual std::optional<std::string> gateway() const = 0;
    virtual std::optional<std::string> source_ip() const = 0;
};

using CollectorFactory = std::function<std::unique_ptr<PingCollector>(TextSink emit, std::shared_ptr<Event> stop)>;

// NativePing per address, resolve, and the trace runner as collector.
ProbeFactory native_probe_factory();
Resolver native_resolver();
CollectorFactory trace_collector_factory(DiagnosticCommands commands = default_diagnostic_commands());

struct PingRunOptions
{
    bool public_info = true;
    bool include_local_info = true;
    bool include_nslookup = true;
    bool ping_gateway = true; // false: the default gateway gets no probes
    OptionFlags flags;        // every option flag as asked, the three above among them
    std::chrono::milliseconds interval{1000};
    CollectorFactory collector_factory; // empty: the trace runner
    std::chrono::milliseconds startup_delay{5000};
    // Probes per target, after which its worker ends; none: until the stop.
    std::optional<long long> probe_count;
    // Per-hop probes to every destination too, reported as PingHops; reverse names of the hops
    // are looked up unless include_nslookup is off.
    bool every_hop = false;
};

// One continuous-ping operation and its report. The report lives in temporary files
// (first part and one per target) and is put together only by snapshot and save.
class PingRunner
{
public:
    PingRunner(std::shared_ptr<Event> stop, PingEventSink emit, ProbeFactory probe_factory = native_probe_factory(),
               Resolver resolver = native_resolver());
    ~PingRunner();
    PingRunner(const PingRunner&) = delete;
    PingRunner& operator=(const PingRunner&) = delete;

    // Blocks until the stop signal is set, then winds down; failures pass out after the wind-down.
    void run(const std::vector<std::string>& hosts, const PingRunOptions& options = {});

    // Appends to the report's first part.
    void write(const std::string& text);

    // Records one probe result and emits it as a PingSample; discarded after the wind-down.
    void sample(const std::string& key, const std::string& host, const std::optional<std::string>& address,
                long long sequence, std::optional<double> ms, const std::string& status, const Json& details);

    // Records one per-hop round of a destination and emits it as PingHops; discarded after the wind-down.
    void hop_round(const std::string& key, const std::string& host, const std::string& address,
                   std::vector<HopProbe> round);

    // Body of one worker thread.
    void worker(const std::string& key, const std::string& host, std::chrono::milliseconds interval);

    // Status text for the lane "info", "left" (destinations) or "right" (gateway).
    std::string progress_summary(std::string_view lane) const;

    struct TargetStatistics
    {
        std::string key;
        std::string host;
        std::string text; // the statistics lines of the target's report block
        long long sent = 0;
        long long received = 0;
    };
    // Every target with a report block, in report order.
    std::vector<TargetStatistics> statistics() const;

    // Runs of OUTAGE_MIN_LOST or more lost probes of one target, oldest first; the last one is
    // still open (no end) when the target has not answered since.
    std::vector<PingOutage> outages(const std::string& key) const;
    // The number of those, without copying them.
    std::size_t outage_total(const std::string& key) const;
    // Outages over the lane's targets: "left" the destinations, "right" the gateway.
    long long outage_count(std::string_view lane) const;
    // One target's figures, "98/100 replies · 2% loss · 1 outage"; empty before its first probe.
    std::string target_summary(const std::string& key) const;

    // Per destination of a per-hop run its hop table so far, in the run's order.
    std::vector<HopTable> hop_tables() const;

    // Bytes of report text held in memory until the temporary files take it, over all of them.
    std::size_t held_in_memory() const;

    // The run as one JSON document: per target its samples, statistics and outages.
    Json document() const;

    // The complete report as recorded so far.
    std::string snapshot() const;

    // Writes the complete report to `output`; the caller must hold lock().
    void write_to(std::ostream& output) const;

    // Saves under `filename` in `folder`, or "stem (2).txt", "stem (3).txt", ... when taken.
    std::filesystem::path save(const std::filesystem::path& folder, const std::string& filename) const;

    // Closes every temporary file; they disappear with it.
    void close();

    std::mutex& lock() const;

    std::optional<std::string> source_ip() const;
    std::optional<std::string> gateway() const;
    // Failed runs (add_failure) and workers that ended on a failure: what "Stopped (n command
    // errors/skips)" counts. A failed lookup or public-IP query is a note in the report, not a failure.
    int failures() const;
    void add_failure();

private:
    struct State;
    std::shared_ptr<State> state_;
};

// A round-trip time on the microsecond grid that every recorded time is put on.
double round_to_microseconds(double ms);

// A time rounded to microseconds, without trailing zeros: "14" for 14.0, "0.062" for 0.0620.
std::string shortest_number(double value);

// "Minimum = …ms, Maximum = …ms, Average = …ms": minimum and maximum as recorded, the average
// with `decimals` (the most any recorded time needs), at least one, so it lies between them.
std::string round_trip_statistics(double minimum, double maximum, double total, long long received, int decimals);

// 100 * lost / sent rounded to a whole number, halves to even; 0 when nothing was sent.
long long loss_percent(long long sent, long long received);

} // namespace hopwatch
