#pragma once

#include <string>
#include <vector>

namespace hopwatch::platform
{

// The computer's host name as the system reports it; empty when it cannot be read.
std::string host_name();

// The computer's fully qualified domain name; the plain host name when the name
// service knows no qualified one.
std::string fully_qualified_host_name();

// IPv4 addresses (dotted-decimal) that a name-service lookup of `name` returns.
// A failed lookup gives an empty list.
std::vector<std::string> resolve_ipv4(const std::string& name);

// IPv4 addresses configured on the computer's own network interfaces.
std::vector<std::string> interface_ipv4_addresses();

} // namespace hopwatch::platform
