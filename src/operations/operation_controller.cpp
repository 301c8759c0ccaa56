#include "operations/operation_controller.h"

#include "common/path_text.h"
#include "common/queue.h"
#include "common/user_error.h"
#include "platform/capture_driver.h"
#include "platform/diagnostic_tools.h"
#include "platform/files.h"
#include "platform/icmp.h"
#include "platform/icmp_socket.h"
#include "settings/settings.h"
#include "trace/destinations.h"
#include "trace/report_files.h"

#include <exception>
#include <functional>
#include <limits>
#include <mutex>
#include <thread>

namespace hopwatch
{

namespace fs = std::filesystem;

namespace
{

const char* const NPCAP_REMOTE_MESSAGE =
    "TCP tracing requires Npcap. Install it on the Hopwatch PC using the capture-driver icon.";
const char* const TRACETCP_MISSING_MESSAGE =
    "The bundled tracetcp.exe is missing. Reinstall the application or restore the tracetcp_v1.0.3 folder "
    "beside the script.";
const char* const TOO_MANY_PING_HOSTS = "Enter up to 64 different ping destinations per run.";
const std::string TRACE_JOBS_MESSAGE =
    "Traces at a time must be a number from 1 to " + std::to_string(MAX_TRACE_JOBS) + ".";

// Runs work and returns why it failed; empty when it did not.
template <class Work> std::string failure_text(Work&& work)
{
    try
    {
        work();
        return {};
    }
    catch (const std::exception& failure)
    {
        const std::string text = failure.what();
        return text.empty() ? "unknown error" : text;
    }
    catch (...)
    {
        return "unknown error";
    }
}

std::string new_run_id()
{
    return std::to_string(
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count());
}

StartRefused invalid(std::string message)
{
    return {Refusal::invalid, std::move(message)};
}

} // namespace

std::string_view operation_name(Operation operation)
{
    return operation == Operation::ping ? "ping" : "trace";
}

// The end of a worker: its failure count and, when the run itself failed, why.
struct WorkerDone
{
    int failures = 0;
    std::string error;
};

struct OperationController::Queued
{
    std::uint64_t run = 0;
    std::variant<OperationEvent, WorkerDone> item;
};

// Shared with the threads of every run, which may outlive the controller.
struct OperationController::Shared
{
    Queue<Queued> queue;
    // A consumer that takes the events on the threads that make them (see deliver_events_to).
    std::mutex sink_lock;
    std::function<bool(const OperationEvent&)> sink;
    std::uint64_t sink_run = 0;

