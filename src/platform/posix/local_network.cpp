#include "platform/local_network.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/route.h>
#include <netinet/in.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <limits>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <system_error>

namespace hopwatch::platform
{

namespace
{

std::string ipv4_text(const in_addr& address)
{
    char text[INET_ADDRSTRLEN] = {};
    if (::inet_ntop(AF_INET, &address, text, sizeof text) == nullptr)
        throw std::system_error(errno, std::generic_category(), "inet_ntop");
    return text;
}

// /proc/net/route prints each address as the raw 32-bit value in hexadecimal.
in_addr route_address(const std::string& hex)
{
    std::size_t used = 0;
    const unsigned long value = std::stoul(hex, &used, 16);
    if (used != hex.size() || value > std::numeric_limits<std::uint32_t>::max())
        throw std::runtime_error("Unreadable routing table");
    in_addr address{};
    const auto raw = static_cast<std::uint32_t>(value);
    std::memcpy(&address.s_addr, &raw, sizeof raw);
    return address;
}

struct DefaultRoute
{
    std::string interface;
    std::string gateway;
};

DefaultRoute default_route()
{
    std::ifstream table("/proc/net/route");
    if (!table)
        throw std::runtime_error("Unable to read /proc/net/route");
    std::string line;
    std::getline(table, line); // column names
    DefaultRoute best;
    unsigned long best_metric = std::numeric_limits<unsigned long>::max();
    bool found = false;
    while (std::getline(table, line))
    {
        std::istringstream fields(line);
        std::string interface, destination, gateway, mask;
        unsigned long flags = 0, reference_count = 0, use = 0, metric = 0;
        fields >> interface >> destination >> gateway >> std::hex >> flags >> std::dec >> reference_count >> use >>
            metric >> mask;
        if (!fields || (flags & RTF_UP) == 0)
            continue;
        if (route_address(destination).s_addr != 0 || route_address(mask).s_addr != 0)
            continue;
        if (!found || metric < best_metric)
        {
            best = {interface, ipv4_text(route_address(gateway))};
            best_metric = metric;
            found = true;
        }
    }
    if (!found)
        throw std::runtime_error("No IPv4 default route found");
    return best;
}

std::vector<std::string> interface_addresses(const std::string& interface)
{
    ifaddrs* raw = nullptr;
    if (::getifaddrs(&raw) != 0)
        throw std::system_error(errno, std::generic_category(), "getifaddrs");
    const std::unique_ptr<ifaddrs, decltype(&::freeifaddrs)> list(raw, &::freeifaddrs);
    std::vector<std::string> addresses;
    for (const ifaddrs* entry = list.get(); entry != nullptr; entry = entry->ifa_next)
    {
        if (entry->ifa_addr == nullptr || entry->ifa_addr->sa_family != AF_INET || entry->ifa_name == nullptr)
            continue;
        // Secondary addresses carry their label ("eth0:1").
        const std::string name = entry->ifa_name;
        if (name != interface && name.rfind(interface + ":", 0) != 0)
            continue;
        sockaddr_in address{};
        std::memcpy(&address, entry->ifa_addr, sizeof address);
        std::string text = ipv4_text(address.sin_addr);
        if (std::find(addresses.begin(), addresses.end(), text) == addresses.end())
            addresses.push_back(std::move(text));
    }
    return addresses;
}

std::vector<std::string> nameservers(const char* path)
{
    std::vector<std::string> servers;
    std::ifstream file(path);
    std::string line;
    while (std::getline(file, line))
    {
        std::istringstream fields(line);
        std::string keyword, value;
        fields >> keyword >> value;
        in_addr address{};
        if (keyword != "nameserver" || ::inet_pton(AF_INET, value.c_str(), &address) != 1)
            continue;
        std::string text = ipv4_text(address);
        if (std::find(servers.begin(), servers.end(), text) == servers.end())
            servers.push_back(std::move(text));
    }
    return servers;
}

// With systemd-resolved the system file names only the local stub; the servers it
// forwards to are listed beside it.
std::vector<std::string> dns_servers()
{
    std::vector<std::string> servers = nameservers("/etc/resolv.conf");
    if (servers == std::vector<std::string>{"127.0.0.53"})
    {
        std::vector<std::string> upstream = nameservers("/run/systemd/resolve/resolv.conf");
        if (!upstream.empty())
            return upstream;
    }
    return servers;
}

} // namespace

LocalNetwork read_local_network()
{
    DefaultRoute route = default_route();
    LocalNetwork facts;
    facts.ip = interface_addresses(route.interface);
    facts.gateway = std::move(route.gateway);
    facts.dns = dns_servers();
    return facts;
}

} // namespace hopwatch::platform
