#pragma once

#include "common/json.h"
#include "history/history_store.h"
#include "ping/hop_stats.h"
#include "ping/ping_runner.h"
#include "watch/outage_alerts.h"
#include "watch/watch_settings.h"

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace hopwatch
{

struct WatchOptions
{
    // history.sqlite beside settings.json.
    std::filesystem::path history_path;
    // Where the watch's reports go: one per day, or per run when shorter.
    std::filesystem::path report_folder;
    // Seams; empty members take the real probes, resolver and local-network step.
    ProbeFactory probe_factory;
    Resolver resolver;
    CollectorFactory collector;
    std::chrono::milliseconds interval{1000};
    // Wall clock for sample times and the day's report; system time when empty.
    std::function<std::chrono::system_clock::time_point()> clock;
    HistoryOptions history;
    // Stores the watch's settings (the user started or stopped it, or changed its targets); the
    // settings file when empty. May throw; the failure is shown.
    std::function<void(const WatchSettings&)> save;
};

// What browsers read of the watch and what they ask of it, shared with the web connection threads.
class WatchBoard
{
public:
    Json status() const;
    void set_status(Json status);
    WatchSettings settings() const;
    void set_settings(const WatchSettings& settings);
    // A browser's new watch settings; the watcher takes them on its next poll.
    void request(const WatchSettings& settings);
    std::optional<WatchSettings> take_request();
    const std::filesystem::path& history_path() const { return history_path_; }
    void set_history_path(std::filesystem::path path) { history_path_ = std::move(path); }

private:
    mutable std::mutex lock_;
    Json status_ = Json::object();
    WatchSettings settings_;
    std::optional<WatchSettings> request_;
    std::filesystem::path history_path_;
};

// Always-on monitoring: pings the watched targets from start-up until the user stops the watch,
// keeps every sample in the history, tells `alerts` when an outage starts and ends, and saves a
// report per day. It stands aside for a manual run (pause) and comes back after it (resume), so
// only one ping of the user's runs at a time. Everything but the pinging runs on the host's thread.
class Watcher
{
public:
    // `failure` gets one line per problem the user should know of (serve's standard error, the
    // window's status line); `saved` the path of each report written.
    Watcher(WatchSettings settings, AlertSink& alerts, std::function<void(const std::string&)> failure,
            std::function<void(const std::filesystem::path&)> saved, WatchOptions options);
    ~Watcher();
    Watcher(const Watcher&) = delete;
    Watcher& operator=(const Watcher&) = delete;

    // Starts when the settings say the watch is on (at start-up and after every restart).
    void start_if_enabled();
    // The user's new settings: saved, then the watch runs (again) or stops.
    void apply(const WatchSettings& settings);
    // A manual run starts / ended.
    void pause(const std::string& reason);
    void resume();
    // Takes what the pings sent: history, alerts, statuses, the day's report. Call a few times a second.
    void poll();
    // Stops and saves the report (the program ends); the watch stays on for the next start.
    void shutdown();

    bool running() const;
    bool paused() const { return paused_; }
    const WatchSettings& settings() const { return settings_; }
    HistoryStore& history() { return *history_; }
    std::shared_ptr<WatchBoard> board() const { return board_; }
    // Waits until every stopped run has saved its report (tests, and the end of the program).
    void finish_stopped(std::chrono::milliseconds limit);

private:
    struct Segment;
    struct Incoming;
    struct TargetState
    {
        std::string status;
        std::string address;
        bool resolved = true;
        bool down = false;
        std::chrono::system_clock::time_point down_since;
        std::int64_t lost = 0;
        std::optional<double> last_ms;
        std::string last_time;
    };

    std::chrono::system_clock::time_point now() const;
    void start_segment();
    void end_segment(const std::string& note);
    void begin_history_run();
    void end_history_run(const std::string& note);
    void take(const PingSample& sample, std::chrono::system_clock::time_point at, const PingRunner* runner,
              std::vector<HistorySample>& batch);
    // A round of per-hop probes: one sample per hop, under the target's hop keys.
    void take_hops(const std::string& key, const std::vector<HopProbe>& round, int path_hops,
                   std::chrono::system_clock::time_point at, std::vector<HistorySample>& batch) const;
    void note_outage(const std::string& key, bool answered, TargetState& target,
                     std::chrono::system_clock::time_point at, const PingRunner* runner);
    void publish();
    void tell(const std::string& text);

    WatchSettings settings_;
    AlertSink& alerts_;
    std::function<void(const std::string&)> failure_;
    std::function<void(const std::filesystem::path&)> saved_;
    WatchOptions options_;
    std::unique_ptr<HistoryStore> history_;
    std::shared_ptr<WatchBoard> board_ = std::make_shared<WatchBoard>();
    std::shared_ptr<Incoming> incoming_;
    std::unique_ptr<Segment> segment_;
    std::vector<std::unique_ptr<Segment>> stopping_;
    std::map<std::string, TargetState> targets_;
    std::optional<std::int64_t> history_run_;
    bool paused_ = false;
    std::string pause_reason_;
    std::string history_problem_;
};

} // namespace hopwatch
