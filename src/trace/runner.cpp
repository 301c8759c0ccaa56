#include "trace/runner.h"

#include "common/queue.h"
#include "trace/traceroute_output.h"

#include <algorithm>
#include <array>
#include <exception>
#include <map>
#include <optional>
#include <thread>
#include <utility>

namespace hopwatch
{

namespace
{

constexpr int NSLOOKUP_TIMEOUT = 45;
constexpr int ICMP_TIMEOUT = 180;
constexpr int TCP_TIMEOUT = 240;
constexpr std::string_view DASH = "\xE2\x80\x94"; // em dash

// The section key and lane of the text a thread emits.
struct Place
{
    SectionKey key{-1};
    Lane lane = Lane::info;
};

thread_local Place* current_place = nullptr;

class PlaceScope
{
public:
    PlaceScope(SectionKey key, Lane lane) : place_{std::move(key), lane}, previous_(current_place)
    {
        current_place = &place_;
    }
    ~PlaceScope() { current_place = previous_; }
    PlaceScope(const PlaceScope&) = delete;
    PlaceScope& operator=(const PlaceScope&) = delete;

    void set(SectionKey key, Lane lane)
    {
        place_.key = std::move(key);
        place_.lane = lane;
    }

private:
    Place place_;
    Place* previous_;
};

} // namespace

std::string_view lane_name(Lane lane)
{
    switch (lane)
    {
    case Lane::info:
        return "info";
    case Lane::left:
        return "left";
    case Lane::right:
        return "right";
    }
    return "info";
}

struct Runner::Job
{
    int i = 0;
    int j = 0;
    int p = 0;
    std::string host;
    std::string address;
    int port = 0;
    int ordinal = 0;
    int total = 0;
    bool several_ports = false;
};

// The single thread that runs TCP jobs one after another, beside the ICMP traceroutes.
class Runner::TcpWorker
{
public:
    explicit TcpWorker(Runner& runner) : runner_(runner), thread_([this] { work(); }) {}

    // Without finish() (run is failing), queued jobs are dropped.
    ~TcpWorker()
    {
        if (thread_.joinable())
        {
            abandon_ = true;
            jobs_.push(std::nullopt);
            thread_.join();
        }
    }

    TcpWorker(const TcpWorker&) = delete;
    TcpWorker& operator=(const TcpWorker&) = delete;

    void queue(Job job) { jobs_.push(std::move(job)); }

    // Waits for every queued job and rethrows the first failure in queue order.
    void finish()
    {
        jobs_.push(std::nullopt);
        thread_.join();
        for (const std::exception_ptr& error : errors_)
            if (error)
                std::rethrow_exception(error);
    }

private:
    void work()
    {
        for (;;)
        {
            std::optional<std::optional<Job>> item = jobs_.pop_for(std::chrono::seconds(1));
            if (!item)
                continue;
            if (!item->has_value())
                return;
            if (abandon_)
                continue;
            try
            {
                runner_.run_tcp_job(**item);
            }
            catch (...)
            {
                errors_.push_back(std::current_exception());
            }
        }
    }

    Runner& runner_;
    Queue<std::optional<Job>> jobs_;
    std::atomic<bool> abandon_{false};
    std::vector<std::exception_ptr> errors_; // only the worker writes, read after join
    std::thread thread_;
};

// Sends everything emitted during run to the recording sink, and restores the owner's sink after.
class Runner::EmitOverride
{
public:
    explicit EmitOverride(Runner& runner) : runner_(runner)
    {
        saved_ = runner_.facts_.set_emit([&runner](const std::string& text) { runner.record_and_show(text, true); });
    }
    ~EmitOverride() { runner_.facts_.set_emit(std::move(saved_)); }
    EmitOverride(const EmitOverride&) = delete;
    EmitOverride& operator=(const EmitOverride&) = delete;

private:
    Runner& runner_;
    TextSink saved_;
};

TracePools trace_pools(int jobs)
{
    jobs = std::clamp(jobs, 1, MAX_TRACE_JOBS);
    return {jobs, jobs, jobs};
}

struct Runner::PlanEntry
{
    int i = 0;
    std::string host;
    std::vector<int> ports;
    std::vector<std::string> addresses;
};

// A fixed number of threads taking tasks in the order they were submitted.
class Runner::Pool
{
public:
    explicit Pool(std::size_t size)
    {
        for (std::size_t n = 0; n < std::max<std::size_t>(size, 1); ++n)
            threads_.emplace_back([this] { work(); });
    }
    ~Pool() { finish(); }
    Pool(const Pool&) = delete;
    Pool& operator=(const Pool&) = delete;

