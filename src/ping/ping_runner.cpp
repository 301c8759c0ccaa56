/*
 * Runs one ping operation from start to wind-down and answers questions about it from the shared
 * State. run() occupies the control thread: it launches the probing of each target, has the
 * collector gather network facts, and then waits for the stop signal. Workers put their results
 * into State until run() closes it to them after a bounded wait. Queries such as statistics() take
 * State's lock, so they can be called while a run is going on.
 */
#include "ping/ping_runner_state.h"

#include <cmath>
#include <thread>

namespace hopwatch
{

ProbeFactory native_probe_factory()
{
    return NativeProbeFactory{};
}

Resolver native_resolver()
{
    return [](const std::string& host) { return resolve(host); };
}

// A missing sink becomes one that does nothing, and an empty factory or resolver falls back to the
// native one, so later code calls them without a test. A missing stop signal is refused because
// run() waits on it.
PingRunner::PingRunner(std::shared_ptr<Event> stop, PingEventSink emit, ProbeFactory probe_factory, Resolver resolver)
    : state_(std::make_shared<State>())
{
    if (!stop)
        throw std::invalid_argument("PingRunner needs a stop signal");
    state_->stop = std::move(stop);
    state_->emit = emit ? std::move(emit) : PingEventSink([](const PingEvent&) {});
    state_->probe_factory = probe_factory ? std::move(probe_factory) : native_probe_factory();
    state_->resolver = resolver ? std::move(resolver) : native_resolver();
    state_->report = std::make_unique<TempFile>();
}

// Releases only this object's share of State; a detached worker still stuck in a probe keeps it
// alive through its own.
PingRunner::~PingRunner() = default;

void PingRunner::run(const std::vector<std::string>& hosts, const PingRunOptions& options)
{
    State& state = *state_;
    const auto started = Clock::now();
    const auto started_at = std::chrono::system_clock::now();
    {
        std::lock_guard guard(state.lock);
        state.hosts = hosts;
        state.started_at = iso_local_seconds(started_at);
        state.options = Json::object();
        state.options["destinations"] = hosts;
        state.options["public_info"] = options.public_info;
        state.options["include_local_info"] = options.include_local_info;
        state.options["include_nslookup"] = options.include_nslookup;
        state.options["ping_gateway"] = options.ping_gateway;
        state.options["interval_ms"] = options.interval.count();
        if (options.every_hop)
            state.options["every_hop"] = true;
    }
    state.probe_count = options.probe_count;

    std::vector<std::shared_ptr<Event>> launched;
    // The callbacks hold the state; the scheduler ends with this run.
    std::unique_ptr<ProbeScheduler> scheduler;
    auto launch = [&](const std::string& key, const std::string& host) {
        // Targets go to one shared scheduler, created at the first launch, or to a thread each.
        // Without a launch the scheduler stays null.
        if (state.probes_from_loop())
        {
            if (!scheduler)
                scheduler = state.scheduler(options);
            scheduler->launch(key, host, key != GATEWAY);
            return;
        }
        // Stands in for join(), which a detached thread does not allow; it is set after the
        // handlers, so a failed worker signals its end too.
        auto done = std::make_shared<Event>();
        // Detached so a worker stuck in a probe never holds up the exit; it owns the state it uses.
        std::thread([shared = state_, key, host, interval = options.interval, done] {
            // An exception leaving a thread function would terminate the process, so it is turned
            // into an ended worker here.
            try
            {
                shared->worker(key, host, interval);
            }
            catch (const std::exception& error)
            {
                shared->worker_ended(key, host, error.what());
            }
            catch (...)
            {
                shared->worker_ended(key, host, "unknown error");
            }
            done->set();
        }).detach();
        launched.push_back(std::move(done));
    };

    std::unique_ptr<PingCollector> collector;
    std::exception_ptr failure;
    try
    {
        std::string header = "Hopwatch continuous ping\nStarted: " + iso_local_micro(started_at) +
                             "\nInterval: 1 second; timeout: 1000 ms\n";
        for (const std::string& host : hosts)
            header += "Ping destination : " + host + "\n";
        header += std::string("Include DNS Lookup : ") + (options.include_nslookup ? "yes" : "no") + "\n";
        state.write(header);

        const TextSink info = [&state](const std::string& text) {
            state.write(text);
            state.emit(LaneText{Lane::info, text});
        };

        // Without public info the destinations are probed at once and the collection runs
        // alongside; with it they wait for the lookup and the startup delay below.
        if (!options.public_info)
            for (const std::string& host : hosts)
                launch(host, host);

        const CollectorFactory& factory =
            options.collector_factory ? options.collector_factory : trace_collector_factory();
        const TextSink drop = [](const std::string&) {};
        // Leaving out the local info only discards its text: local_network() is still called, and
        // the sink is replaced before the public IP step.
        collector = factory(options.include_local_info ? info : drop, state.stop);
        if (!collector)
            throw std::logic_error("No collector for the ping run");

        collector->local_network();

        bool delay_stopped = false;
        if (options.public_info)
        {
            state.emit(PingStatus{"Collecting Public IP Info before ping starts…"});
            collector->set_emit(info);
            collector->collect_public_ip(true);
            {
                std::lock_guard guard(state.lock);
                state.source_ip = collector->source_ip();
            }
            const auto elapsed = Clock::now() - started;
            // The delay counts from the start of the run. With 5000 ms asked and 1800 ms already
            // spent, 3200 ms remain and the status says 3 seconds. After 6000 ms the difference is
            // negative, is clamped to zero, and no countdown is shown.
            const auto remaining = std::max<Clock::duration>(Clock::duration::zero(), options.startup_delay - elapsed);
            if (remaining > Clock::duration::zero())
            {
                const double seconds = std::chrono::duration<double>(remaining).count();
                state.emit(PingStatus{"IP lookup complete. Ping starts in " +
                                      std::to_string(static_cast<long long>(std::nearbyint(seconds))) + " seconds…"});
            }
            // A stop during the delay means no destination is launched, and delay_stopped then
            // skips the gateway, the lookups and the final wait.
            if (state.stop->wait_for(remaining))
                delay_stopped = true;
            else
                for (const std::string& host : hosts)
                    launch(host, host);
        }

        if (!delay_stopped)
        {
            const std::optional<std::string> gateway = collector->gateway();
            if (!options.ping_gateway)
                state.write("[Default gateway left out of this run.]\n");
            else if (gateway && !state.stop->is_set())
            {
                {
                    std::lock_guard guard(state.lock);
                    state.gateway = gateway;
                }
                state.write("Ping gateway : " + *gateway + "\n");
                // Announced before the launch, so the sink learns of the gateway ahead of its
                // first sample.
                state.emit(PingGateway{*gateway});
                launch(std::string(GATEWAY), *gateway);
            }
            else if (!state.stop->is_set())
            {
                state.emit(PingGateway{std::nullopt});
                state.write("[Default IPv4 gateway unavailable; destination pings continue.]\n");
            }

            // The destinations are already launched here, so this lookup does not hold them up.
            if (!options.public_info)
            {
                collector->set_emit(info);
                collector->collect_public_ip(false);
                std::lock_guard guard(state.lock);
                state.source_ip = collector->source_ip();
            }

            if (options.include_nslookup)
                for (const std::string& host : hosts)
                {
                    if (state.stop->is_set())
                        break;
                    info(target_heading(host + " — DNS Lookup"));
                    (void)collector->command({"nslookup", host}, 35);
                }

            state.stop->wait();
        }
    }
    catch (...)
    {
        // Kept until the wind-down is done, so a failed run still stops its workers and records
        // its finish time before the caller sees the error.
        failure = std::current_exception();
    }

    state.wound_down = true;
    state.stop->set();
    // One deadline covers the scheduler and the workers together: time used by one shortens the
    // wait for the next, so several stuck workers cost no more than a single one.
    const auto deadline = Clock::now() + JOIN_DEADLINE;
    if (scheduler)
        scheduler->stop(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()));
    for (const auto& done : launched)
    {
        const auto left = deadline - Clock::now();
        if (left > Clock::duration::zero())
            (void)done->wait_for(left);
    }
    {
        std::lock_guard guard(state.lock);
        // Workers that missed the deadline may still deliver results; clearing this under the lock
        // keeps them out of the finished run.
        state.accepting = false;
        state.finished_time = std::chrono::system_clock::now();
        state.finished_at = iso_local_seconds(*state.finished_time);
        for (auto& [key, target] : state.hops)
            target.finish(*state.finished_time);
    }
    scheduler.reset();
    if (failure)
        std::rethrow_exception(failure);
}

