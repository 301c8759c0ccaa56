/*
 * Keeps a ping run going over the watched targets and turns its events into history rows, outage
 * alerts, reports and a status. A segment is one PingRunner with its thread and report; samples,
 * hop rounds and results go into a shared queue, which poll() drains on the host's thread. The
 * Watcher's own state has no lock, so its methods belong on that one thread, while WatchBoard's
 * lock lets others read the status and leave a request. A segment ends at a settings change, a
 * pause, a new local day or shutdown; its thread then saves the report and is joined later.
 */
#include "watch/watcher.h"

#include "common/event.h"
#include "common/queue.h"
#include "platform/local_time.h"
#include "settings/settings.h"
#include "trace/report_files.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <thread>
#include <variant>

namespace hopwatch
{

namespace fs = std::filesystem;
using SystemClock = std::chrono::system_clock;

namespace
{

HistoryTime history_time(SystemClock::time_point at)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(at.time_since_epoch()).count();
}

// "2027-01-03": the local day a report covers.
std::string local_day(SystemClock::time_point at)
{
    const platform::LocalTime local = platform::local_time(SystemClock::to_time_t(at));
    char text[48];
    std::snprintf(text, sizeof text, "%04d-%02d-%02d", local.fields.tm_year + 1900, local.fields.tm_mon + 1,
                  local.fields.tm_mday);
    return text;
}

// The watch finds no public IP and looks nothing up; it needs the local-network step only for
// the gateway, and only when the gateway is watched too.
class QuietCollector : public PingCollector
{
public:
    explicit QuietCollector(std::unique_ptr<PingCollector> gateway_finder) : finder_(std::move(gateway_finder)) {}
    void set_emit(TextSink emit) override
    {
        if (finder_)
            finder_->set_emit(std::move(emit));
    }
    void local_network() override
    {
        if (finder_)
            finder_->local_network();
    }
    void collect_public_ip(bool) override {}
    std::string command(const std::vector<std::string>&, int) override { return {}; }
    std::optional<std::string> gateway() const override { return finder_ ? finder_->gateway() : std::nullopt; }
    std::optional<std::string> source_ip() const override { return std::nullopt; }

private:
    std::unique_ptr<PingCollector> finder_;
};

void save_watch_settings(const WatchSettings& watch)
{
    const Json current = load_settings();
    (void)save_settings(setting_output_folder(current), remembered_flags(current),
                        Json{{"watch", watch_settings_json(watch)}});
}

} // namespace

// What the pings and the report savers hand to the host's thread.
struct Watcher::Incoming
{
    struct Sample
    {
        PingSample sample;
        SystemClock::time_point at;
        // The runner that took this sample, so that its outages can be looked up even after a new
        // segment has replaced it; null when that runner is gone.
        std::shared_ptr<PingRunner> runner;
    };
    // One round of a target's per-hop probes.
    struct Hops
    {
        std::string key;
        std::vector<HopProbe> round;
        int path_hops = 0; // the hops of the path as the table knows it; 0: unknown
        SystemClock::time_point at;
    };
    struct Ended
    {
        std::string host;
        std::string error;
    };
    struct Saved
    {
        fs::path path;
    };
    struct Failed
    {
        std::string text;
    };
    Queue<std::variant<Sample, Hops, Ended, Saved, Failed>> queue;
};

// One run with its own report. The events are shared pointers because the thread may outlive this
// object when it is detached. The thread sets finished as its last step, and day is compared with
// today to notice midnight.
struct Watcher::Segment
{
    std::shared_ptr<Event> stop = std::make_shared<Event>();
    std::shared_ptr<PingRunner> runner;
    std::shared_ptr<Event> finished = std::make_shared<Event>();
    std::thread thread;
    std::string day;
};

Json WatchBoard::status() const
{
    const std::lock_guard guard(lock_);
    return status_;
}

void WatchBoard::set_status(Json status)
{
    const std::lock_guard guard(lock_);
    status_ = std::move(status);
}

WatchSettings WatchBoard::settings() const
{
    const std::lock_guard guard(lock_);
    return settings_;
}

void WatchBoard::set_settings(const WatchSettings& settings)
{
    const std::lock_guard guard(lock_);
    settings_ = settings;
}

