#include "platform/host_addresses.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <climits>
#include <memory>

namespace hopwatch::platform
{

namespace
{

struct AddrInfoFree
{
    void operator()(addrinfo* info) const { freeaddrinfo(info); }
};
using AddrInfoPtr = std::unique_ptr<addrinfo, AddrInfoFree>;

struct IfAddrsFree
{
    void operator()(ifaddrs* list) const { freeifaddrs(list); }
};
using IfAddrsPtr = std::unique_ptr<ifaddrs, IfAddrsFree>;

std::string ipv4_text(const sockaddr* address)
{
    const auto* in = reinterpret_cast<const sockaddr_in*>(address);
    char text[INET_ADDRSTRLEN] = {};
    if (inet_ntop(AF_INET, &in->sin_addr, text, sizeof text) == nullptr)
        return {};
    return text;
}

} // namespace

std::string host_name()
{
    char name[HOST_NAME_MAX + 1] = {};
    if (gethostname(name, sizeof name - 1) != 0)
        return {};
    return name;
}

std::string fully_qualified_host_name()
{
    const std::string name = host_name();
    if (name.empty())
        return name;
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_flags = AI_CANONNAME;
    addrinfo* raw = nullptr;
    if (getaddrinfo(name.c_str(), nullptr, &hints, &raw) != 0)
        return name;
    const AddrInfoPtr list(raw);
    // Like the usual fqdn rule: the canonical name only counts when it is qualified.
    if (list->ai_canonname != nullptr && std::string_view(list->ai_canonname).find('.') != std::string_view::npos)
        return list->ai_canonname;
    return name;
}

std::vector<std::string> resolve_ipv4(const std::string& name)
{
    std::vector<std::string> result;
    if (name.empty())
        return result;
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* raw = nullptr;
    if (getaddrinfo(name.c_str(), nullptr, &hints, &raw) != 0)
        return result;
    const AddrInfoPtr list(raw);
    for (const addrinfo* entry = list.get(); entry != nullptr; entry = entry->ai_next)
        if (entry->ai_family == AF_INET && entry->ai_addr != nullptr)
            if (std::string text = ipv4_text(entry->ai_addr); !text.empty())
                result.push_back(std::move(text));
    return result;
}

std::vector<std::string> interface_ipv4_addresses()
{
    std::vector<std::string> result;
    ifaddrs* raw = nullptr;
    if (getifaddrs(&raw) != 0)
        return result;
    const IfAddrsPtr list(raw);
    for (const ifaddrs* entry = list.get(); entry != nullptr; entry = entry->ifa_next)
        if (entry->ifa_addr != nullptr && entry->ifa_addr->sa_family == AF_INET)
            if (std::string text = ipv4_text(entry->ifa_addr); !text.empty())
                result.push_back(std::move(text));
    return result;
}

} // namespace hopwatch::platform
