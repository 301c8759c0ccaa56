#pragma once

#include "common/json.h"
#include "metrics/probe_metrics.h"
#include "ping/ping_runner.h"
#include "trace/diagnostic_commands.h"
#include "trace/runner.h"

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace hopwatch
{

enum class Operation
{
    trace,
    ping
};

// "trace" or "ping".
std::string_view operation_name(Operation operation);

inline constexpr std::size_t MAX_PING_HOSTS = 64;

// What a trace runs: the destination text as typed and a snapshot of the options.
struct TraceRequest
{
    std::string destinations;  // blank: the default destination host
    std::string ports = "443"; // default TCP ports; read only when TCP traceroutes are on
    OptionFlags flags;
    // Destinations traced at a time, 1 to MAX_TRACE_JOBS (see TraceOptions::jobs).
    int jobs = 1;
    std::filesystem::path output_folder;
    bool save_report = true; // false: the report is kept in memory only, the folder is not checked
    std::optional<std::string> cloud_job_id;
};

struct PingRequest
{
    std::string destinations; // blank: the default destination host
    // Those of a ping: public_info, include_local_info, include_nslookup, and every_hop (per-hop
    // probes to each destination as well, at most MAX_HOP_DESTINATIONS).
    OptionFlags flags;
    bool include_gateway = true;
    std::optional<long long> probe_count; // per target; none: until stopped
    std::filesystem::path output_folder;
    bool save_report = true; // false: the report is kept in memory only, the folder is not checked
    std::optional<std::string> cloud_job_id;
};

enum class Refusal
{
    busy,                   // an operation runs already
    capture_driver_missing, // TCP traceroutes asked for but cannot run here
    invalid,                // input, output folder or missing programs
};

struct StartRefused
{
    Refusal reason;
    std::string message;
};

// Events handed to the consumer, in the order they happened within a run; a ping's come typed from
// the ping runner (LaneText, PingStatus, PingGateway, PingSample, PingHostEnded, PingHops).
struct LaneStatus
{
    Lane lane;
    std::string text;
};

// The run ended and its report was saved, or the save failed and the report is kept unsaved, or
// the request asked for no save (neither `saved` nor `save_error`).
struct RunEnded
{
    Operation operation;
    bool stopped = false;
    int failures = 0;
    std::string run_error;                  // why the run itself failed; empty when it did not
    std::array<std::string, 3> lane_status; // info, left, right
    std::optional<std::filesystem::path> saved;
    std::string save_error; // when not saved
    std::filesystem::path folder;
    std::optional<std::string> cloud_job_id;

    // "Stopped" or "Finished".
    std::string_view state() const { return stopped ? "Stopped" : "Finished"; }
};

using OperationEvent =
    std::variant<LaneText, LaneStatus, PingStatus, PingGateway, PingSample, PingHostEnded, PingHops, RunEnded>;

// Seams; every empty member takes the real thing.
struct OperationSeams
{
    std::optional<DiagnosticCommands> commands;
    // Why TCP traceroutes cannot run here; empty text when they can.
    std::function<std::string()> tcp_traceroute_missing;
    ProbeFactory probe_factory;
    // Why the probes cannot send ICMP echo here; empty text when they can. Without it, the native
    // probes are checked and a probe_factory of the caller's is taken as able to send.
    std::function<std::string()> icmp_echo_missing;
    Resolver resolver;
    CollectorFactory ping_collector;
    std::chrono::milliseconds ping_interval{1000};
    std::optional<std::chrono::milliseconds> ping_startup_delay;
};

// The one place that validates, starts, stops, ends and saves trace and ping runs, shared by the
// window, the command line and the browser bridge. Everything runs on the consumer's thread except
// report_text, filename and the runner getters, which any thread may call.
class OperationController
{
public:
    explicit OperationController(OperationSeams seams = {});
    ~OperationController();
    OperationController(const OperationController&) = delete;
    OperationController& operator=(const OperationController&) = delete;

    // Validates and starts; nothing when the run started.
    std::optional<StartRefused> start_trace(const TraceRequest& request);
    std::optional<StartRefused> start_ping(const PingRequest& request);

    // Asks the running operation to stop; its end still arrives as RunEnded.
    void stop();

    // Any thread, also after the controller is gone: ends a take_events wait early.
    std::function<void()> waker() const;

    // The current run's events go to `sink` from here on, on the threads that make them and one at a
    // time, instead of waiting for take_events: a consumer that only prints them needs no wake-up of its
    // own per event. A true return wakes a take_events wait; its end still comes from take_events.
    // An empty sink queues them again.
    void deliver_events_to(std::function<bool(const OperationEvent&)> sink);

    // Up to `limit` events in order, waiting at most `wait` for the first. The end of a run is
    // handled here: its report is saved before RunEnded is handed out. Events of earlier runs are dropped.
    std::vector<OperationEvent> take_events(std::size_t limit,
                                            std::chrono::milliseconds wait = std::chrono::milliseconds(0));

    // Saves the current report into `folder` (another output folder after a failed save); the report is
    // then no longer unsaved. Throws the file-system error.
    std::filesystem::path save_current_report(const std::filesystem::path& folder);

    bool running() const { return running_; }
    // Stop was asked for (or the run stopped itself); stays set after the run until the next start.
    bool stopping() const;
    // The operation of the current or last run; trace before any.
    Operation operation() const { return operation_; }
    const std::string& run_id() const { return run_id_; }
    const std::string& first_target() const { return first_target_; }
    // The hosts of the current or last ping, in first-seen order.
    const std::vector<std::string>& ping_hosts() const { return ping_hosts_; }
    const std::filesystem::path& run_output_folder() const { return run_output_folder_; }
    const std::optional<std::string>& cloud_job_id() const { return cloud_job_id_; }
    bool unsaved_report() const { return unsaved_report_; }
    const std::filesystem::path& last_report() const { return last_report_; }
    const DiagnosticCommands& commands() const { return commands_; }
    std::string tcp_traceroute_missing() const;

    // Callable from any thread.
    std::string report_text() const;
    // The current or last run as one JSON document ("format": "hopwatch-report"); null before any run.
    Json report_document() const;
    std::string filename() const;
    std::shared_ptr<Runner> trace_runner() const;
    std::shared_ptr<PingRunner> ping_runner() const;
    // What the probes of every run added up to; read by any thread, kept past this controller.
    std::shared_ptr<const ProbeMetrics> metrics() const { return metrics_; }

    // The destination text with the default destination host in place of a blank one.
    static std::string destination_text_or_default(const std::string& text);

private:
    struct Queued;
    struct Shared;

    std::optional<StartRefused> check_programs(const TraceRequest& request) const;
    void begin_run(Operation operation, const std::filesystem::path& folder, std::optional<std::string> job_id,
                   bool save_report);
    RunEnded finish_run(int failures, std::string run_error);

    DiagnosticCommands commands_;
    std::function<std::string()> tcp_traceroute_missing_;
    std::function<std::string()> icmp_echo_missing_; // reads the seams' probe_factory, so before probe_factory_
    ProbeFactory probe_factory_;
    Resolver resolver_;
    CollectorFactory ping_collector_;
    std::chrono::milliseconds ping_interval_;
    std::optional<std::chrono::milliseconds> ping_startup_delay_;

    std::shared_ptr<Shared> shared_;
    std::shared_ptr<ProbeMetrics> metrics_ = std::make_shared<ProbeMetrics>();
    std::uint64_t run_number_ = 0;
    std::shared_ptr<Event> stop_;
    bool running_ = false;
    Operation operation_ = Operation::trace;
    std::string run_id_;
    std::string first_target_ = "target";
    std::vector<std::string> ping_hosts_;
    std::filesystem::path run_output_folder_;
    std::optional<std::string> cloud_job_id_;
    bool unsaved_report_ = false;
    bool save_report_ = true;
    std::filesystem::path last_report_;

    mutable std::mutex runner_mutex_;
    std::shared_ptr<Runner> trace_runner_;
    std::shared_ptr<PingRunner> ping_runner_;
};

} // namespace hopwatch
