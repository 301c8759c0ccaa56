/*
 * Turns single probe results into per-hop figures and renders the finished table as JSON or text.
 * add() updates running sums in `counts_`, which matches `table_.hops` by index, and then
 * refresh() derives the shown figures of that hop from them. After a round's probes, end_round()
 * cuts the table to the path's length and marks hops whose loss later hops do not share. The known
 * destination hop steers both that cut and how many hops the caller should probe next. finish()
 * fixes the end time for outages that are still open.
 */
#include "ping/hop_stats.h"

#include "platform/local_time.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <utility>

namespace hopwatch
{

namespace
{

// Rounds to three decimals: 12.34567 ms becomes 12.346.
double microseconds(double ms)
{
    return std::round(ms * 1000.0) / 1000.0;
}

// Whole milliseconds, and never negative: the system clock can be set back between two probes.
double seconds_between(HopTime from, HopTime to)
{
    const double seconds = std::chrono::duration<double>(to - from).count();
    return std::max(0.0, std::round(seconds * 1000.0) / 1000.0);
}

// A missing figure becomes an empty Json value, so "not measured" stays distinct from 0.
Json optional_ms(const std::optional<double>& value)
{
    return value ? Json(*value) : Json();
}

} // namespace

HopAccumulator::HopAccumulator(std::string key, std::string host)
{
    table_.key = std::move(key);
    table_.host = std::move(host);
}

void HopAccumulator::set_address(std::string address)
{
    table_.address = std::move(address);
}

int HopAccumulator::hops_to_probe() const
{
    return destination_hop_.value_or(MAX_HOPS);
}

// Grows both vectors up to `number`, which must be at least 1. With two hops present, asking for
// hop 5 adds 3, 4 and 5 with nothing sent. The returned reference dies when the table grows again.
HopStatistics& HopAccumulator::hop(int number)
{
    while (static_cast<int>(counts_.size()) < number)
        counts_.emplace_back();
    while (static_cast<int>(table_.hops.size()) < number)
    {
        HopStatistics added;
        added.hop = static_cast<int>(table_.hops.size()) + 1;
        table_.hops.push_back(std::move(added));
    }
    return table_.hops[static_cast<std::size_t>(number - 1)];
}

void HopAccumulator::add(const HopProbe& probe, bool destination)
{
    // Keeps the index `hop - 1` valid and the table at MAX_HOPS rows or fewer.
    if (probe.hop < 1 || probe.hop > MAX_HOPS)
        return;
    HopStatistics& stats = hop(probe.hop);
    Counts& counts = counts_[static_cast<std::size_t>(probe.hop - 1)];
    ++stats.sent;
    if (probe.ms)
    {
        // Rounded before any use, so the last, best and worst times and the sums share one grid.
        const double ms = microseconds(*probe.ms);
        ++stats.received;
        counts.total += ms;
        // The second factor below uses the mean after its update, and `received` must already
        // count this answer. Times 10 and 14: the mean goes from 10 to 12 and `squares` grows by 4
        // * 2 = 8, which refresh() turns into a deviation of sqrt(8 / 1) = 2.828.
        const double delta = ms - counts.mean;
        counts.mean += delta / static_cast<double>(stats.received);
        counts.squares += delta * (ms - counts.mean);
        // Losses in between do not clear `previous`, so the difference spans the gap. Times 10, 14
        // and 11 add 4 + 3 = 7, a jitter of 3.5 over two differences.
        if (counts.previous)
            counts.jitter_total += std::abs(ms - *counts.previous);
        counts.previous = ms;
        stats.last_ms = ms;
        stats.best_ms = stats.best_ms ? std::min(*stats.best_ms, ms) : ms;
        stats.worst_ms = stats.worst_ms ? std::max(*stats.worst_ms, ms) : ms;
        if (probe.address && !probe.address->empty())
        {
            // An address never seen at this hop while others were: the path changed. The first
            // answer is the hop's discovery; load-balanced hops flip between known addresses.
            if (!counts.replies.empty() && !counts.replies.count(*probe.address))
                table_.changes.push_back({probe.sent, probe.hop, counts.current, *probe.address});
            ++counts.replies[*probe.address];
            counts.current = *probe.address;
        }
        // The outage ends when the answered probe was sent: losses at 1 s and 2 s and an answer to
        // the probe of 3 s give 2 seconds and 2 lost. A single loss leaves no entry. The open
        // entry that refresh() made for this run is still listed and goes in the refresh() below.
        if (counts.run_start && counts.run_lost >= HOP_OUTAGE_MIN_LOST)
            stats.outages.push_back(
                {*counts.run_start, probe.sent, seconds_between(*counts.run_start, probe.sent), counts.run_lost});
        counts.run_start.reset();
        counts.run_lost = 0;
    }
    else
    {
        // Only the first loss sets the start; later ones extend the run.
        if (!counts.run_start)
            counts.run_start = probe.sent;
        counts.last_lost = probe.sent;
        ++counts.run_lost;
    }
    // Requests with a higher TTL reach the destination too, so the lowest answering TTL is the
    // path's length.
    if (destination && probe.ms && (!destination_hop_ || probe.hop < *destination_hop_))
        destination_hop_ = probe.hop;
    // A router answering where the destination did: the path got longer.
    else if (!destination && probe.ms && destination_hop_ == probe.hop)
        destination_hop_.reset();
    refresh(probe.hop);
}

// Derives everything from the sums and counts, so calling it again for the same hop changes
// nothing by itself. Both vectors must already hold the hop.
void HopAccumulator::refresh(int number)
{
    HopStatistics& stats = table_.hops[static_cast<std::size_t>(number - 1)];
    const Counts& counts = counts_[static_cast<std::size_t>(number - 1)];
    // 8 sent and 6 received give 25 percent.
    stats.loss_percent =
        stats.sent > 0 ? 100.0 * static_cast<double>(stats.sent - stats.received) / static_cast<double>(stats.sent) : 0;
    if (stats.received > 0)
        stats.average_ms = microseconds(counts.total / static_cast<double>(stats.received));
    // One answer has neither a spread nor a predecessor. From two on, both figures divide by
    // `received - 1`: the sample deviation's divisor, and the number of differences between
    // consecutive answers.
    if (stats.received > 1)
    {
        stats.stdev_ms = microseconds(std::sqrt(counts.squares / static_cast<double>(stats.received - 1)));
        stats.jitter_ms = microseconds(counts.jitter_total / static_cast<double>(stats.received - 1));
    }
    long long answers = 0;
    for (const auto& [address, replies] : counts.replies)
        answers += replies;
    // The list is rebuilt on each call, so names are looked up in `names_` again; otherwise a name
    // learned earlier would vanish with the next probe.
    stats.addresses.clear();
    for (const auto& [address, replies] : counts.replies)
    {
        HopAddress entry;
        entry.address = address;
        if (const auto name = names_.find(address); name != names_.end())
            entry.name = name->second;
        entry.replies = replies;
        entry.share = answers > 0 ? 100.0 * static_cast<double>(replies) / static_cast<double>(answers) : 0;
        stats.addresses.push_back(std::move(entry));
    }
    // The map yields addresses in text order and the stable sort keeps it for equal counts, so
    // tied addresses do not swap places between refreshes.
    std::stable_sort(stats.addresses.begin(), stats.addresses.end(),
                     [](const HopAddress& a, const HopAddress& b) { return a.replies > b.replies; });
    // Open outage: its length so far, to the last lost probe or the run's end.
    auto open = std::find_if(stats.outages.begin(), stats.outages.end(), [](const HopOutage& o) { return !o.end; });
    if (open != stats.outages.end())
        stats.outages.erase(open);
    // Losses at 10, 11 and 12 s show 2 seconds so far; with the run finished at 12.5 s they show
    // 2.5. The entry is replaced on each refresh, so a hop has at most one outage without an end.
    if (counts.run_start && counts.run_lost >= HOP_OUTAGE_MIN_LOST)
        stats.outages.push_back({*counts.run_start, std::nullopt,
                                 seconds_between(*counts.run_start, finished_.value_or(counts.last_lost)),
                                 counts.run_lost});
}

void HopAccumulator::end_round(HopTime)
{
    ++table_.rounds;
    // The path ends at the destination's hop; beyond it only echoes of the same answer.
    std::size_t shown = table_.hops.size();
    // Without a known destination only the silent tail is cut. If hops 1, 2 and 4 answered out of
    // 30 probed, four rows stay and hop 3 shows no reply.
    if (destination_hop_)
        shown = std::min(shown, static_cast<std::size_t>(*destination_hop_));
    else
        while (shown > 0 && !table_.hops[shown - 1].answered())
            --shown;
    table_.hops.resize(shown);
    counts_.resize(std::max(counts_.size(), shown));
    // Set anew on each row, because the destination's hop can move from round to round.
    for (HopStatistics& stats : table_.hops)
        stats.destination = destination_hop_ && stats.hop == *destination_hop_;

    // Loss at a hop that later hops do not share comes from the router's limit on ICMP answers.
    std::vector<int> limited;
    for (std::size_t i = 0; i < shown; ++i)
    {
        HopStatistics& stats = table_.hops[i];
        stats.rate_limited = false;
        if (stats.loss_percent <= 0)
            continue;
        // The lowest loss among later hops that answered. Silent hops are left out, since their
        // 100 percent tells nothing about the path; the last row has no later hop and is never
        // marked.
        std::optional<double> later_least;
        for (std::size_t j = i + 1; j < shown; ++j)
            if (table_.hops[j].answered())
                later_least = std::min(later_least.value_or(100.0), table_.hops[j].loss_percent);
        // Both a ratio and a margin must hold. 40 percent here against 5 later passes: 5 < 20 and
        // 35 > 3. 4 against 1.5 does not, as the gap is only 2.5. A hop that never answered also
        // counts, with 100 against the later figure.
        if (later_least && *later_least < stats.loss_percent / 2 && stats.loss_percent - *later_least > 3.0)
        {
            stats.rate_limited = true;
            limited.push_back(stats.hop);
        }
    }
    // Written anew each round, so the note disappears once the loss evens out.
    table_.note.clear();
    if (!limited.empty())
    {
        std::string list;
        for (int number : limited)
            list += (list.empty() ? "" : ", ") + std::to_string(number);
        table_.note = (limited.size() == 1 ? "Hop " + list + " drops" : "Hops " + list + " drop") +
                      " answers that later hops still get: the router limits its ICMP answers; this is not "
                      "loss on the path.";
    }
}

// Kept in `names_` for later refreshes and also written into the present rows, so the name shows
// before the next probe. One address can appear at several hops, so the search does not stop at
// the first match.
void HopAccumulator::set_name(const std::string& address, const std::string& name)
{
    names_[address] = name;
    for (HopStatistics& stats : table_.hops)
        for (HopAddress& entry : stats.addresses)
            if (entry.address == address)
                entry.name = name;
}

void HopAccumulator::finish(HopTime stopped)
{
    if (finished_)
        return;
    // Set before the refreshes, which read it to measure open outages. Each hop is refreshed,
    // since no further probe may come to do it.
    finished_ = stopped;
    for (std::size_t i = 0; i < table_.hops.size(); ++i)
        refresh(static_cast<int>(i + 1));
}

Json hop_table_json(const HopTable& table)
{
    Json document = Json::object();
    document["host"] = table.host;
    document["address"] = table.address.empty() ? Json() : Json(table.address);
    document["rounds"] = table.rounds;
    Json hops = Json::array();
    for (const HopStatistics& stats : table.hops)
    {
        Json hop = Json::object();
        hop["hop"] = stats.hop;
        hop["sent"] = stats.sent;
        hop["received"] = stats.received;
        // Percentages are rounded to one decimal only for output, 33.333 to 33.3; end_round()
        // compares the unrounded values.
        hop["loss_percent"] = std::round(stats.loss_percent * 10.0) / 10.0;
        hop["last_ms"] = optional_ms(stats.last_ms);
        hop["average_ms"] = optional_ms(stats.average_ms);
        hop["best_ms"] = optional_ms(stats.best_ms);
        hop["worst_ms"] = optional_ms(stats.worst_ms);
        hop["stdev_ms"] = optional_ms(stats.stdev_ms);
        hop["jitter_ms"] = optional_ms(stats.jitter_ms);
        hop["destination"] = stats.destination;
        hop["rate_limited"] = stats.rate_limited;
        Json addresses = Json::array();
        for (const HopAddress& entry : stats.addresses)
            addresses.push_back({{"address", entry.address},
                                 {"name", entry.name.empty() ? Json() : Json(entry.name)},
                                 {"replies", entry.replies},
                                 {"share_percent", std::round(entry.share * 10.0) / 10.0}});
        hop["addresses"] = std::move(addresses);
        Json outages = Json::array();
        for (const HopOutage& outage : stats.outages)
            outages.push_back({{"start", platform::iso_local_seconds(outage.start)},
                               {"end", outage.end ? Json(platform::iso_local_seconds(*outage.end)) : Json()},
                               {"still_down", !outage.end.has_value()},
                               {"seconds", outage.seconds},
                               {"probes_lost", outage.lost}});
        hop["outages"] = std::move(outages);
        hops.push_back(std::move(hop));
    }
    document["hops"] = std::move(hops);
    Json changes = Json::array();
    for (const HopPathChange& change : table.changes)
        changes.push_back({{"time", platform::iso_local_seconds(change.time)},
                           {"hop", change.hop},
                           {"from", change.from.empty() ? Json() : Json(change.from)},
                           {"to", change.to.empty() ? Json() : Json(change.to)}});
    document["path_changes"] = std::move(changes);
    document["note"] = table.note.empty() ? Json() : Json(table.note);
    return document;
}

namespace
{

// A missing figure prints as 0.0 here, unlike in the JSON.
std::string ms_text(const std::optional<double>& ms)
{
    char text[32];
    std::snprintf(text, sizeof text, "%.1f", ms.value_or(0.0));
    return text;
}

// Longer text is returned uncut and pushes the rest of its line to the right. Width counts bytes,
// not characters.
std::string padded(std::string text, std::size_t width, bool right)
{
    if (text.size() >= width)
        return text;
    const std::string room(width - text.size(), ' ');
    return right ? room + text : text + room;
}

std::string address_label(const HopAddress& entry)
{
    return entry.name.empty() ? entry.address : entry.name + " (" + entry.address + ")";
}

} // namespace

// Works in two passes: it builds the rows first to find the widest host column, then pads each row
// to that width.
std::string hop_table_text(const HopTable& table, const std::function<std::string(HopTime)>& local_time)
{
    struct Row
    {
        std::string host;
        std::string figures;
        std::string share;
    };
    std::vector<Row> rows;
    std::size_t width = 4;
    auto share_text = [](const HopStatistics& stats, std::size_t i) {
        // A sole address would always read 100%, so shares appear only from two on. This also
        // guards the index when nothing answered.
        if (stats.addresses.size() < 2)
            return std::string();
        char share[32];
        std::snprintf(share, sizeof share, "%.0f%% of answers", stats.addresses[i].share);
        return std::string(share);
    };
    for (const HopStatistics& stats : table.hops)
    {
        Row row;
        row.host = padded(std::to_string(stats.hop) + ".", 4, true) + "|-- " +
                   (stats.addresses.empty() ? std::string("no reply") : address_label(stats.addresses[0]));
        // Widths 7, 6 and then six times 7 match the columns of the heading line below, so change
        // them together.
        row.figures = padded(hop_loss_text(stats.loss_percent), 7, true) + padded(std::to_string(stats.sent), 6, true);
        for (const auto& value :
             {stats.last_ms, stats.average_ms, stats.best_ms, stats.worst_ms, stats.stdev_ms, stats.jitter_ms})
            row.figures += padded(ms_text(value), 7, true);
        if (stats.rate_limited)
            row.figures += "  ICMP rate limit";
        row.share = share_text(stats, 0);
        width = std::max(width, row.host.size());
        rows.push_back(std::move(row));
        for (std::size_t i = 1; i < stats.addresses.size(); ++i)
        {
            // Further addresses of a hop get a row without figures, as the figures cover the hop
            // as a whole.
            Row more;
            more.host = "    |   " + address_label(stats.addresses[i]);
            more.share = share_text(stats, i);
            width = std::max(width, more.host.size());
            rows.push_back(std::move(more));
        }
    }
    const std::string title =
        "HOST: " + table.host +
        (table.address.empty() || table.address == table.host ? std::string() : " (" + table.address + ")");
    std::string text = padded(title, width, false) + "  Loss%   Snt   Last    Avg   Best   Wrst  StDev   Jttr\n";
    for (const Row& row : rows)
    {
        std::string line = padded(row.host, width, false) + row.figures;
        if (!row.share.empty())
            line += (row.figures.empty() ? " " : "  ") + row.share;
        while (!line.empty() && line.back() == ' ')
            line.pop_back();
        text += line + "\n";
    }
    if (table.hops.empty())
        text += "    (no hop answered yet)\n";
    text += "Path changes:";
    if (table.changes.empty())
        text += " none\n";
    else
    {
        text += "\n";
        for (const HopPathChange& change : table.changes)
            text += "    " + local_time(change.time) + " hop " + std::to_string(change.hop) + ": " +
                    (change.from.empty() ? std::string("no reply") : change.from) + " -> " +
                    (change.to.empty() ? std::string("no reply") : change.to) + "\n";
    }
    if (!table.note.empty())
        text += "Note: " + table.note + "\n";
    return text;
}

std::string hop_loss_text(double percent)
{
    char text[16];
    std::snprintf(text, sizeof text, "%.1f%%", percent);
    return text;
}

} // namespace hopwatch