// There is one slot: a second request before the next poll() replaces the first.
void WatchBoard::request(const WatchSettings& settings)
{
    const std::lock_guard guard(lock_);
    request_ = settings;
}

std::optional<WatchSettings> WatchBoard::take_request()
{
    const std::lock_guard guard(lock_);
    return std::exchange(request_, std::nullopt);
}

// Pinging starts later, with start_if_enabled(). `alerts` is kept by reference and must outlive
// the watcher, because the destructor's last poll() can still raise an alert.
Watcher::Watcher(WatchSettings settings, AlertSink& alerts, std::function<void(const std::string&)> failure,
                 std::function<void(const fs::path&)> saved, WatchOptions options)
    : settings_(std::move(settings)), alerts_(alerts), failure_(std::move(failure)), saved_(std::move(saved)),
      options_(std::move(options)), incoming_(std::make_shared<Incoming>())
{
    if (!options_.save)
        options_.save = save_watch_settings;
    if (options_.history_path.empty())
        options_.history_path = settings_path().parent_path() / "history.sqlite";
    if (!options_.history.clock && options_.clock)
        options_.history.clock = [clock = options_.clock] { return history_time(clock()); };
    history_ = std::make_unique<HistoryStore>(options_.history_path, options_.history);
    if (const std::string notice = history_->take_notice(); !notice.empty())
        tell(notice);
    for (const std::string& problem : settings_.problems)
        tell("Watch settings: " + problem + ".");
    board_->set_history_path(options_.history_path);
    board_->set_settings(settings_);
    publish();
}

Watcher::~Watcher()
{
    try
    {
        shutdown();
    }
    catch (...)
    {
        // The report savers keep what they own; nothing here can be told any more.
    }
}

SystemClock::time_point Watcher::now() const
{
    return options_.clock ? options_.clock() : SystemClock::now();
}

bool Watcher::running() const
{
    return segment_ != nullptr;
}

void Watcher::tell(const std::string& text)
{
    if (failure_)
        failure_(text);
}

void Watcher::start_if_enabled()
{
    // The check for empty targets also protects start_segment(), which takes hosts.front() for the
    // report's name.
    if (!settings_.enabled || settings_.targets.empty() || segment_ || paused_)
        return;
    begin_history_run();
    start_segment();
    publish();
}

void Watcher::apply(const WatchSettings& settings)
{
    try
    {
        // A failed save is told but does not stop the change: the new settings hold for this
        // program run.
        options_.save(settings);
    }
    catch (const std::exception& error)
    {
        tell(std::string("The watch settings could not be saved: ") + error.what());
    }
    const bool stopping = !settings.enabled;
    settings_ = settings;
    board_->set_settings(settings_);
    if (segment_)
    {
        // The old segment must go first, since start_if_enabled() does nothing while one is set.
        // The run restarts even when the targets are the same.
        end_segment(stopping ? "[Watch stopped by the user.]\n" : "[Watch restarted with new targets.]\n");
        end_history_run(stopping ? "stopped by the user" : "targets changed");
    }
    start_if_enabled();
    publish();
}

void Watcher::pause(const std::string& reason)
{
    // While this is set, apply() takes new settings without starting a run; resume() then starts
    // with them.
    paused_ = true;
    pause_reason_ = reason;
    if (segment_)
    {
        end_segment("[Watch paused for " + reason + "; it resumes when that run ends.]\n");
        end_history_run("paused for " + reason);
    }
    publish();
}

void Watcher::resume()
{
    if (!paused_)
        return;
    paused_ = false;
    pause_reason_.clear();
    start_if_enabled();
    publish();
}

void Watcher::begin_history_run()
{
    history_run_ = history_->begin_run(history_time(now()));
}

void Watcher::end_history_run(const std::string& note)
{
    if (history_run_)
        history_->end_run(*history_run_, history_time(now()), note);
    history_run_.reset();
    // A host still down when the watch stops is no longer watched; its outage ends with the run.
    for (auto& [key, target] : targets_)
        target.down = false;
}

