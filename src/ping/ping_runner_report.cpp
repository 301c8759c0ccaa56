/*
 * Turns what a ping run has gathered in State into output: a text report, short status lines and a
 * JSON document. The text comes from State::write_to, which copies the run's own report file, then
 * one block per target, then the outages and hop tables; snapshot() collects it in a string and
 * save() sends it to a new file. document() builds the JSON from the same counters and the
 * per-target sample files. Probing threads may still be changing that state, so the State helpers
 * count on the mutex being held, except progress_summary, which takes it itself.
 */
#include "ping/ping_runner_state.h"

#include <sstream>

namespace hopwatch
{

void PingRunner::State::write_outages(std::ostream& output) const
{
    output << target_heading("Outages");
    // Keeps the first 19 characters, date and time to the second, and puts a space in place of the
    // separator between them; what follows, such as a UTC offset, is cut off.
    auto local = [](SystemTime when) {
        std::string text = iso_local_seconds(when).substr(0, 19);
        text[10] = ' ';
        return text;
    };
    // Holds only targets that already have a report file, so a host that was never sampled gets no
    // entry here, not even a None.
    const std::vector<std::string> order = report_order();
    if (order.empty())
        output << "None\n";
    for (const std::string& key : order)
    {
        output << (key == GATEWAY ? "Gateway " + gateway.value_or(key) : key) << ":\n";
        const std::vector<PingOutage> list = outages_of(key);
        if (list.empty())
            output << "    None\n";
        // An outage without an end is still running; its seconds then reach to the end of the run
        // or, before that is known, to the last lost probe.
        for (const PingOutage& outage : list)
            output << "    " << local(outage.start) << " to "
                   << (outage.end ? local(*outage.end) : std::string("still down")) << ", "
                   << std::llround(outage.seconds) << " s, " << outage.lost << " probes lost\n";
    }
}

void PingRunner::State::write_hops(std::ostream& output) const
{
    auto local = [](SystemTime when) {
        std::string text = iso_local_seconds(when).substr(0, 19);
        text[10] = ' ';
        return text;
    };
    // hop_order lists only keys present in hops, so at() cannot throw, and a run without hop
    // tables adds nothing to the report.
    for (const std::string& key : hop_order())
        output << target_heading(key + " — Hops") << hop_table_text(hops.at(key).table(), local);
}

// A caller that already holds the mutex would deadlock here. Any lane other than info and right is
// summed over the destinations.
std::string PingRunner::State::progress_summary(std::string_view lane) const
{
    const bool stopped = stop->is_set();
    if (lane == "info")
        return stopped ? "Stopped" : "IP information / DNS Lookup";
    long long sent = 0;
    long long received = 0;
    long long outages = 0;
    {
        // Outages and counters are read under one lock so that they describe the same moment; the
        // text is put together after it is released.
        std::lock_guard guard(lock);
        outages = outage_count(lane);
        auto add = [&](const std::string& key) {
            const auto found = counts.find(key);
            if (found == counts.end())
                return;
            sent += found->second.sent;
            received += found->second.received;
        };
        if (lane == "right")
            add(std::string(GATEWAY));
        else
            for (const std::string& host : hosts)
                add(host);
    }
    return std::string(stopped ? "Stopped" : "Pinging") + " · " + loss_figure(sent, received) +
           (outages > 0 ? " · " + outages_text(outages) : "");
}

std::string PingRunner::State::target_summary(const std::string& key) const
{
    const auto found = counts.find(key);
    if (found == counts.end())
        return {};
    const auto outages = static_cast<long long>(outage_total(key));
    return loss_figure(found->second.sent, found->second.received) + " · " +
           (outages == 0 ? std::string("no outages") : outages_text(outages));
}

void PingRunner::State::write_statistics(std::ostream& output, const std::string& key, const std::string& address) const
{
    Counts count;
    if (const auto found = counts.find(key); found != counts.end())
        count = found->second;
    output << "\nPing statistics for " << address << ":\n";
    output << "    Packets: Sent = " << count.sent << ", Received = " << count.received
           << ", Lost = " << (count.sent - count.received) << " (" << loss_percent(count.sent, count.received)
           << "% loss),\n";
    // Without a reply there is no time to sum up. With at least one, sample() has set both minimum
    // and maximum, so the fallbacks to 0 below do not come into play.
    if (count.received > 0)
    {
        output << "Approximate round trip times in milli-seconds:\n";
        output << "    "
               << round_trip_statistics(count.minimum.value_or(0), count.maximum.value_or(0), count.total,
                                        count.received, count.decimals)
               << "\n";
    }
}

void PingRunner::State::write_to(std::ostream& output) const
{
    if (!report)
        throw std::logic_error("The ping report is closed");
    report->copy_to(output);

    for (const std::string& key : report_order())
    {
        const bool is_gateway = key == GATEWAY;
        const std::string host = is_gateway ? gateway.value_or(key) : key;
        const std::string address = address_of(key);
        output << target_heading(is_gateway ? "Gateway " + host + " — Ping" : host + " — Ping");
        output << "Pinging " << host << " [" << address << "] with 32 bytes of data:\n\n";
        target_reports.at(key).copy_to(output);

        write_statistics(output, key, address);
    }
    if (finished_at)
        output << "\nPing stopped: " << *finished_at << "\n";
    // Last, so that every line before it stays where readers of older reports expect it.
    write_outages(output);
    write_hops(output);
}
// Holds the lock throughout, so the counters, samples and outages of a target agree. Values that
// are not known become null instead of being left out, except for status and hops, which appear
// only where there is something to say.
Json PingRunner::document() const
{
    const State& state = *state_;
    std::lock_guard guard(state.lock);
    Json document = Json::object();
    document["format"] = "hopwatch-report";
    document["version"] = 1;
    document["operation"] = "ping";
    document["failures"] = failures();
    document["started"] = state.started_at ? Json(*state.started_at) : Json();
    document["stopped"] = state.finished_at ? Json(*state.finished_at) : Json();
    document["options"] = state.options;
    document["public_ip"] = state.source_ip ? Json(*state.source_ip) : Json();
    document["gateway"] = state.gateway ? Json(*state.gateway) : Json();
    Json targets = Json::array();
    for (const std::string& key : state.report_order())
    {
        const bool is_gateway = key == GATEWAY;
        const auto address = state.target_addresses.find(key);
        Json target = Json::object();
        target["host"] = is_gateway ? state.gateway.value_or(key) : key;
        target["gateway"] = is_gateway;
        target["address"] = address == state.target_addresses.end() ? Json() : Json(address->second);

        Json samples = Json::array();
        if (const auto file = state.target_samples.find(key); file != state.target_samples.end())
        {
            std::string lines;
            StringBuf buffer(lines);
            std::ostream output(&buffer);
            file->second.copy_to(output);
            std::istringstream input(lines);
            for (std::string line; std::getline(input, line);)
            {
                // A line the disk lost is noted in brackets; the samples around it stay.
                if (line.empty() || line.front() != '{')
                    continue;
                Json sample = Json::parse(line);
                Json entry = Json::object();
                entry["sequence"] = sample["sequence"];
                entry["time"] = sample["time"];
                entry["rtt_ms"] = sample["ms"];
                if (sample.contains("status"))
                    entry["status"] = sample["status"];
                samples.push_back(std::move(entry));
            }
        }
        target["samples"] = std::move(samples);

        State::Counts count;
        if (const auto found = state.counts.find(key); found != state.counts.end())
            count = found->second;
        Json statistics = Json::object();
        statistics["sent"] = count.sent;
        statistics["received"] = count.received;
        statistics["lost"] = count.sent - count.received;
        statistics["loss_percent"] = loss_percent(count.sent, count.received);
        statistics["minimum_ms"] = count.minimum ? Json(*count.minimum) : Json();
        statistics["maximum_ms"] = count.maximum ? Json(*count.maximum) : Json();
        // A total of 10 ms over 3 replies gives 3.333; with no reply the check avoids a division
        // by zero and the value is null.
        statistics["average_ms"] = count.received > 0
                                       ? Json(round_to_microseconds(count.total / static_cast<double>(count.received)))
                                       : Json();
        target["statistics"] = std::move(statistics);

        Json outages = Json::array();
        for (const PingOutage& outage : state.outages_of(key))
        {
            Json entry = Json::object();
            entry["start"] = iso_local_seconds(outage.start);
            entry["end"] = outage.end ? Json(iso_local_seconds(*outage.end)) : Json();
            entry["still_down"] = !outage.end.has_value();
            entry["seconds"] = outage.seconds;
            entry["probes_lost"] = outage.lost;
            outages.push_back(std::move(entry));
        }
        target["outages"] = std::move(outages);
        if (const auto found = state.hops.find(key); found != state.hops.end())
            target["hops"] = hop_table_json(found->second.table());
        targets.push_back(std::move(target));
    }
    document["targets"] = std::move(targets);
    return document;
}

// New samples wait until the text is complete, because the lock is held throughout. A closed
// report makes write_to throw.
std::string PingRunner::snapshot() const
{
    std::string text;
    StringBuf buffer(text);
    std::ostream output(&buffer);
    std::lock_guard guard(state_->lock);
    if (state_->report)
    {
        // Room for the files and a few hundred bytes of headings and statistics per target.
        std::size_t size = state_->report->size();
        for (const auto& [key, file] : state_->target_reports)
            size += file.size() + 1024;
        // Only a hint: a target file of 5000 bytes adds 6024 to the estimate, and text that needs
        // more, such as long hop tables, still grows the string.
        text.reserve(size);
    }
    state_->write_to(output);
    return text;
}

void PingRunner::write_to(std::ostream& output) const
{
    state_->write_to(output);
}

std::filesystem::path PingRunner::save(const std::filesystem::path& folder, const std::string& filename) const
{
    return platform::write_new_file(folder, filename, [&](std::FILE* file, const std::filesystem::path& path) {
        FileBuf buffer(file);
        std::ostream output(&buffer);
        {
            // Held only while the report is copied, so samples can be recorded again during the
            // flush.
            std::lock_guard guard(state_->lock);
            state_->write_to(output);
        }
        output.flush();
        // Stream writes note a failure in the stream's state instead of throwing, so the result is
        // checked once, after the flush has pushed out what was pending.
        if (!output)
            throw_errno("Cannot write " + path_to_utf8(path));
    });
}

} // namespace hopwatch
