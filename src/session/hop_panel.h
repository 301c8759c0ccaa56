#pragma once

#include "common/json.h"
#include "ping/hop_stats.h"
#include "ping/ping_history.h"

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace hopwatch
{

// What a ping with every hop shows: per destination its latest hop table and, per hop, the last
// samples for the chart of a picked hop; and the browsers' hop part, kept up to date per round.
// One thread (the panel's), except the part's copies.
class HopPanel
{
public:
    // Per hop, the samples kept for its chart: the chart's window.
    static constexpr std::size_t SAMPLES_PER_HOP = WINDOW;

    struct Sample
    {
        long long sequence = 0;
        std::string short_time; // "HH:MM:SS"
        std::optional<double> ms;
        std::string status;
    };

    struct Path
    {
        std::string key;
        std::string host;
        std::shared_ptr<const HopTable> table;     // null before its first round
        std::map<int, std::deque<Sample>> samples; // per hop
    };

    // A new run: with every hop, one path per destination host in the lane's order; otherwise none.
    void begin(bool every_hop, const std::vector<std::string>& hosts);
    void take(const PingHops& event);

    // This run watches every hop.
    bool active() const { return active_; }
    const std::vector<Path>& paths() const { return paths_; }
    const Path* path(const std::string& host) const;
    // Changes with every change of the hop part.
    std::uint64_t revision() const { return revision_; }
    // Copies the hop part as it is then, on any thread.
    std::function<Json()> part() const;
    // The pushed-updates change for a round just taken: the path's figures with only that round's
    // samples, which a reader appends to the ones it holds. Null when the round changed nothing.
    Json round_change(const PingHops& event) const;

private:
    struct Shared
    {
        std::mutex lock;
        Json part = Json::array();
    };

    Path& path_of(const std::string& key, const std::string& host);
    void publish(std::size_t index);

    bool active_ = false;
    std::vector<Path> paths_;
    std::shared_ptr<Shared> shared_ = std::make_shared<Shared>();
    std::uint64_t revision_ = 1;
};

// One path in the hop part: its table's figures, and per hop its kept samples.
Json hop_path_json(const HopPanel::Path& path);

} // namespace hopwatch