    // A task must not throw.
    void submit(std::function<void()> task) { tasks_.push(std::move(task)); }

    // Runs every submitted task to its end.
    void finish()
    {
        for (std::size_t n = 0; n < threads_.size(); ++n)
            tasks_.push(nullptr);
        threads_.clear(); // joins
    }

private:
    void work()
    {
        for (;;)
        {
            std::optional<std::function<void()>> task = tasks_.pop_for(std::chrono::seconds(1));
            if (!task)
                continue;
            if (!*task)
                return;
            (*task)();
        }
    }

    Queue<std::function<void()>> tasks_;
    std::vector<std::jthread> threads_;
};

// One lane's live text during a parallel run: the block that is next in report order streams as it
// comes; the blocks behind it are held and shown whole once every block before them has finished.
class Runner::LiveOrder
{
public:
    LiveOrder(Lane lane, std::function<void(Lane, const std::string&)> live) : lane_(lane), live_(std::move(live)) {}

    // The lane's blocks in report order, before any of them shows anything.
    void open(std::vector<SectionKey> blocks)
    {
        std::lock_guard lock(mutex_);
        for (const SectionKey& block : blocks)
            slots_[block];
        order_ = std::move(blocks);
        head_ = 0;
    }

    void show(const SectionKey& block, const std::string& text)
    {
        std::lock_guard lock(mutex_);
        const auto slot = slots_.find(block);
        if (slot == slots_.end() || (head_ < order_.size() && order_[head_] == block))
            pass(text);
        else
            slot->second.held += text;
    }

    void finish(const SectionKey& block)
    {
        std::lock_guard lock(mutex_);
        const auto slot = slots_.find(block);
        if (slot == slots_.end())
            return;
        slot->second.done = true;
        while (head_ < order_.size() && slots_[order_[head_]].done)
        {
            if (++head_ < order_.size())
                release(order_[head_]);
        }
    }

    // Everything still held, in report order (a stopped or failed run leaves blocks unfinished).
    void flush()
    {
        std::lock_guard lock(mutex_);
        for (; head_ < order_.size(); ++head_)
            release(order_[head_]);
    }

private:
    struct Slot
    {
        std::string held;
        bool done = false;
    };

    void release(const SectionKey& block)
    {
        std::string text = std::move(slots_[block].held);
        slots_[block].held.clear();
        if (!text.empty())
            pass(text);
    }

    void pass(const std::string& text)
    {
        if (live_)
            live_(lane_, text);
    }

    const Lane lane_;
    const std::function<void(Lane, const std::string&)> live_;
    std::mutex mutex_;
    std::vector<SectionKey> order_;
    std::map<SectionKey, Slot> slots_;
    std::size_t head_ = 0;
};

namespace
{

// Failures of the tasks of a parallel run; the first in report order is raised again from run.
class TaskFailures
{
public:
    template <class Work> void guard(const SectionKey& key, Work&& work)
    {
        try
        {
            work();
        }
        catch (...)
        {
            std::lock_guard lock(mutex_);
            errors_.emplace(key, std::current_exception());
        }
    }

