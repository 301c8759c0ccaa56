#pragma once

#include "common/event.h"
#include "settings/option_flags.h"
#include "trace/command.h"
#include "trace/destinations.h"
#include "trace/diagnostic_commands.h"
#include "trace/network_facts.h"

#include <array>
#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace hopwatch
{

// The three panes of the window.
enum class Lane
{
    info,
    left,
    right
};

// "info", "left" or "right".
std::string_view lane_name(Lane lane);

// One to four integers, ordered element by element; a prefix sorts first.
using SectionKey = std::vector<int>;

// How many traces of a parallel run may run at a time, per lane.
inline constexpr int MAX_TRACE_JOBS = 16;

struct TracePools
{
    int lookups = 1;
    int icmp = 1;
    int tcp = 1;
};

// The pools of `jobs` (1 to MAX_TRACE_JOBS): that many lookups, ICMP and TCP traceroutes at a time.
TracePools trace_pools(int jobs);

struct TraceOptions
{
    std::string tracetcp_path;
    OptionFlags flags;
    // A progress text and its lane (DNS lookups info, ICMP left, TCP right); called from several threads.
    std::function<void(Lane, const std::string&)> status;
    std::function<void(Lane, const std::string&)> live; // called from several threads, one call at a time per lane
    // 1: one lookup and one ICMP traceroute at a time, beside one TCP traceroute at a time. More:
    // bounded pools per lane (trace_pools), the public IP looked up beside the lookups and traces;
    // the report and the panes' texts are the same, each pane's blocks shown in report order.
    int jobs = 1;
};

// Performs one trace and builds its report in ordered sections, so that the report
// follows destination order even though ICMP and TCP traceroutes run side by side.
class Runner
{
public:
    Runner(TextSink emit, std::shared_ptr<Event> stop, DiagnosticCommands commands = default_diagnostic_commands());
    ~Runner();
    Runner(const Runner&) = delete;
    Runner& operator=(const Runner&) = delete;

    // Where text goes outside run; may be replaced at any time.
    void set_emit(TextSink emit);

    // Runs one outside command (see run_command), emitting through the current sink.
    std::string command(const std::vector<std::string>& args, int timeout_seconds = 180, bool stream = true);

    // The local network and public IP blocks (see NetworkFacts).
    void local_network();
    void collect_public_ip(bool public_info);

    // Runs the whole trace; text goes to the sections and to options.live. Rethrows a
    // failure that a TCP job did not handle itself.
    void run(const std::vector<Destination>& destinations, const TraceOptions& options);

    // A one-line progress text; callable from any thread at any time.
    std::string progress_summary(Lane lane) const;

    // The whole report: every section in key order. Callable from any thread.
    std::string snapshot() const;

    // Appends text to a section (the window's note after a failed run).
    void append_section(const SectionKey& key, const std::string& text);

    std::optional<std::string> source_ip() const;
    std::optional<std::string> gateway() const;

    // The trace as one JSON document: options, local network facts, public IP, each DNS answer
    // and the parsed hops of every traceroute per lane. Callable from any thread.
    Json document() const;

    int failures() const { return facts_.failures(); }
    // One more failure (a run that ended with an error the runner did not note itself).
    void add_failure() { facts_.add_failure(); }

private:
    struct Job;
    struct PlanEntry;
    class TcpWorker;
    class EmitOverride;
    class Pool;
    class LiveOrder;

    void emit_text(const std::string& text);
    void record_and_show(const std::string& text, bool display);
    void record(const std::string& text);
    void show(Lane lane, const std::string& text);
    void report_status(Lane lane, const std::string& text);
    void run_tcp_job(const Job& job);
    PlanEntry look_up(int i, const HostPorts& host, int count);
    void run_icmp_trace(const PlanEntry& entry, std::size_t j, int ordinal, int total, const std::string& udp_note);
    std::vector<Job> tcp_jobs(const PlanEntry& entry, int& ordinal, int total) const;
    void run_parallel(const std::vector<HostPorts>& hosts, const std::string& udp_note);
    // Keeps a traceroute for the JSON document; `error` overrides the output's failure note.
    void note_traceroute(const SectionKey& key, Json entry, const std::string& output,
                         std::optional<std::string> error = std::nullopt);
    std::string heading(const std::string& host, const std::string& address) const;

    std::shared_ptr<Event> stop_;
    NetworkFacts facts_; // also the sink, the commands and the failure count

    mutable std::mutex report_lock_;
    std::map<SectionKey, std::vector<std::string>> sections_;
    // What the JSON document holds beside the text, under report_lock_.
    Json run_options_;
    std::map<int, Json> lookups_;            // by destination
    std::map<SectionKey, Json> traceroutes_; // by section key, so in report order

    std::atomic<int> left_done_{0}, left_total_{0}, right_done_{0}, right_total_{0};
    std::atomic<int> dns_done_{0}, dns_total_{0};
    std::atomic<bool> left_enabled_{false}, right_enabled_{false};

    // Set for the length of run, before any other thread of the trace starts.
    TraceOptions options_;
    // Per lane, while a parallel run holds back blocks that are not yet next in report order.
    std::array<std::unique_ptr<LiveOrder>, 3> live_order_;
};

} // namespace hopwatch
