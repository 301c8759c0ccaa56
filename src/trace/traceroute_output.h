#pragma once

#include "common/json.h"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace hopwatch
{

// One numbered line of a traceroute: the addresses that answered, in first-seen order, and one
// round trip per probe, none for a probe that got no answer ("*").
struct TracerouteHop
{
    int hop = 0;
    std::vector<std::string> addresses;
    std::vector<std::optional<double>> rtt_ms;

    bool operator==(const TracerouteHop&) const = default;
};

// The hops of the output of Linux traceroute (ICMP or -T), Windows tracert or tracetcp.exe. Lines
// that are no hop (headers, notes, "Trace complete.") are passed over. tracert's "<1 ms" is 0.
std::vector<TracerouteHop> parse_traceroute(std::string_view output);

// The address the tool traced, from its first line ("traceroute to NAME (ADDRESS), ...",
// "Tracing route to NAME [ADDRESS]" or one that names the address itself); nothing when it has none.
std::optional<std::string> traced_address(std::string_view output);

// [{"hop": 1, "addresses": [...], "rtt_ms": [0.06, null, ...]}, ...]
Json hops_json(const std::vector<TracerouteHop>& hops);

} // namespace hopwatch