    void push(std::uint64_t run, OperationEvent event)
    {
        std::unique_lock guard(sink_lock);
        if (!sink || run != sink_run)
        {
            queue.push({run, std::move(event)});
            return;
        }
        if (sink(event))
            wake();
    }
    // No run has this number, so the wait ends and nothing is taken.
    void wake() { queue.push({std::numeric_limits<std::uint64_t>::max(), WorkerDone{}}); }
    void done(std::uint64_t run, WorkerDone done) { queue.push({run, std::move(done)}); }
};

OperationController::OperationController(OperationSeams seams)
    : commands_(seams.commands ? std::move(*seams.commands) : configured_diagnostic_commands(load_settings())),
      tcp_traceroute_missing_(std::move(seams.tcp_traceroute_missing)),
      icmp_echo_missing_(seams.icmp_echo_missing ? std::move(seams.icmp_echo_missing)
                         : seams.probe_factory   ? std::function<std::string()>([] { return std::string(); })
                                                 : std::function<std::string()>(platform::icmp_echo_missing)),
      probe_factory_(seams.probe_factory ? std::move(seams.probe_factory) : native_probe_factory()),
      resolver_(seams.resolver ? std::move(seams.resolver) : native_resolver()),
      ping_collector_(std::move(seams.ping_collector)), ping_interval_(seams.ping_interval),
      ping_startup_delay_(seams.ping_startup_delay), shared_(std::make_shared<Shared>()),
      stop_(std::make_shared<Event>())
{
    if (!tcp_traceroute_missing_)
        tcp_traceroute_missing_ = [] { return platform::tcp_traceroute_missing(); };
    if (!ping_collector_)
        ping_collector_ = trace_collector_factory(commands_);
}

OperationController::~OperationController()
{
    // Threads still running keep their own runner, stop flag and queue.
    stop_->set();
}

std::string OperationController::destination_text_or_default(const std::string& text)
{
    if (text.find_first_not_of(" \t\r\n\v\f") == std::string::npos)
        return std::string(DEFAULT_DESTINATION_HOST);
    return text;
}

std::string OperationController::tcp_traceroute_missing() const
{
    return tcp_traceroute_missing_();
}

bool OperationController::stopping() const
{
    return stop_->is_set();
}

std::optional<StartRefused> OperationController::check_programs(const TraceRequest& request) const
{
    std::vector<std::string> programs;
    if (commands_.nslookup)
        programs.push_back(commands_.nslookup("localhost").at(0));
    if (request.flags[OptionFlag::enable_tracert] && commands_.icmp_trace)
        programs.push_back(commands_.icmp_trace("127.0.0.1").at(0));
    if (std::string missing = platform::missing_programs_message(programs); !missing.empty())
        return invalid(std::move(missing));
    return std::nullopt;
}

std::optional<StartRefused> OperationController::start_trace(const TraceRequest& request)
{
    if (running_)
        return StartRefused{Refusal::busy, "An operation is already running."};
    const bool tcp = request.flags[OptionFlag::enable_tracetcp];
    const fs::path tracetcp_path = application_folder() / "tracetcp_v1.0.3" / "tracetcp.exe";
    std::vector<Destination> destinations;
    if (request.jobs < 1 || request.jobs > MAX_TRACE_JOBS)
        return invalid(TRACE_JOBS_MESSAGE);
    if (auto refused = check_programs(request))
        return refused;
    if (tcp)
    {
        if (const std::string missing = tcp_traceroute_missing(); !missing.empty())
            return StartRefused{Refusal::capture_driver_missing,
                                platform::uses_bundled_tracetcp() ? NPCAP_REMOTE_MESSAGE : missing};
    }
    try
    {
        destinations =
            parse_targets(destination_text_or_default(request.destinations), tcp ? Json(request.ports) : Json(443));
        if (request.save_report)
            platform::check_writable_folder(request.output_folder);
    }
    catch (const std::exception& error)
    {
        return invalid(error.what());
    }
    if (tcp && platform::uses_bundled_tracetcp() && !fs::exists(tracetcp_path))
        return invalid(TRACETCP_MISSING_MESSAGE);

    begin_run(Operation::trace, request.output_folder, request.cloud_job_id, request.save_report);
    {
        std::lock_guard lock(runner_mutex_);
        first_target_ = destinations.front().host;
    }
    ping_hosts_.clear();
    // All text reaches the consumer through the live callback.
    auto runner = std::make_shared<Runner>(nullptr, stop_, commands_);
    {
        std::lock_guard lock(runner_mutex_);
        trace_runner_ = runner;
    }

    TraceOptions options;
    options.tracetcp_path = path_to_utf8(tracetcp_path);
    options.flags = request.flags;
    options.jobs = request.jobs;
    const std::uint64_t run = run_number_;
    options.status = [shared = shared_, run](Lane lane, const std::string& text) {
        shared->push(run, LaneStatus{lane, text});
    };
    options.live = [shared = shared_, run](Lane lane, const std::string& text) {
        shared->push(run, LaneText{lane, text});
    };
    std::thread([runner, shared = shared_, run, destinations = std::move(destinations), options = std::move(options)] {
        std::string error = failure_text([&] { runner->run(destinations, options); });
        if (!error.empty())
        {
            runner->add_failure();
            const std::string note = "\n[Diagnostics error: " + error + "]\n";
            // Key n sorts after every destination's sections.
            runner->append_section({static_cast<int>(destinations.size())}, note);
            shared->push(run, LaneText{Lane::left, note});
        }
        shared->done(run, {runner->failures(), std::move(error)});
    }).detach();
    return std::nullopt;
}

std::optional<StartRefused> OperationController::start_ping(const PingRequest& request)
{
    if (running_)
        return StartRefused{Refusal::busy, "An operation is already running."};
    std::vector<std::string> hosts;
    try
    {
        hosts = unique_hosts(parse_targets(destination_text_or_default(request.destinations), 443));
        if (hosts.size() > MAX_PING_HOSTS)
            return invalid(TOO_MANY_PING_HOSTS);
        if (request.flags[OptionFlag::every_hop] && hosts.size() > MAX_HOP_DESTINATIONS)
            return invalid(std::string(TOO_MANY_HOP_DESTINATIONS));
        if (request.flags[OptionFlag::every_hop] && !platform::icmp_socket_available())
            return invalid("Every hop is not available on this system.");
        // Every probe would fail alike and read as a network that is down.
        if (std::string missing = icmp_echo_missing_(); !missing.empty())
            return invalid(std::move(missing));
        if (request.save_report)
            platform::check_writable_folder(request.output_folder);
    }
    catch (const std::exception& error)
    {
        return invalid(error.what());
    }

    begin_run(Operation::ping, request.output_folder, request.cloud_job_id, request.save_report);
    {
        std::lock_guard lock(runner_mutex_);
        first_target_ = hosts.front();
    }
    ping_hosts_ = hosts;
    const std::uint64_t run = run_number_;
    auto sink = [shared = shared_, run, metrics = metrics_](const PingEvent& event) {
        metrics->take(event);
        std::visit([&](const auto& item) { shared->push(run, item); }, event);
    };
    auto runner = std::make_shared<PingRunner>(stop_, std::move(sink), probe_factory_, resolver_);
    {
        std::lock_guard lock(runner_mutex_);
        ping_runner_ = runner;
    }

    PingRunOptions options;
    options.public_info = request.flags[OptionFlag::public_info];
    options.include_local_info = request.flags[OptionFlag::include_local_info];
    options.include_nslookup = request.flags[OptionFlag::include_nslookup];
    options.flags = request.flags;
    options.ping_gateway = request.include_gateway;
    options.probe_count = request.probe_count;
    options.every_hop = request.flags[OptionFlag::every_hop];
    options.collector_factory = ping_collector_;
    options.interval = ping_interval_;
    if (ping_startup_delay_)
        options.startup_delay = *ping_startup_delay_;
    std::thread([runner, stop = stop_, shared = shared_, run, hosts = std::move(hosts), options = std::move(options)] {
        std::string error = failure_text([&] { runner->run(hosts, options); });
        if (!error.empty())
        {
            stop->set();
            const std::string note = "[Ping error: " + error + "]";
            runner->add_failure();
            std::string shown = note + "\n";
            if (const std::string unwritten = failure_text([&] { runner->write("\n" + note + "\n"); });
                !unwritten.empty())
                shown += "[The report could not take this line: " + unwritten + "]\n";
            shared->push(run, LaneText{Lane::left, shown});
        }
        shared->done(run, {runner->failures(), std::move(error)});
    }).detach();
    return std::nullopt;
}

void OperationController::begin_run(Operation operation, const fs::path& folder, std::optional<std::string> job_id,
                                    bool save_report)
{
    // A new flag per run: a worker of an earlier run that is still stuck keeps its own, set flag.
    stop_->set();
    stop_ = std::make_shared<Event>();
    ++run_number_;
    std::shared_ptr<PingRunner> previous;
    {
        std::lock_guard lock(runner_mutex_);
        previous = std::exchange(ping_runner_, nullptr);
        trace_runner_.reset();
    }
    if (previous)
        previous->close();
    operation_ = operation;
    metrics_->begin_run(operation_name(operation));
    run_id_ = new_run_id();
    run_output_folder_ = folder;
    cloud_job_id_ = std::move(job_id);
    unsaved_report_ = false;
    save_report_ = save_report;
    running_ = true;
}

void OperationController::stop()
{
    if (running_)
        stop_->set();
}

std::function<void()> OperationController::waker() const
{
    return [shared = shared_] { shared->wake(); };
}

void OperationController::deliver_events_to(std::function<bool(const OperationEvent&)> sink)
{
    Shared& shared = *shared_;
    std::lock_guard guard(shared.sink_lock);
    // What is queued already goes first, so the order stays the order the events were made in.
    bool wake = false;
    std::vector<Queued> kept;
    if (sink)
        for (Queued& queued : shared.queue.drain(std::numeric_limits<std::size_t>::max()))
        {
            auto* event = std::get_if<OperationEvent>(&queued.item);
            if (event && queued.run == run_number_)
                wake = sink(*event) || wake;
            else if (!event)
                kept.push_back(std::move(queued));
        }
    for (Queued& queued : kept)
        shared.queue.push(std::move(queued));
    shared.sink = std::move(sink);
    shared.sink_run = run_number_;
    if (wake)
        shared.wake();
}

std::vector<OperationEvent> OperationController::take_events(std::size_t limit, std::chrono::milliseconds wait)
{
    std::vector<Queued> items = shared_->queue.drain(limit);
    if (items.empty() && wait.count() > 0 && limit > 0)
        if (std::optional<Queued> first = shared_->queue.pop_for(wait))
        {
            items.push_back(std::move(*first));
            for (Queued& more : shared_->queue.drain(limit - 1))
                items.push_back(std::move(more));
        }
    std::vector<OperationEvent> events;
    events.reserve(items.size());
    for (Queued& queued : items)
    {
        if (queued.run != run_number_)
            continue;
        if (auto* done = std::get_if<WorkerDone>(&queued.item))
        {
            if (running_)
                events.emplace_back(finish_run(done->failures, std::move(done->error)));
        }
        else
            events.push_back(std::move(std::get<OperationEvent>(queued.item)));
    }
    return events;
}

RunEnded OperationController::finish_run(int failures, std::string run_error)
{
    running_ = false;
    metrics_->end_run();
    RunEnded ended;
    ended.operation = operation_;
    ended.stopped = stop_->is_set();
    ended.failures = failures;
    ended.run_error = std::move(run_error);
    ended.folder = run_output_folder_;
    ended.cloud_job_id = cloud_job_id_;
    if (const std::shared_ptr<PingRunner> pinger = ping_runner())
    {
        ended.lane_status = {pinger->progress_summary("info"), pinger->progress_summary("left"),
                             pinger->progress_summary("right")};
    }
    else if (const std::shared_ptr<Runner> runner = trace_runner())
    {
        ended.lane_status = {runner->progress_summary(Lane::info), runner->progress_summary(Lane::left),
                             runner->progress_summary(Lane::right)};
    }
    if (!save_report_)
        return ended;
    try
    {
        ended.saved = save_current_report(run_output_folder_);
    }
    catch (const std::exception& error)
    {
        unsaved_report_ = true;
        ended.save_error = error.what();
    }
    return ended;
}

fs::path OperationController::save_current_report(const fs::path& folder)
{
    fs::path path;
    if (const std::shared_ptr<PingRunner> pinger = ping_runner())
        path = pinger->save(folder, filename());
    else
        path = write_report(folder, filename(), report_text());
    last_report_ = path;
    unsaved_report_ = false;
    return path;
}

std::string OperationController::report_text() const
{
    if (const std::shared_ptr<PingRunner> pinger = ping_runner())
        return pinger->snapshot();
    const std::shared_ptr<Runner> runner = trace_runner();
    return runner ? runner->snapshot() : std::string();
}

Json OperationController::report_document() const
{
    if (const std::shared_ptr<PingRunner> pinger = ping_runner())
        return pinger->document();
    const std::shared_ptr<Runner> runner = trace_runner();
    return runner ? runner->document() : Json();
}

std::string OperationController::filename() const
{
    std::string target;
    {
        std::lock_guard lock(runner_mutex_);
        target = first_target_;
    }
    if (const std::shared_ptr<PingRunner> pinger = ping_runner())
        return report_filename(pinger->source_ip(), target);
    const std::shared_ptr<Runner> runner = trace_runner();
    return report_filename(runner ? runner->source_ip() : std::nullopt, target);
}

std::shared_ptr<Runner> OperationController::trace_runner() const
{
    std::lock_guard lock(runner_mutex_);
    return trace_runner_;
}

std::shared_ptr<PingRunner> OperationController::ping_runner() const
{
    std::lock_guard lock(runner_mutex_);
    return ping_runner_;
}

} // namespace hopwatch
