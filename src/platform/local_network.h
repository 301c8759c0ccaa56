#pragma once

#include <string>
#include <vector>

namespace hopwatch::platform
{

// The IPv4 default route with the lowest metric, the IPv4 addresses of its interface
// and that interface's IPv4 DNS servers.
struct LocalNetwork
{
    std::vector<std::string> ip;
    std::string gateway;
    std::vector<std::string> dns;
};

// Reads the facts from the system. Throws std::runtime_error with the reason (for
// example when there is no IPv4 default route). Windows gets the same facts from a
// PowerShell script run as a diagnostic command instead.
LocalNetwork read_local_network();

} // namespace hopwatch::platform