void Watcher::start_segment()
{
    auto segment = std::make_unique<Segment>();
    segment->day = local_day(now());
    // The sink is needed to build the runner and has to know the runner, so it gets a slot that is
    // filled right after, before the thread starts. The pointer is weak because a runner owning
    // its own sink would otherwise keep itself alive.
    auto slot = std::make_shared<std::weak_ptr<PingRunner>>();
    const auto clock = options_.clock;
    // Captures the queue and a copy of the clock rather than `this`, because a detached segment
    // can still emit after the watcher is gone. Times are taken here, when the event arrives, not
    // when poll() gets to it.
    PingEventSink emit = [incoming = incoming_, slot, clock](const PingEvent& event) {
        if (const auto* sample = std::get_if<PingSample>(&event))
            incoming->queue.push(
                Incoming::Sample{*sample, clock ? clock() : SystemClock::now(), slot->lock()});
        else if (const auto* hops = std::get_if<PingHops>(&event))
            incoming->queue.push(Incoming::Hops{hops->key, hops->round,
                                                hops->table ? static_cast<int>(hops->table->hops.size()) : 0,
                                                clock ? clock() : SystemClock::now()});
        else if (const auto* ended = std::get_if<PingHostEnded>(&event))
            incoming->queue.push(Incoming::Ended{ended->host, ended->error});
    };
    segment->runner = std::make_shared<PingRunner>(segment->stop, std::move(emit), options_.probe_factory,
                                                   options_.resolver);
    *slot = segment->runner;

    std::vector<std::string> hosts;
    bool every_hop = false;
    for (const WatchTarget& target : settings_.targets)
    {
        hosts.push_back(target.host);
        every_hop = every_hop || target.every_hop;
    }
    PingRunOptions run;
    // One run probes the hops of every destination or of none; the history keeps those asked for.
    run.every_hop = every_hop;
    run.public_info = false;
    run.include_local_info = false;
    run.include_nslookup = false;
    run.ping_gateway = settings_.ping_gateway;
    run.interval = options_.interval;
    run.startup_delay = std::chrono::milliseconds(0);
    const bool gateway = settings_.ping_gateway;
    // The finder is made when the gateway is watched, from the given factory if there is one, or
    // else from the trace's. Copies are captured because the runner's thread may call this after
    // start_segment() has returned.
    run.collector_factory = [given = options_.collector, gateway](TextSink emit, std::shared_ptr<Event> stop) {
        std::unique_ptr<PingCollector> finder;
        if (gateway)
            finder = given ? given(std::move(emit), std::move(stop)) : trace_collector_factory()(std::move(emit), stop);
        return std::unique_ptr<PingCollector>(std::make_unique<QuietCollector>(std::move(finder)));
    };
    const std::string filename = report_filename("watch " + segment->day, hosts.front());
    // The thread holds copies or shared pointers of what it uses, so it can be detached at
    // shutdown and still save its report.
    segment->thread = std::thread([runner = segment->runner, finished = segment->finished, incoming = incoming_, hosts,
                                   run, folder = options_.report_folder, filename] {
        try
        {
            runner->run(hosts, run);
        }
        catch (const std::exception& error)
        {
            // In its own try, so that a note that cannot be written does not keep the failure from
            // the queue or the report from being saved.
            try
            {
                runner->write(std::string("[Watch failed: ") + error.what() + "]\n");
            }
            catch (...)
            {
            }
            incoming->queue.push(Incoming::Failed{std::string("The watch failed: ") + error.what()});
        }
        try
        {
            incoming->queue.push(Incoming::Saved{runner->save(folder, filename)});
        }
        catch (const std::exception& error)
        {
            incoming->queue.push(Incoming::Failed{std::string("The watch report could not be saved in ") +
                                                  folder.string() + ": " + error.what()});
        }
        // Comes after the pushes: whoever sees it set finds the result in the queue, and a join
        // has just the thread's return to wait for.
        finished->set();
    });
    // An earlier segment must have been moved out by end_segment(): replacing it here would
    // destroy a std::thread that is still joinable, which terminates the program.
    segment_ = std::move(segment);
}

void Watcher::end_segment(const std::string& note)
{
    if (!segment_)
        return;
    try
    {
        // The note goes in before the stop, because once stopped the thread may save the report at
        // any moment.
        segment_->runner->write(note);
    }
    catch (const std::exception& error)
    {
        tell(std::string("The watch report cannot take its note: ") + error.what());
    }
    segment_->stop->set();
    // Leaves segment_ null, so a new one can start at once while the old thread still saves;
    // poll() or finish_stopped() joins it.
    stopping_.push_back(std::move(segment_));
}