void PingRunner::write(const std::string& text)
{
    state_->write(text);
}

void PingRunner::sample(const std::string& key, const std::string& host, const std::optional<std::string>& address,
                        long long sequence, std::optional<double> ms, const std::string& status, const Json& details)
{
    state_->sample(key, host, address, sequence, ms, status, details);
}

void PingRunner::hop_round(const std::string& key, const std::string& host, const std::string& address,
                           std::vector<HopProbe> round)
{
    state_->hop_round(key, host, address, std::move(round));
}

void PingRunner::worker(const std::string& key, const std::string& host, std::chrono::milliseconds interval)
{
    state_->worker(key, host, interval);
}

std::string PingRunner::progress_summary(std::string_view lane) const
{
    return state_->progress_summary(lane);
}

// The lock is held across the loop so the targets' figures belong to one moment. The gateway is
// listed by its address, or by its key while none is known.
std::vector<PingRunner::TargetStatistics> PingRunner::statistics() const
{
    std::vector<TargetStatistics> result;
    std::lock_guard guard(state_->lock);
    for (const std::string& key : state_->report_order())
    {
        const std::string address = state_->address_of(key);
        std::ostringstream text;
        state_->write_statistics(text, key, address);
        const auto counts = state_->counts.find(key);
        result.push_back({key, key == GATEWAY ? state_->gateway.value_or(key) : key, text.str(),
                          counts != state_->counts.end() ? counts->second.sent : 0,
                          counts != state_->counts.end() ? counts->second.received : 0});
    }
    return result;
}

