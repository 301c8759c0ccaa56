#include "platform/host_addresses.h"

#include "platform/windows/wide_text.h"

// Winsock first: windows.h would otherwise pull in the old winsock.h.
// clang-format off
#include <winsock2.h>
#include <ws2tcpip.h>
#include <iphlpapi.h>
#include <windows.h>
// clang-format on

#include <memory>

namespace hopwatch::platform
{

namespace
{

std::string computer_name(COMPUTER_NAME_FORMAT format)
{
    DWORD size = 0;
    // The first call only asks for the size and fails with ERROR_MORE_DATA.
    if (GetComputerNameExW(format, nullptr, &size) || GetLastError() != ERROR_MORE_DATA || size == 0)
        return {};
    std::wstring name(size, L'\0');
    if (!GetComputerNameExW(format, name.data(), &size))
        return {};
    name.resize(size);
    return narrow(name);
}

// Winsock must be started by whoever resolves names; one reference per lookup.
class WinsockSession
{
public:
    WinsockSession()
    {
        WSADATA data{};
        ok_ = WSAStartup(MAKEWORD(2, 2), &data) == 0;
    }
    ~WinsockSession()
    {
        if (ok_)
            WSACleanup();
    }
    WinsockSession(const WinsockSession&) = delete;
    WinsockSession& operator=(const WinsockSession&) = delete;
    bool ok() const { return ok_; }

private:
    bool ok_ = false;
};

struct AddrInfoFree
{
    void operator()(addrinfo* info) const { freeaddrinfo(info); }
};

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
    return computer_name(ComputerNameDnsHostname);
}

std::string fully_qualified_host_name()
{
    std::string name = computer_name(ComputerNameDnsFullyQualified);
    return name.empty() ? host_name() : name;
}

std::vector<std::string> resolve_ipv4(const std::string& name)
{
    std::vector<std::string> result;
    const WinsockSession winsock;
    if (name.empty() || !winsock.ok())
        return result;
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* raw = nullptr;
    if (getaddrinfo(name.c_str(), nullptr, &hints, &raw) != 0)
        return result;
    const std::unique_ptr<addrinfo, AddrInfoFree> list(raw);
    for (const addrinfo* entry = list.get(); entry != nullptr; entry = entry->ai_next)
        if (entry->ai_family == AF_INET && entry->ai_addr != nullptr)
            if (std::string text = ipv4_text(entry->ai_addr); !text.empty())
                result.push_back(std::move(text));
    return result;
}

std::vector<std::string> interface_ipv4_addresses()
{
    std::vector<std::string> result;
    ULONG size = 16 * 1024;
    std::unique_ptr<unsigned char[]> buffer;
    ULONG status = ERROR_BUFFER_OVERFLOW;
    for (int attempt = 0; attempt < 3 && status == ERROR_BUFFER_OVERFLOW; ++attempt)
    {
        buffer = std::make_unique<unsigned char[]>(size);
        status =
            GetAdaptersAddresses(AF_INET, GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_MULTICAST | GAA_FLAG_SKIP_DNS_SERVER,
                                 nullptr, reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buffer.get()), &size);
    }
    if (status != NO_ERROR)
        return result;
    for (auto* adapter = reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buffer.get()); adapter != nullptr;
         adapter = adapter->Next)
        for (auto* unicast = adapter->FirstUnicastAddress; unicast != nullptr; unicast = unicast->Next)
            if (unicast->Address.lpSockaddr != nullptr && unicast->Address.lpSockaddr->sa_family == AF_INET)
                if (std::string text = ipv4_text(unicast->Address.lpSockaddr); !text.empty())
                    result.push_back(std::move(text));
    return result;
}

} // namespace hopwatch::platform
