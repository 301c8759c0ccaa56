/*
 * Turns what a trace has recorded into its outputs: a JSON document, the plain report text and a
 * one-line summary per lane. note_traceroute parses a traceroute's raw output into a JSON entry
 * filed under its section key, and document later gathers these entries with the options, DNS
 * answers and network facts. Sections, options, lookups and entries are guarded by report_lock_,
 * while the summaries read atomic counters without that lock.
 */
#include "trace/runner.h"

#include "trace/command.h"
#include "trace/destinations.h"
#include "trace/traceroute_output.h"

#include <mutex>
#include <optional>
#include <string>
#include <utility>

// The runner's record of a trace: the report document, the lane summaries and the report sections.

namespace hopwatch
{

namespace
{

constexpr std::string_view DASH = "\xE2\x80\x94"; // em dash

} // namespace

void Runner::note_traceroute(const SectionKey& key, Json entry, const std::string& output,
                             std::optional<std::string> error)
{
    // A host name stays in "host"; "address" is what was traced, as the tool resolved it.
    const std::string address = entry.value("address", std::string());
    // An entry whose address is absent or a host name takes the one in the tool's header line. If
    // there is none either, the field becomes null instead of keeping the name.
    if (!canonical_ip(address))
    {
        const std::optional<std::string> resolved = traced_address(output);
        entry["address"] = resolved ? Json(*resolved) : Json();
    }
    if (!entry.contains("skipped"))
        entry["skipped"] = false;
    if (!error)
        error = command_failure(output);
    entry["error"] = error ? Json(*error) : Json();
    entry["hops"] = hops_json(parse_traceroute(output));
    // Parsing is finished before the lock is taken, so it does not hold up readers such as
    // snapshot. A second call with the same key replaces the entry.
    std::lock_guard lock(report_lock_);
    traceroutes_[key] = std::move(entry);
}

Json Runner::document() const
{
    Json document = Json::object();
    document["format"] = "hopwatch-report";
    document["version"] = 1;
    document["operation"] = "trace";
    document["failures"] = failures();
    // The facts are fetched before report_lock_ is taken, so no call into facts_ is made while
    // holding it.
    const std::optional<Json> local = facts_.local_facts();
    const std::optional<std::string> public_ip = source_ip();
    std::lock_guard lock(report_lock_);
    document["options"] = run_options_.is_null() ? Json::object() : run_options_;
    document["local_network"] = local ? *local : Json();
    document["public_ip"] = public_ip ? Json(*public_ip) : Json();
    Json dns = Json::array();
    for (const auto& [i, lookup] : lookups_)
        dns.push_back(lookup);
    document["dns"] = std::move(dns);
    // Left lane: ICMP traceroutes; right lane: TCP traceroutes (key element 2 tells them apart).
    Json icmp = Json::array();
    Json tcp = Json::array();
    // A key such as {3, 1, 2} goes to tcp; {3, 1, 1} or a key of two elements goes to icmp.
    for (const auto& [key, entry] : traceroutes_)
        (key.size() > 2 && key[2] == 2 ? tcp : icmp).push_back(entry);
    document["traceroutes"] = Json{{"icmp", std::move(icmp)}, {"tcp", std::move(tcp)}};
    return document;
}

std::string Runner::progress_summary(Lane lane) const
{
    const std::string state = stop_->is_set() ? "Stopped" : "Finished";
    const std::string dash = " " + std::string(DASH) + " ";
    if (lane == Lane::info)
    {
        const int total = dns_total_.load();
        if (total > 0)
            return state + dash + std::to_string(dns_done_.load()) + "/" + std::to_string(total) + " DNS lookups";
        return state;
    }
    const bool left = lane == Lane::left;
    if (!(left ? left_enabled_ : right_enabled_).load())
        return "Disabled";
    // The two counters are loaded one after the other, so a summary taken during a run may pair
    // values from slightly different moments.
    const int done = (left ? left_done_ : right_done_).load();
    const int total = (left ? left_total_ : right_total_).load();
    return state + dash + std::to_string(done) + "/" + std::to_string(total) + " traces processed";
}

std::string Runner::snapshot() const
{
    std::lock_guard lock(report_lock_);
    std::string out;
    // Pieces are joined without a separator, so each text must bring its own line breaks.
    for (const auto& [key, pieces] : sections_)
        for (const std::string& piece : pieces)
            out += piece;
    return out;
}

void Runner::append_section(const SectionKey& key, const std::string& text)
{
    std::lock_guard lock(report_lock_);
    sections_[key].push_back(text);
}

std::optional<std::string> Runner::source_ip() const
{
    return facts_.source_ip();
}

std::optional<std::string> Runner::gateway() const
{
    return facts_.gateway();
}

} // namespace hopwatch