std::vector<HopTable> PingRunner::hop_tables() const
{
    std::lock_guard guard(state_->lock);
    std::vector<HopTable> tables;
    for (const std::string& key : state_->hop_order())
        tables.push_back(state_->hops.at(key).table());
    return tables;
}

std::size_t PingRunner::held_in_memory() const
{
    std::lock_guard guard(state_->lock);
    std::size_t bytes = state_->report ? state_->report->held() : 0;
    for (const auto& [key, file] : state_->target_reports)
        bytes += file.held();
    for (const auto& [key, file] : state_->target_samples)
        bytes += file.held();
    return bytes;
}

std::vector<PingOutage> PingRunner::outages(const std::string& key) const
{
    std::lock_guard guard(state_->lock);
    return state_->outages_of(key);
}

std::size_t PingRunner::outage_total(const std::string& key) const
{
    std::lock_guard guard(state_->lock);
    return state_->outage_total(key);
}

std::string PingRunner::target_summary(const std::string& key) const
{
    std::lock_guard guard(state_->lock);
    return state_->target_summary(key);
}

long long PingRunner::outage_count(std::string_view lane) const
{
    std::lock_guard guard(state_->lock);
    return state_->outage_count(lane);
}

// The lock keeps the files from vanishing under a thread that holds it for write_to(). A second
// call finds nothing left to release.
void PingRunner::close()
{
    std::lock_guard guard(state_->lock);
    state_->report.reset();
    state_->target_reports.clear();
    state_->target_samples.clear();
}

// The mutex is not recursive: a caller holding it for write_to() would block itself by calling a
// method here that locks, such as outages() or gateway().
std::mutex& PingRunner::lock() const
{
    return state_->lock;
}

// Empty until run() has asked the collector: before the destinations start when public info is
// wanted, otherwise after they were launched.
std::optional<std::string> PingRunner::source_ip() const
{
    std::lock_guard guard(state_->lock);
    return state_->source_ip;
}

// run() stores the address just before launching the gateway's probes, so a run told to leave the
// gateway out does not fill this in.
std::optional<std::string> PingRunner::gateway() const
{
    std::lock_guard guard(state_->lock);
    return state_->gateway;
}

// The counter is atomic, so it is read and raised without the lock.
int PingRunner::failures() const
{
    return state_->failures.load();
}

void PingRunner::add_failure()
{
    ++state_->failures;
}

} // namespace hopwatch
