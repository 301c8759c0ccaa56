#pragma once

// The shared state of a ping run, for the runner's own files only.

#include "common/path_text.h"
#include "common/user_error.h"
#include "ping/ping_runner.h"
#include "ping/probe_scheduler.h"
#include "ping/report_text.h"
#include "platform/files.h"
#include "platform/icmp_socket.h"
#include "platform/local_time.h"
#include "trace/destinations.h"

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace hopwatch
{

namespace ping_detail
{

using Clock = std::chrono::steady_clock;
using platform::iso_local_micro;
using platform::iso_local_seconds;
using platform::SystemTime;

constexpr auto JOIN_DEADLINE = std::chrono::seconds(3);

// The gateway's samples go to the right lane, the destinations' to the left.
inline Lane lane_of(const std::string& key)
{
    return key == GATEWAY ? Lane::right : Lane::left;
}

class NativeProbe : public PingProbe
{
public:
    explicit NativeProbe(const std::string& address) : ping_(address) {}
    ProbeResult probe() override { return ping_.probe(); }
    Json details() const override { return ping_.details(); }
    void close() override { ping_.close(); }

private:
    NativePing ping_;
};

// Its own type, so that a run can tell the native probes (one event loop for all) from a caller's.
struct NativeProbeFactory
{
    std::unique_ptr<PingProbe> operator()(const std::string& address) const
    {
        return std::make_unique<NativeProbe>(address);
    }
};

} // namespace ping_detail

using namespace ping_detail;

// Everything a worker touches lives here, shared with the worker threads, so a worker
// still blocked in a probe after the wind-down never reaches a freed runner.
struct PingRunner::State
{
    struct Counts
    {
        long long sent = 0;
        long long received = 0;
        double total = 0;
        std::optional<double> minimum;
        std::optional<double> maximum;
        int decimals = 0; // the most any recorded time needs
    };

    // Where a target's losses stand: the outages so far and the run of lost probes going on.
    struct Losses
    {
        std::vector<PingOutage> closed;
        std::optional<SystemTime> run_start;
        SystemTime last_lost{};
        long long run_lost = 0;
    };

    std::shared_ptr<Event> stop;
    PingEventSink emit;
    ProbeFactory probe_factory;
    Resolver resolver;

    mutable std::mutex lock;
    std::unique_ptr<TempFile> report;
    std::map<std::string, TempFile> target_reports;
    std::vector<std::string> target_order; // keys in the order their files were made
    std::map<std::string, std::string> target_addresses;
    std::map<std::string, Counts> counts;
    std::map<std::string, Losses> losses;
    // Per target one JSON line per sample, for the JSON document; kept on disk like the report.
    std::map<std::string, TempFile> target_samples;
    std::vector<std::string> hosts;
    std::optional<std::string> gateway;
    std::optional<std::string> source_ip;
    bool accepting = true;
    std::optional<std::string> finished_at;
    std::optional<SystemTime> finished_time;
    std::optional<std::string> started_at;
    Json options = Json::object(); // what the run was asked to do, for the JSON document

    std::atomic<int> failures{0};
    // Set by the wind-down and never cleared: a worker that outlives its run stops on it even
    // when the stop signal it was given is cleared and reused for a later run.
    std::atomic<bool> wound_down{false};
    std::optional<long long> probe_count; // set before any worker starts

    bool stopped() const { return wound_down.load() || stop->is_set(); }

    // Per-hop mode: per destination its hops, by key. Under the lock.
    std::map<std::string, HopAccumulator> hops;

    // Native probes go out from one event loop; a caller's probes get a thread each.
    bool probes_from_loop() const
    {
        return probe_factory.target<NativeProbeFactory>() != nullptr && platform::icmp_socket_available();
    }

    int hops_to_probe(const std::string& key)
    {
        std::lock_guard guard(lock);
        const auto found = hops.find(key);
        return found == hops.end() ? MAX_HOPS : found->second.hops_to_probe();
    }

    void hop_round(const std::string& key, const std::string& host, const std::string& address,
                   std::vector<HopProbe> round)
    {
        std::shared_ptr<const HopTable> table;
        {
            std::lock_guard guard(lock);
            if (!accepting)
                return;
            HopAccumulator& target = hops.try_emplace(key, key, host).first->second;
            target.set_address(address);
            for (const HopProbe& probe : round)
                target.add(probe);
            target.end_round(round.empty() ? std::chrono::system_clock::now() : round.front().sent);
            table = std::make_shared<const HopTable>(target.table());
        }
        emit(PingHops{lane_of(key), key, host, std::move(table), std::move(round)});
    }

    void hop_named(const std::string& address, const std::string& name)
    {
        std::lock_guard guard(lock);
        for (auto& [key, target] : hops)
            target.set_name(address, name);
    }

    std::unique_ptr<ProbeScheduler> scheduler(const PingRunOptions& options)
    {
        ProbeCallbacks callbacks;
        callbacks.stopped = [this] { return stopped(); };
        callbacks.resolve = resolver; // a copy: a lookup thread may outlive the run
        callbacks.sample =
            [this](const std::string& key, const std::string& host, const std::optional<std::string>& address,
                   long long sequence, std::optional<double> ms, const std::string& status, const Json& details,
                   SystemTime sent_at) { sample(key, host, address, sequence, ms, status, details, sent_at); };
        callbacks.ended = [this](const std::string& key, const std::string& host, const std::string& reason) {
            worker_ended(key, host, reason);
        };
        callbacks.hops_to_probe = [this](const std::string& key) { return hops_to_probe(key); };
        callbacks.hop_round = [this](const std::string& key, const std::string& host, const std::string& address,
                                     std::vector<HopProbe> round) { hop_round(key, host, address, std::move(round)); };
        callbacks.named = [this](const std::string& address, const std::string& name) { hop_named(address, name); };
        ProbeSchedule schedule;
        schedule.interval = options.interval;
        schedule.probe_count = options.probe_count;
        schedule.every_hop = options.every_hop;
        schedule.reverse_names = options.include_nslookup;
        return std::make_unique<ProbeScheduler>(std::move(callbacks), schedule);
    }

    // A worker that ended on a failure instead of a stop: its target gets no more samples, so
    // say so in the report and where the run is watched, and count it.
    void worker_ended(const std::string& key, const std::string& host, const std::string& reason) noexcept
    {
        ++failures;
        const std::string note = "[Ping of " + host + " ended: " + reason + "]\n";
        std::string unwritten;
        try
        {
            write(note);
        }
        catch (const std::exception& error)
        {
            unwritten = "[The ping report cannot take this note: " + std::string(error.what()) + "]\n";
        }
        try
        {
            if (!unwritten.empty())
                emit(LaneText{Lane::info, unwritten});
            emit(LaneText{Lane::info, note});
            emit(PingHostEnded{lane_of(key), key, host, reason});
        }
        catch (...)
        {
            // Nowhere left to tell; the failure count above still shows it.
        }
    }

    void write(const std::string& text)
    {
        std::lock_guard guard(lock);
        if (!report)
            throw std::logic_error("The ping report is closed");
        report->append(text);
    }

    // `sent_at`: when the probe went out (the worker's cycle start); the sample time when not known.
    void sample(const std::string& key, const std::string& host, const std::optional<std::string>& address,
                long long sequence, std::optional<double> ms, const std::string& status, const Json& details_in,
                std::optional<SystemTime> sent_at = std::nullopt);

    void worker(const std::string& key, const std::string& host, std::chrono::milliseconds interval);

    static void note_loss(Losses& target, bool answered, SystemTime sent_at)
    {
        if (!answered)
        {
            if (!target.run_start)
                target.run_start = sent_at;
            target.last_lost = sent_at;
            ++target.run_lost;
            return;
        }
        if (target.run_start && target.run_lost >= OUTAGE_MIN_LOST)
            target.closed.push_back(
                {*target.run_start, sent_at, seconds_between(*target.run_start, sent_at), target.run_lost});
        target.run_start.reset();
        target.run_lost = 0;
    }

    static double seconds_between(SystemTime from, SystemTime to)
    {
        const double seconds = std::chrono::duration<double>(to - from).count();
        return std::max(0.0, std::round(seconds * 1000.0) / 1000.0);
    }

    // Caller holds the lock.
    std::vector<PingOutage> outages_of(const std::string& key) const
    {
        const auto found = losses.find(key);
        if (found == losses.end())
            return {};
        const Losses& target = found->second;
        std::vector<PingOutage> result = target.closed;
        if (target.run_start && target.run_lost >= OUTAGE_MIN_LOST)
            result.push_back({*target.run_start, std::nullopt,
                              seconds_between(*target.run_start, finished_time.value_or(target.last_lost)),
                              target.run_lost});
        return result;
    }

    // outages_of(key).size() without the copy. Caller holds the lock.
    std::size_t outage_total(const std::string& key) const
    {
        const auto found = losses.find(key);
        if (found == losses.end())
            return 0;
        const Losses& target = found->second;
        return target.closed.size() + (target.run_start && target.run_lost >= OUTAGE_MIN_LOST ? 1 : 0);
    }

    // Caller holds the lock.
    long long outage_count(std::string_view lane) const
    {
        long long total = 0;
        if (lane == "right")
            return static_cast<long long>(outage_total(std::string(GATEWAY)));
        for (const std::string& host : hosts)
            total += static_cast<long long>(outage_total(host));
        return total;
    }

    // Caller holds the lock.
    void write_outages(std::ostream& output) const;

    // Per destination of a per-hop run its final hop table. Caller holds the lock.
    void write_hops(std::ostream& output) const;

    // Destinations with a hop table: the run's order, then any others. Caller holds the lock.
    std::vector<std::string> hop_order() const
    {
        std::vector<std::string> order;
        for (const std::string& host : hosts)
            if (hops.count(host) && std::find(order.begin(), order.end(), host) == order.end())
                order.push_back(host);
        for (const auto& [key, table] : hops)
            if (std::find(order.begin(), order.end(), key) == order.end())
                order.push_back(key);
        return order;
    }

    std::string progress_summary(std::string_view lane) const;

    // Caller holds the lock.
    std::string target_summary(const std::string& key) const;

    // Targets with a block, in report order. Caller holds the lock.
    std::vector<std::string> report_order() const
    {
        std::vector<std::string> order;
        auto add = [&](const std::string& key) {
            if (target_reports.count(key) && std::find(order.begin(), order.end(), key) == order.end())
                order.push_back(key);
        };
        for (const std::string& host : hosts)
            add(host);
        for (const std::string& key : target_order)
            add(key);
        return order;
    }

    // Caller holds the lock.
    std::string address_of(const std::string& key) const
    {
        const auto found = target_addresses.find(key);
        return found == target_addresses.end() ? "unresolved" : found->second;
    }

    // Caller holds the lock.
    void write_statistics(std::ostream& output, const std::string& key, const std::string& address) const;

    // Caller holds the lock.
    void write_to(std::ostream& output) const;
};

} // namespace hopwatch