void Watcher::poll()
{
    // Requests come first, so that the samples below are judged by the new settings, including
    // those of a segment that just ended.
    if (std::optional<WatchSettings> requested = board_->take_request())
        apply(*requested);

    std::vector<HistorySample> batch;
    for (auto& item : incoming_->queue.drain(4096))
    {
        if (auto* sample = std::get_if<Incoming::Sample>(&item))
            take(sample->sample, sample->at, sample->runner.get(), batch);
        else if (const auto* hops = std::get_if<Incoming::Hops>(&item))
            take_hops(hops->key, hops->round, hops->path_hops, hops->at, batch);
        else if (const auto* ended = std::get_if<Incoming::Ended>(&item))
            tell("The watch of " + ended->host + " ended: " + ended->error + "; the other targets go on.");
        else if (const auto* saved = std::get_if<Incoming::Saved>(&item))
        {
            if (saved_)
                saved_(saved->path);
        }
        else if (const auto* failed = std::get_if<Incoming::Failed>(&item))
            tell(failed->text);
    }
    // A lasting fault would repeat at each poll, so it is told only when its text differs from the
    // one remembered at the last poll.
    if (!history_->append(batch) && history_->problem() != history_problem_)
        tell(history_->problem());
    history_problem_ = history_->problem();
    if (const std::string notice = history_->take_notice(); !notice.empty())
        tell(notice);

    // A new day, a new report; the run in the history goes on.
    if (segment_ && local_day(now()) != segment_->day)
    {
        // If the segment began on 2027-01-03, the first poll that sees 2027-01-04 gets here.
        // Because the history run is not ended, down and lost carry over, and an outage across
        // midnight raises no second start alert.
        end_segment("[Watch continues in the report of the next day.]\n");
        start_segment();
    }
    for (auto it = stopping_.begin(); it != stopping_.end();)
    {
        if (!(*it)->finished->is_set())
        {
            ++it;
            continue;
        }
        (*it)->thread.join();
        it = stopping_.erase(it);
    }
    publish();
}

void Watcher::take(const PingSample& sample, SystemClock::time_point at, const PingRunner* runner,
                   std::vector<HistorySample>& batch)
{
    if (sample.key.empty())
        return;
    TargetState& target = targets_[sample.key];
    if (!sample.address && target.resolved)
        tell("Watched target " + sample.key + " cannot be resolved (" + sample.status + "); the other targets go on.");
    else if (sample.address && !target.resolved)
        tell("Watched target " + sample.key + " resolves again (" + *sample.address + ").");
    target.resolved = sample.address.has_value();
    if (sample.address)
        target.address = *sample.address;
    target.status = sample.status;
    target.last_ms = sample.ms;
    target.last_time = sample.time;
    batch.push_back({sample.key, history_time(at), sample.ms});
    note_outage(sample.key, sample.ms.has_value(), target, at, runner);
}

void Watcher::take_hops(const std::string& key, const std::vector<HopProbe>& round, int path_hops,
                        SystemClock::time_point at, std::vector<HistorySample>& batch) const
{
    const bool asked = std::any_of(settings_.targets.begin(), settings_.targets.end(),
                                   [&](const WatchTarget& target) { return target.every_hop && target.host == key; });
    if (!asked)
        return;
    // Until the destination's hop is known a round probes every TTL, and the destination answers
    // them all: keep the hops up to the first that reached it, as the hop table shows them.
    int last = path_hops > 0 ? path_hops : MAX_HOPS;
    // For example, with the path unknown and the destination answering at hops 9, 10 and 11, last
    // becomes 9: hops 1 to 9 are stored and the later ones dropped. Reaching it at 9 also
    // overrides a known path of 12.
    for (const HopProbe& probe : round)
        if (probe.reached)
            last = std::min(last, probe.hop);
    for (const HopProbe& probe : round)
        if (probe.hop <= last)
            batch.push_back({history_hop_key(key, probe.hop), history_time(at), probe.ms});
}

