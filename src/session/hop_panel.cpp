/*
 * Keeps the latest hop table and a bounded run of samples per hop for each pinged host, and
 * mirrors them as a JSON array for readers on other threads. `begin` lays out the paths, `take`
 * merges one round and republishes that path's entry, and `round_change` then describes the same
 * round for the change log. An entry has the same index in `paths_` and in the shared array, and
 * the lock guards just the array.
 */
#include "session/hop_panel.h"

#include "platform/local_time.h"

#include <utility>

namespace hopwatch
{

namespace
{

Json number_or_null(const std::optional<double>& value)
{
    return value ? Json(*value) : Json();
}

// A null `samples` gives an empty array, so the key is there either way. Figures without a value
// become JSON null, and "outages" carries their number, not the list.
Json hop_json(const HopStatistics& hop, const std::deque<HopPanel::Sample>* samples)
{
    Json addresses = Json::array();
    for (const HopAddress& address : hop.addresses)
        addresses.push_back({{"address", address.address}, {"name", address.name}, {"share", address.share}});
    Json kept = Json::array();
    if (samples != nullptr)
        for (const HopPanel::Sample& sample : *samples)
            kept.push_back(Json::array({sample.sequence, sample.short_time, number_or_null(sample.ms)}));
    return Json{{"hop", hop.hop},
                {"addresses", std::move(addresses)},
                {"sent", hop.sent},
                {"received", hop.received},
                {"loss", hop.loss_percent},
                {"last", number_or_null(hop.last_ms)},
                {"avg", number_or_null(hop.average_ms)},
                {"best", number_or_null(hop.best_ms)},
                {"worst", number_or_null(hop.worst_ms)},
                {"stdev", number_or_null(hop.stdev_ms)},
                {"jitter", number_or_null(hop.jitter_ms)},
                {"outages", hop.outages.size()},
                {"destination", hop.destination},
                {"rate_limited", hop.rate_limited},
                {"samples", std::move(kept)}};
}

} // namespace

Json hop_path_json(const HopPanel::Path& path)
{
    Json hops = Json::array();
    Json changes = Json::array();
    std::string note;
    std::string address;
    // Before the first round there is no table; the entry then has the same keys with empty lists
    // and texts, so readers need no special case.
    if (path.table)
    {
        for (const HopStatistics& hop : path.table->hops)
        {
            const auto samples = path.samples.find(hop.hop);
            hops.push_back(hop_json(hop, samples == path.samples.end() ? nullptr : &samples->second));
        }
        for (const HopPathChange& change : path.table->changes)
            changes.push_back(Json{{"time", platform::iso_local_seconds(change.time)},
                                   {"hop", change.hop},
                                   {"from", change.from},
                                   {"to", change.to}});
        note = path.table->note;
        address = path.table->address;
    }
    return Json{{"host", path.host},
                {"address", address},
                {"hops", std::move(hops)},
                {"changes", std::move(changes)},
                {"note", note}};
}

void HopPanel::begin(bool every_hop, const std::vector<std::string>& hosts)
{
    active_ = every_hop;
    paths_.clear();
    // The host stands in as the key until the first round brings the real one.
    if (every_hop)
        for (const std::string& host : hosts)
            paths_.push_back(Path{host, host, nullptr, {}});
    Json part = Json::array();
    for (const Path& path : paths_)
        part.push_back(hop_path_json(path));
    {
        // The array is replaced inside the same shared object, so functions handed out by `part`
        // before this run return the new content too.
        const std::scoped_lock guard(shared_->lock);
        shared_->part = std::move(part);
    }
    ++revision_;
}

const HopPanel::Path* HopPanel::path(const std::string& host) const
{
    for (const Path& path : paths_)
        if (path.host == host)
            return &path;
    return nullptr;
}

// Matches by key or by host, because a path from `begin` does not have its real key yet. An
// unknown path is added to both lists, with an empty object that `publish` fills in. The reference
// holds until `paths_` grows again.
HopPanel::Path& HopPanel::path_of(const std::string& key, const std::string& host)
{
    for (Path& path : paths_)
        if (path.key == key || path.host == host)
            return path;
    paths_.push_back(Path{key, host, nullptr, {}});
    const std::scoped_lock guard(shared_->lock);
    shared_->part.push_back(Json::object());
    return paths_.back();
}

namespace
{

HopPanel::Sample sample_of(const HopProbe& probe)
{
    // The time starts after ten characters of date and one separator, so eight characters from
    // position 11 are "HH:MM:SS".
    return HopPanel::Sample{probe.sequence, platform::iso_local_seconds(probe.sent).substr(11, 8), probe.ms,
                            probe.status};
}

} // namespace

Json HopPanel::round_change(const PingHops& event) const
{
    // Has to follow `take` for the same event, since it reads the table and the hops that `take`
    // stored.
    const Path* path = active_ && event.table ? this->path(event.host) : nullptr;
    if (!path || !path->table)
        return nullptr;
    // Shares the table but starts without samples, so `hop_path_json` writes the full figures with
    // this round's samples alone. Probes of hops that `take` has just dropped are left out.
    Path round{path->key, path->host, path->table, {}};
    for (const HopProbe& probe : event.round)
        if (path->samples.contains(probe.hop))
            round.samples[probe.hop].push_back(sample_of(probe));
    return Json{{"hop_path", hop_path_json(round)}};
}

void HopPanel::take(const PingHops& event)
{
    if (!active_ || !event.table)
        return;
    Path& path = path_of(event.key, event.host);
    path.key = event.key;
    path.table = event.table;
    for (const HopProbe& probe : event.round)
    {
        std::deque<Sample>& kept = path.samples[probe.hop];
        kept.push_back(sample_of(probe));
        // One sample goes in and at most one goes out, so the queue stays within the limit.
        if (kept.size() > SAMPLES_PER_HOP)
            kept.pop_front();
    }
    // Hops beyond a path that got shorter keep no samples.
    const int last = path.table->hops.empty() ? 0 : path.table->hops.back().hop;
    // `erase` returns the next item, which keeps the loop valid while it removes. If the last hop
    // is now 8, the samples of hops 9 and up go; an empty table has 0 as its last hop.
    for (auto item = path.samples.begin(); item != path.samples.end();)
        item = item->first > last ? path.samples.erase(item) : std::next(item);
    // `path` refers into the contiguous `paths_`, so the pointer difference is its index, which is
    // also its place in the shared array.
    publish(static_cast<std::size_t>(&path - paths_.data()));
}

void HopPanel::publish(std::size_t index)
{
    // Built outside the lock: readers copy the part while the next round comes in.
    Json entry = hop_path_json(paths_[index]);
    {
        const std::scoped_lock guard(shared_->lock);
        shared_->part[index] = std::move(entry);
    }
    ++revision_;
}

std::function<Json()> HopPanel::part() const
{
    // The function owns a share of the state and not a pointer to the panel, so it still works
    // after the panel is gone.
    return [shared = shared_] {
        const std::scoped_lock guard(shared->lock);
        return shared->part;
    };
}

} // namespace hopwatch
