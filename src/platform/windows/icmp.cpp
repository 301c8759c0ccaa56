#include "platform/icmp.h"

#include "platform/windows/system_error.h"

#include "common/user_error.h"

// The order matters: winsock2 before windows.h, iphlpapi.h before icmpapi.h.
// clang-format off
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#include <iphlpapi.h>
#include <icmpapi.h>
// clang-format on

#include <cstddef>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <system_error>

namespace hopwatch::platform
{

namespace
{

constexpr DWORD REPLY_SIZE = 1024;

using Echo4 = ICMP_ECHO_REPLY;
using Sockaddr6 = SOCKADDR_IN6;

// IPV6_ADDRESS_EX and ICMPV6_ECHO_REPLY with the layout of the SDK's ipexport.h, which
// mingw-w64 does not declare.
#pragma pack(push, 1)
struct Address6
{
    USHORT sin6_port;
    ULONG sin6_flowinfo;
    USHORT sin6_addr[8];
    ULONG sin6_scope_id;
};
#pragma pack(pop)

struct Echo6
{
    Address6 Address;
    ULONG Status;
    unsigned int RoundTripTime;
};
static_assert(sizeof(Address6) == 26 && offsetof(Echo6, Status) == 28 && sizeof(Echo6) == 36);

std::string windows_error(DWORD code)
{
    return win32_category().message(static_cast<int>(code));
}

void start_winsock()
{
    static std::once_flag once;
    std::call_once(once, [] {
        WSADATA data;
        if (const int rc = ::WSAStartup(MAKEWORD(2, 2), &data); rc != 0)
            throw UserError(windows_error(static_cast<DWORD>(rc)));
    });
}

std::string address_text(int family, const void* bytes)
{
    char text[INET6_ADDRSTRLEN] = {};
    if (::inet_ntop(family, bytes, text, sizeof text) == nullptr)
        return {};
    return text;
}

} // namespace

std::optional<IpAddress> parse_ip_address(const std::string& text)
{
    start_winsock();
    IpAddress address;
    if (::inet_pton(AF_INET, text.c_str(), address.bytes.data()) == 1)
        address.version = 4;
    else if (::inet_pton(AF_INET6, text.c_str(), address.bytes.data()) == 1)
        address.version = 6;
    else
        return std::nullopt;
    address.text = address_text(address.version == 4 ? AF_INET : AF_INET6, address.bytes.data());
    return address;
}

// IcmpSendEcho needs no privilege.
std::string icmp_echo_missing()
{
    return {};
}

std::vector<IpAddress> resolve_addresses(const std::string& host)
{
    start_winsock();
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_DGRAM;
    addrinfo* found = nullptr;
    if (const int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &found); rc != 0)
        throw UserError(windows_error(static_cast<DWORD>(rc)));
    std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> list(found, &::freeaddrinfo);

    std::vector<IpAddress> addresses;
    for (const addrinfo* entry = list.get(); entry != nullptr; entry = entry->ai_next)
    {
        IpAddress address;
        if (entry->ai_family == AF_INET)
        {
            address.version = 4;
            std::memcpy(address.bytes.data(), &reinterpret_cast<const sockaddr_in*>(entry->ai_addr)->sin_addr, 4);
        }
        else if (entry->ai_family == AF_INET6)
        {
            address.version = 6;
            std::memcpy(address.bytes.data(), &reinterpret_cast<const sockaddr_in6*>(entry->ai_addr)->sin6_addr, 16);
        }
        else
        {
            continue;
        }
        address.text = address_text(entry->ai_family, address.bytes.data());
        addresses.push_back(std::move(address));
    }
    return addresses;
}

struct IcmpEcho::State
{
    IpAddress address;
    HANDLE handle = nullptr;
    // Zero-filled once and reused, without clearing, by every request.
    std::vector<unsigned char> reply = std::vector<unsigned char>(REPLY_SIZE);

    ~State()
    {
        if (handle != nullptr)
            ::IcmpCloseHandle(handle);
    }
};

IcmpEcho::IcmpEcho(const std::string& address) : state_(std::make_unique<State>())
{
    auto parsed = parse_ip_address(address);
    if (!parsed)
        throw UserError("'" + address + "' does not appear to be an IPv4 or IPv6 address");
    state_->address = std::move(*parsed);
    HANDLE handle = state_->address.version == 4 ? ::IcmpCreateFile() : ::Icmp6CreateFile();
    const DWORD error = ::GetLastError();
    if (handle == nullptr || handle == INVALID_HANDLE_VALUE)
        throw UserError(windows_error(error));
    state_->handle = handle;
}

IcmpEcho::~IcmpEcho() = default;

const IpAddress& IcmpEcho::address() const
{
    return state_->address;
}

std::uint16_t IcmpEcho::identifier() const
{
    return 0;
}

bool IcmpEcho::uses_raw_socket() const
{
    return false;
}

EchoResult IcmpEcho::send(std::span<const std::uint8_t> payload, std::chrono::milliseconds timeout)
{
    State& s = *state_;
    if (s.handle == nullptr)
        throw std::logic_error("The ICMP handle is closed");
    // The send functions take a non-const buffer but only read it.
    void* request = const_cast<std::uint8_t*>(payload.data());
    const auto request_size = static_cast<WORD>(payload.size());
    const auto wait = static_cast<DWORD>(timeout.count());

    DWORD replies;
    DWORD error;
    if (s.address.version == 4)
    {
        IPAddr destination;
        std::memcpy(&destination, s.address.bytes.data(), 4); // network byte order
        replies =
            ::IcmpSendEcho(s.handle, destination, request, request_size, nullptr, s.reply.data(), REPLY_SIZE, wait);
        error = ::GetLastError();
    }
    else
    {
        Sockaddr6 source{};
        source.sin6_family = AF_INET6;
        Sockaddr6 destination{};
        destination.sin6_family = AF_INET6;
        std::memcpy(&destination.sin6_addr, s.address.bytes.data(), 16);
        replies = ::Icmp6SendEcho2(s.handle, nullptr, nullptr, nullptr, &source, &destination, request, request_size,
                                   nullptr, s.reply.data(), REPLY_SIZE, wait);
        error = ::GetLastError();
    }

    EchoResult result;
    if (replies == 0)
    {
        result.send_failed = true;
        result.code = error;
        return result;
    }
    if (s.address.version == 4)
    {
        Echo4 echo;
        std::memcpy(&echo, s.reply.data(), sizeof echo);
        result.code = echo.Status;
        result.rtt_ms = static_cast<double>(echo.RoundTripTime);
        result.bytes = echo.DataSize;
        result.ttl = echo.Options.Ttl;
        result.reply_address = address_text(AF_INET, &echo.Address);
    }
    else
    {
        Echo6 echo;
        std::memcpy(&echo, s.reply.data(), sizeof echo);
        result.code = echo.Status;
        result.rtt_ms = static_cast<double>(echo.RoundTripTime);
        result.bytes = payload.size();
    }
    return result;
}

void IcmpEcho::close()
{
    if (state_->handle != nullptr)
    {
        ::IcmpCloseHandle(state_->handle);
        state_->handle = nullptr;
    }
}

} // namespace hopwatch::platform