// Raises one alert at the start and one at the end of an outage. If the limit were 3: losses 1 and
// 2 are just counted, loss 3 raises the start, loss 4 only adds to lost, and the next answer
// raises the end with lost 4 and resets the count. Two losses followed by an answer raise nothing.
void Watcher::note_outage(const std::string& key, bool answered, TargetState& target, SystemClock::time_point at,
                          const PingRunner* runner)
{
    if (answered)
    {
        if (target.down)
        {
            SystemClock::time_point end = at;
            if (runner)
            {
                const std::vector<PingOutage> outages = runner->outages(key);
                // The runner's end is taken if its last outage is the same one, told by the start.
                // Otherwise, as when a new day's runner did not see the beginning, the time of
                // this answer stands.
                if (!outages.empty() && outages.back().end && outages.back().start == target.down_since)
                    end = *outages.back().end;
            }
            OutageAlert alert{true, key, target.address, target.down_since, end, target.lost};
            alerts_.alert(alert);
            history_->outage_ended(key, history_time(target.down_since), history_time(end), target.lost);
        }
        target.down = false;
        target.lost = 0;
        return;
    }
    if (++target.lost == 1)
        target.down_since = at;
    if (target.down || target.lost < OUTAGE_MIN_LOST)
        return;
    target.down = true;
    // The report's rule: the outage starts when its first lost probe went out, which its runner knows.
    if (runner)
    {
        // Samples wait in the queue while the runner goes on, so its last outage may already have
        // an end; then the time of the first lost sample stays as the start.
        const std::vector<PingOutage> outages = runner->outages(key);
        if (!outages.empty() && !outages.back().end)
            target.down_since = outages.back().start;
    }
    OutageAlert alert{false, key, target.address, target.down_since, std::nullopt, target.lost};
    alerts_.alert(alert);
    history_->outage_started(key, history_time(target.down_since));
}

void Watcher::publish()
{
    Json targets = Json::array();
    for (const WatchTarget& watched : settings_.targets)
    {
        Json entry{{"host", watched.host}, {"every_hop", watched.every_hop}};
        if (const auto found = targets_.find(watched.host); found != targets_.end())
        {
            const TargetState& target = found->second;
            entry["address"] = target.address.empty() ? Json() : Json(target.address);
            entry["status"] = target.status;
            entry["resolved"] = target.resolved;
            entry["down"] = target.down;
            entry["ms"] = target.last_ms ? Json(*target.last_ms) : Json();
            entry["time"] = target.last_time;
        }
        targets.push_back(std::move(entry));
    }
    // The order decides: a watch that is off shows off even while paused, and stopped means
    // enabled without a segment, as before the first start.
    const std::string state = !settings_.enabled ? "off" : paused_ ? "paused" : segment_ ? "watching" : "stopped";
    Json problems = Json::array();
    for (const std::string& problem : settings_.problems)
        problems.push_back(problem);
    board_->set_status(Json{{"enabled", settings_.enabled},
                            {"state", state},
                            {"pause_reason", pause_reason_},
                            {"targets", std::move(targets)},
                            {"webhook", !settings_.webhook_url.empty()},
                            {"history_problem", history_->problem()},
                            {"problems", std::move(problems)}});
}

void Watcher::shutdown()
{
    if (segment_)
    {
        end_segment("[Watch stopped: the program ended; it resumes at the next start.]\n");
        end_history_run("the program ended");
    }
    // Waits before the last poll(), so that the last samples and the results of the reports saved
    // meanwhile are still taken from the queue.
    finish_stopped(std::chrono::seconds(6));
    poll();
}

void Watcher::finish_stopped(std::chrono::milliseconds limit)
{
    // One deadline for all segments: with 6 s, if the first takes 4 s, the second gets at most 2
    // s. The steady clock keeps a change of the system time out of it.
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (auto& segment : stopping_)
    {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() > 0)
            (void)segment->finished->wait_for(left);
    }
    for (auto it = stopping_.begin(); it != stopping_.end();)
    {
        // A std::thread must be joined or detached before it is destroyed; joining an unfinished
        // one here could go past the limit.
        if ((*it)->finished->is_set())
            (*it)->thread.join();
        else
            (*it)->thread.detach(); // it owns what it uses and ends with its probes
        it = stopping_.erase(it);
    }
}

} // namespace hopwatch
