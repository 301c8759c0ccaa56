#pragma once

#include "common/json.h"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace hopwatch
{

// A host (canonical IP literal or lower-case ASCII host name) and a TCP port 1-65535.
struct Destination
{
    std::string host;
    int port = 0;

    bool operator==(const Destination&) const = default;
};

// One host and its ports, in first-seen order.
struct HostPorts
{
    std::string host;
    std::vector<int> ports;

    bool operator==(const HostPorts&) const = default;
};

// Ports come as a text ("443,80"), an integer, or a list of such items.
// Throws UserError with the exact user-facing message.
std::vector<int> parse_ports(const Json& value);

// Destinations in first-seen order without duplicate pairs. Throws UserError.
std::vector<Destination> parse_targets(std::string_view text, const Json& default_port = 443);

// What parse_targets(text, default_port) gives for `text` alone when that is a plain host name or
// IPv4 address with an optional ":port", without its set-up cost; nullopt for anything else, which
// then needs parse_targets (and may be an error there).
std::optional<Destination> parse_plain_target(std::string_view text, int default_port);

// Whether parse_plain_target keeps `text` as it is for the host: a lower-case plain host name or
// an IPv4 address, without port. Makes no copy.
bool is_canonical_plain_host(std::string_view text);

// The destinations grouped by host: hosts and their ports each once, in first-seen order. Linear time.
std::vector<HostPorts> group_by_host(const std::vector<Destination>& destinations);

// The hosts of the destinations, each once, in first-seen order. Linear time.
std::vector<std::string> unique_hosts(const std::vector<Destination>& destinations);

// IPv4 answer addresses of one nslookup output, first-seen order, no repeats.
std::vector<std::string> nslookup_ipv4(std::string_view output);

// Every answer address (IPv4 and IPv6) of one nslookup output, canonical, first-seen order, no repeats.
std::vector<std::string> nslookup_answers(std::string_view output);

// The three-line hyphen banner that heads every report block.
std::string target_heading(std::string_view title);

// Exactly four decimal parts of 1-3 digits, each 0-255, without leading zeros.
bool is_ipv4_literal(std::string_view text);

// Canonical text of an IPv4 literal (strict: no leading zeros) or IPv6 literal
// (RFC 5952, zone kept as typed); nullopt for anything else.
std::optional<std::string> canonical_ip(std::string_view text);

} // namespace hopwatch