    void rethrow_first()
    {
        std::lock_guard lock(mutex_);
        if (!errors_.empty())
            std::rethrow_exception(errors_.begin()->second);
    }

private:
    std::mutex mutex_;
    std::multimap<SectionKey, std::exception_ptr> errors_;
};

// The block of the live order a piece of text belongs to: the ICMP heading and traceroute of an
// address are one block of the left lane.
SectionKey live_block(Lane lane, const SectionKey& key)
{
    if (lane == Lane::left && key.size() > 2)
        return {key[0], key[1]};
    return key;
}

template <class Entry> std::pair<int, int> trace_totals(const std::vector<Entry>& plan)
{
    int icmp_total = 0;
    int tcp_total = 0;
    for (const Entry& entry : plan)
    {
        icmp_total += static_cast<int>(entry.addresses.size());
        tcp_total += static_cast<int>(entry.addresses.size() * entry.ports.size());
    }
    return {icmp_total, tcp_total};
}

} // namespace

Runner::Runner(TextSink emit, std::shared_ptr<Event> stop, DiagnosticCommands commands)
    : stop_(stop ? std::move(stop) : std::make_shared<Event>()), facts_(std::move(emit), stop_, std::move(commands))
{}

Runner::~Runner() = default;

void Runner::set_emit(TextSink emit)
{
    facts_.set_emit(std::move(emit));
}

void Runner::emit_text(const std::string& text)
{
    facts_.emit_text(text);
}

void Runner::record_and_show(const std::string& text, bool display)
{
    const Place place = current_place != nullptr ? *current_place : Place{};
    {
        std::lock_guard lock(report_lock_);
        sections_[place.key].push_back(text);
    }
    if (display)
        show(place.lane, text);
}

void Runner::record(const std::string& text)
{
    record_and_show(text, false);
}

void Runner::show(Lane lane, const std::string& text)
{
    if (const std::unique_ptr<LiveOrder>& order = live_order_[static_cast<std::size_t>(lane)])
    {
        const SectionKey key = current_place != nullptr ? current_place->key : SectionKey{-1};
        order->show(live_block(lane, key), text);
        return;
    }
    if (options_.live)
        options_.live(lane, text);
}

void Runner::report_status(Lane lane, const std::string& text)
{
    if (options_.status)
        options_.status(lane, text);
}

std::string Runner::command(const std::vector<std::string>& args, int timeout_seconds, bool stream)
{
    return facts_.command(args, timeout_seconds, stream);
}

void Runner::local_network()
{
    facts_.local_network();
}

void Runner::collect_public_ip(bool public_info)
{
    facts_.collect_public_ip(public_info);
}

std::string Runner::heading(const std::string& host, const std::string& address) const
{
    if (address == host)
        return target_heading(host);
    return target_heading(host + " " + std::string(DASH) + " IPv4 " + address);
}

Runner::PlanEntry Runner::look_up(int i, const HostPorts& destination, int count)
{
    const std::string& h = destination.host;
    PlaceScope place({i, -1, 0}, Lane::info);
    const bool any_trace = options_.flags[OptionFlag::enable_tracert] || options_.flags[OptionFlag::enable_tracetcp];
    const bool domain = !canonical_ip(h).has_value();
    const bool resolve_all = options_.flags[OptionFlag::trace_all_ips] && domain && any_trace;
    std::string lookup;
    if (options_.flags[OptionFlag::include_nslookup] || resolve_all)
    {
        ++dns_total_;
        if (options_.flags[OptionFlag::include_nslookup])
        {
            emit_text(target_heading(h + " " + std::string(DASH) + " DNS Lookup"));
            emit_text("> nslookup " + h + "\n");
        }
        report_status(Lane::info, "DNS Lookup: lookup " + std::to_string(i + 1) + "/" + std::to_string(count) + " " +
                                      std::string(DASH) + " " + h);
        lookup = command(facts_.commands().nslookup(h), NSLOOKUP_TIMEOUT, options_.flags[OptionFlag::include_nslookup]);
        if (options_.flags[OptionFlag::include_nslookup])
            emit_text("\n");
        if (!stop_->is_set())
            ++dns_done_;
        std::lock_guard lock(report_lock_);
        lookups_[i] = Json{{"host", h}, {"answers", nslookup_answers(lookup)}};
    }
    std::vector<std::string> addresses = resolve_all ? nslookup_ipv4(lookup) : std::vector<std::string>{h};
    if (resolve_all && addresses.empty() && !stop_->is_set())
    {
        facts_.add_failure();
        emit_text("[" + h + ": no IPv4 answer addresses found; traces skipped.]\n");
    }
    if (any_trace)
    {
        std::lock_guard lock(report_lock_);
        for (std::size_t j = 0; j < addresses.size(); ++j)
            sections_[{i, static_cast<int>(j), 0}] = {heading(h, addresses[j])};
    }
    return {i, h, destination.ports, std::move(addresses)};
}

void Runner::run_icmp_trace(const PlanEntry& entry, std::size_t j, int ordinal, int total, const std::string& udp_note)
{
    const std::string& address = entry.addresses[j];
    PlaceScope place({entry.i, static_cast<int>(j), 0}, Lane::left);
    if (!options_.flags[OptionFlag::enable_tracert])
        return;
    show(Lane::left, heading(entry.host, address));
    place.set({entry.i, static_cast<int>(j), 1}, Lane::left);
    emit_text("> tracert -w 1000 -d " + address + "\n");
    report_status(Lane::left, "ICMP: " + std::to_string(ordinal) + "/" + std::to_string(total) + " " +
                                  std::string(DASH) + " " + address);
    if (!udp_note.empty())
        emit_text(udp_note);
    const DiagnosticCommands& commands = facts_.commands();
    const std::string output =
        command(udp_note.empty() ? commands.icmp_trace(address) : commands.udp_trace(address), ICMP_TIMEOUT, true);
    note_traceroute({entry.i, static_cast<int>(j), 1},
                    Json{{"host", entry.host}, {"address", address}, {"port", nullptr}}, output);
    emit_text("\n");
    if (!stop_->is_set())
        ++left_done_;
}

std::vector<Runner::Job> Runner::tcp_jobs(const PlanEntry& entry, int& ordinal, int total) const
{
    std::vector<Job> jobs;
    for (std::size_t j = 0; j < entry.addresses.size(); ++j)
        for (std::size_t p = 0; p < entry.ports.size(); ++p)
            jobs.push_back({entry.i, static_cast<int>(j), static_cast<int>(p), entry.host, entry.addresses[j],
                            entry.ports[p], ++ordinal, total, entry.ports.size() > 1});
    return jobs;
}

void Runner::run(const std::vector<Destination>& destinations, const TraceOptions& options)
{
    const std::vector<HostPorts> hosts = group_by_host(destinations);

    left_enabled_ = options.flags[OptionFlag::enable_tracert];
    right_enabled_ = options.flags[OptionFlag::enable_tracetcp];
    dns_done_ = 0;
    dns_total_ = 0;
    options_ = options;
    struct OptionsReset
    {
        TraceOptions& options;
        ~OptionsReset() { options = {}; }
    } options_reset{options_};
    EmitOverride recording(*this);
    PlaceScope place({-1}, Lane::info);
    {
        Json asked = Json::object();
        Json list = Json::array();
        for (const Destination& destination : destinations)
            list.push_back(Json{{"host", destination.host}, {"port", destination.port}});
        asked["destinations"] = std::move(list);
        asked["public_info"] = options.flags[OptionFlag::public_info];
        asked["trace_all_ips"] = options.flags[OptionFlag::trace_all_ips];
        asked["enable_tracert"] = options.flags[OptionFlag::enable_tracert];
        asked["enable_tracetcp"] = options.flags[OptionFlag::enable_tracetcp];
        asked["include_local_info"] = options.flags[OptionFlag::include_local_info];
        asked["include_nslookup"] = options.flags[OptionFlag::include_nslookup];
        std::lock_guard lock(report_lock_);
        run_options_ = std::move(asked);
        lookups_.clear();
        traceroutes_.clear();
    }
    // Asked once per trace: a grant during the run changes nothing half-way.
    const DiagnosticCommands& commands = facts_.commands();
    std::string udp_note;
    if (options.flags[OptionFlag::enable_tracert] && commands.icmp_probes_missing && commands.udp_trace)
        if (const std::string missing = commands.icmp_probes_missing(); !missing.empty())
            udp_note = "[" + missing + "; this trace sends UDP probes instead.]\n";

    if (options.jobs > 1)
    {
        run_parallel(hosts, udp_note);
        return;
    }

    if (options.flags[OptionFlag::include_local_info])
        local_network();
    collect_public_ip(options.flags[OptionFlag::public_info]);

    std::vector<PlanEntry> plan;
    const int count = static_cast<int>(hosts.size());
    for (int i = 0; i < count; ++i)
    {
        if (stop_->is_set())
            break;
        plan.push_back(look_up(i, hosts[static_cast<std::size_t>(i)], count));
    }

    const auto [icmp_total, tcp_total] = trace_totals(plan);
    left_done_ = 0;
    left_total_ = icmp_total;
    right_done_ = 0;
    right_total_ = tcp_total;

    TcpWorker worker(*this);
    int ordinal = 0;
    int earlier_addresses = 0;
    for (const PlanEntry& entry : plan)
    {
        if (stop_->is_set())
            break;
        if (options.flags[OptionFlag::enable_tracetcp])
            for (Job& job : tcp_jobs(entry, ordinal, tcp_total))
                worker.queue(std::move(job));
        for (std::size_t j = 0; j < entry.addresses.size(); ++j)
        {
            if (stop_->is_set())
                break;
            run_icmp_trace(entry, j, earlier_addresses + static_cast<int>(j) + 1, icmp_total, udp_note);
        }
        earlier_addresses += static_cast<int>(entry.addresses.size());
    }
    report_status(Lane::left, "ICMP: " + progress_summary(Lane::left));
    worker.finish();
}

void Runner::run_parallel(const std::vector<HostPorts>& hosts, const std::string& udp_note)
{
    const TracePools pools = trace_pools(options_.jobs);
    const int count = static_cast<int>(hosts.size());
    TaskFailures failures;
    struct OrderReset
    {
        std::array<std::unique_ptr<LiveOrder>, 3>& order;
        ~OrderReset()
        {
            for (std::unique_ptr<LiveOrder>& lane : order)
                lane.reset();
        }
    } order_reset{live_order_};
    for (const Lane lane : {Lane::info, Lane::left, Lane::right})
        live_order_[static_cast<std::size_t>(lane)] = std::make_unique<LiveOrder>(lane, options_.live);
    LiveOrder& info = *live_order_[static_cast<std::size_t>(Lane::info)];
    LiveOrder& left = *live_order_[static_cast<std::size_t>(Lane::left)];
    LiveOrder& right = *live_order_[static_cast<std::size_t>(Lane::right)];

    std::vector<SectionKey> info_blocks{{-1}};
    for (int i = 0; i < count; ++i)
        info_blocks.push_back({i, -1, 0});
    info.open(std::move(info_blocks));

    // The public IP can take two service time-outs behind a captive portal; nothing waits for it.
    std::jthread facts([this, &failures, &info] {
        failures.guard({-1}, [this] {
            PlaceScope place({-1}, Lane::info);
            if (options_.flags[OptionFlag::include_local_info])
                local_network();
            collect_public_ip(options_.flags[OptionFlag::public_info]);
        });
        failures.guard({-1}, [&info] { info.finish({-1}); });
    });

    std::vector<std::optional<PlanEntry>> entries(static_cast<std::size_t>(count));
    {
        Pool lookups(static_cast<std::size_t>(std::min(pools.lookups, count)));
        for (int i = 0; i < count; ++i)
            lookups.submit([this, i, count, &hosts, &entries, &failures, &info] {
                const SectionKey key{i, -1, 0};
                failures.guard(key, [&] {
                    if (!stop_->is_set())
                        entries[static_cast<std::size_t>(i)] = look_up(i, hosts[static_cast<std::size_t>(i)], count);
                });
                failures.guard(key, [&] { info.finish(key); });
            });
    }

    std::vector<PlanEntry> plan;
    for (std::optional<PlanEntry>& entry : entries)
    {
        if (!entry)
            break;
        plan.push_back(std::move(*entry));
    }
    const auto [icmp_total, tcp_total] = trace_totals(plan);
    left_done_ = 0;
    left_total_ = icmp_total;
    right_done_ = 0;
    right_total_ = tcp_total;

    std::vector<SectionKey> left_blocks;
    std::vector<Job> jobs;
    int ordinal = 0;
    for (const PlanEntry& entry : plan)
    {
        if (options_.flags[OptionFlag::enable_tracert])
            for (std::size_t j = 0; j < entry.addresses.size(); ++j)
                left_blocks.push_back({entry.i, static_cast<int>(j)});
        if (options_.flags[OptionFlag::enable_tracetcp])
            for (Job& job : tcp_jobs(entry, ordinal, tcp_total))
                jobs.push_back(std::move(job));
    }
    std::vector<SectionKey> right_blocks;
    for (const Job& job : jobs)
        right_blocks.push_back({job.i, job.j, 2, job.p});
    left.open(left_blocks);
    right.open(right_blocks);

    {
        Pool icmp(std::min<std::size_t>(static_cast<std::size_t>(pools.icmp), left_blocks.size()));
        Pool tcp(std::min<std::size_t>(static_cast<std::size_t>(pools.tcp), jobs.size()));
        // In report order, so each lane's next block is among the first to start.
        std::size_t next_job = 0;
        int earlier_addresses = 0;
        for (const PlanEntry& entry : plan)
        {
            for (; next_job < jobs.size() && jobs[next_job].i == entry.i; ++next_job)
                tcp.submit([this, job = jobs[next_job], &failures, &right] {
                    const SectionKey key{job.i, job.j, 2, job.p};
                    failures.guard(key, [&] { run_tcp_job(job); });
                    failures.guard(key, [&] { right.finish(key); });
                });
            if (options_.flags[OptionFlag::enable_tracert])
                for (std::size_t j = 0; j < entry.addresses.size(); ++j)
                    icmp.submit([this, &entry, j, ordinal = earlier_addresses + static_cast<int>(j) + 1, icmp_total,
                                 &udp_note, &failures, &left] {
                        const SectionKey key{entry.i, static_cast<int>(j)};
                        failures.guard(key, [&] {
                            if (!stop_->is_set())
                                run_icmp_trace(entry, j, ordinal, icmp_total, udp_note);
                        });
                        failures.guard(key, [&] { left.finish(key); });
                    });
            earlier_addresses += static_cast<int>(entry.addresses.size());
        }
        icmp.finish();
        report_status(Lane::left, "ICMP: " + progress_summary(Lane::left));
        tcp.finish();
    }
    facts.join();
    for (LiveOrder* lane : {&info, &left, &right})
        failures.guard({}, [lane] { lane->flush(); });
    failures.rethrow_first();
}

void Runner::run_tcp_job(const Job& job)
{
    if (stop_->is_set())
        return;
    PlaceScope place({job.i, job.j, 2, job.p}, Lane::right);
    std::string shown = heading(job.host, job.address);
    if (job.several_ports)
        shown += "TCP Port : " + std::to_string(job.port) + "\n\n";
    show(Lane::right, shown);
    if (options_.flags[OptionFlag::enable_tracert])
        record("\n" + std::string(55, '-') + "\n\n");
    const std::string target = job.address + ":" + std::to_string(job.port);
    emit_text(">tracetcp.exe " + target + " -t 1000 -n\n\n");
    report_status(Lane::right, "TCP: " + std::to_string(job.ordinal) + "/" + std::to_string(job.total) + " " +
                                   std::string(DASH) + " " + target);
    if (job.address.find(':') != std::string::npos && !facts_.commands().tcp_trace_ipv6)
    {
        emit_text("[TCP trace skipped: bundled tracetcp supports IPv4 targets only.]\n");
        facts_.add_failure();
        Json entry{{"host", job.host}, {"address", job.address}, {"port", job.port}, {"skipped", true}};
        note_traceroute({job.i, job.j, 2, job.p}, std::move(entry), "");
    }
    else
    {
        try
        {
            const std::string output =
                command(facts_.commands().tcp_trace(options_.tracetcp_path, job.address, job.port), TCP_TIMEOUT, true);
            note_traceroute({job.i, job.j, 2, job.p},
                            Json{{"host", job.host}, {"address", job.address}, {"port", job.port}}, output);
        }
        catch (const std::exception& error)
        {
            facts_.add_failure();
            const std::string text = "TCP trace error: " + std::string(error.what());
            emit_text("[" + text + "]\n");
            note_traceroute({job.i, job.j, 2, job.p},
                            Json{{"host", job.host}, {"address", job.address}, {"port", job.port}}, "", text);
        }
    }
    emit_text("\n");
    if (!stop_->is_set())
        ++right_done_;
}

} // namespace hopwatch
