#pragma once

#include "platform/icmp_packet.h"

#include <arpa/inet.h>
#include <linux/filter.h>
#include <linux/icmp.h>
#include <netinet/icmp6.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <optional>
#include <random>
#include <span>
#include <string>
#include <system_error>
#include <vector>

// What the per-target endpoint and the shared socket both need.
namespace hopwatch::platform::icmp_detail
{

inline const char* const PERMISSION_MESSAGE =
    "ICMP echo needs permission on this system: run Hopwatch as root, give its program file the raw-socket "
    "capability (sudo setcap cap_net_raw+ep /path/to/hopwatch), or let your group use ICMP datagram sockets "
    "(sudo sysctl -w net.ipv4.ping_group_range=\"0 2147483647\").";

inline std::string address_text(int family, const void* bytes)
{
    char text[INET6_ADDRSTRLEN] = {};
    if (::inet_ntop(family, bytes, text, sizeof text) == nullptr)
        return {};
    return text;
}

inline std::string sender_text(const sockaddr_storage& from)
{
    if (from.ss_family == AF_INET)
        return address_text(AF_INET, &reinterpret_cast<const sockaddr_in*>(&from)->sin_addr);
    if (from.ss_family == AF_INET6)
        return address_text(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(&from)->sin6_addr);
    return {};
}

// Raw sockets see every ICMP packet of the host, so each endpoint needs its own
// identifier; start at a random point so that two Hopwatch processes rarely collide.
inline std::uint16_t next_identifier()
{
    static std::atomic<std::uint16_t> counter{static_cast<std::uint16_t>(std::random_device{}())};
    return counter.fetch_add(1, std::memory_order_relaxed);
}

inline void set_option(int fd, int level, int name, const void* value, socklen_t size)
{
    if (::setsockopt(fd, level, name, value, size) != 0)
        throw std::system_error(errno, std::generic_category(), "setsockopt");
}

inline void set_flag(int fd, int level, int name)
{
    const int on = 1;
    set_option(fd, level, name, &on, sizeof on);
}

// Kernel receive times, so the round trip leaves out how long the thread took to wake up.
// Without them the time read after the wake-up stands in.
inline void ask_for_timestamps(int fd)
{
    const int on = 1;
    (void)::setsockopt(fd, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on);
}

inline std::int64_t realtime_ns()
{
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    return std::int64_t{now.tv_sec} * 1'000'000'000 + now.tv_nsec;
}

inline bool is_permission_refusal(int error)
{
    return error == EACCES || error == EPERM || error == EPROTONOSUPPORT || error == ESOCKTNOSUPPORT;
}

// Datagram sockets report ICMP errors on their error queue, and the TTL of IPv4 replies.
inline void configure_datagram(int fd, int version)
{
    if (version == 4)
    {
        set_flag(fd, IPPROTO_IP, IP_RECVERR);
        set_flag(fd, IPPROTO_IP, IP_RECVTTL);
    }
    else
    {
        set_flag(fd, IPPROTO_IPV6, IPV6_RECVERR);
    }
}

// Every raw ICMP socket gets every echo reply to the host: with one socket per target, each
// reply would wake every worker. The kernel drops the echo replies to other identifiers;
// errors still pass, since they quote the request further in.
inline void keep_own_replies(int fd, int version, std::uint16_t identifier)
{
    const bool v4 = version == 4;
    const std::uint32_t reply = v4 ? ICMP_ECHOREPLY : ICMP6_ECHO_REPLY;
    // IPv4 raw sockets see the IP header first; X holds its length.
    const std::uint16_t load_offset = v4 ? BPF_LD | BPF_IND : BPF_LD | BPF_ABS;
    sock_filter code[] = {
        BPF_STMT(BPF_LDX | BPF_B | BPF_MSH, 0),
        BPF_STMT(static_cast<std::uint16_t>(load_offset | BPF_H), 4), // identifier
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, identifier, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, 0xffff'ffffU),
        BPF_STMT(static_cast<std::uint16_t>(load_offset | BPF_B), 0), // type
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, reply, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, 0),
        BPF_STMT(BPF_RET | BPF_K, 0xffff'ffffU),
    };
    sock_fprog program{};
    program.len = static_cast<unsigned short>(std::size(code) - (v4 ? 0 : 1));
    program.filter = v4 ? code : code + 1;
    set_option(fd, SOL_SOCKET, SO_ATTACH_FILTER, &program, sizeof program);
}

// Only echo replies and the errors that can quote a request reach a raw socket.
inline void configure_raw(int fd, int version, std::uint16_t identifier)
{
    if (version == 4)
    {
        icmp_filter filter{};
        filter.data = ~((1U << ICMP_ECHOREPLY) | (1U << ICMP_DEST_UNREACH) | (1U << ICMP_SOURCE_QUENCH) |
                        (1U << ICMP_TIME_EXCEEDED) | (1U << ICMP_PARAMETERPROB));
        set_option(fd, SOL_RAW, ICMP_FILTER, &filter, sizeof filter);
    }
    else
    {
        icmp6_filter filter;
        ICMP6_FILTER_SETBLOCKALL(&filter);
        for (int type :
             {ICMP6_ECHO_REPLY, ICMP6_DST_UNREACH, ICMP6_PACKET_TOO_BIG, ICMP6_TIME_EXCEEDED, ICMP6_PARAM_PROB})
            ICMP6_FILTER_SETPASS(type, &filter);
        set_option(fd, IPPROTO_ICMPV6, ICMP6_FILTER, &filter, sizeof filter);
    }
    keep_own_replies(fd, version, identifier);
}

// An echo request with this identifier, sequence and data. The kernel fills in ICMPv6
// checksums, and all checksums on datagram sockets.
inline std::vector<std::uint8_t> echo_request(int version, bool raw, std::uint16_t identifier, std::uint16_t sequence,
                                              std::span<const std::uint8_t> payload)
{
    std::vector<std::uint8_t> request(8, 0);
    request[0] = version == 4 ? 8 : 128;
    request[4] = static_cast<std::uint8_t>(identifier >> 8);
    request[5] = static_cast<std::uint8_t>(identifier & 0xff);
    request[6] = static_cast<std::uint8_t>(sequence >> 8);
    request[7] = static_cast<std::uint8_t>(sequence & 0xff);
    request.insert(request.end(), payload.begin(), payload.end());
    if (raw && version == 4)
    {
        const std::uint16_t sum = internet_checksum(request);
        request[2] = static_cast<std::uint8_t>(sum >> 8);
        request[3] = static_cast<std::uint8_t>(sum & 0xff);
    }
    return request;
}

// The socket address of an IPv4 (4 bytes used) or IPv6 address; `size` gets its length.
inline sockaddr_storage socket_address(int version, const std::uint8_t* bytes, socklen_t& size)
{
    sockaddr_storage storage{};
    if (version == 4)
    {
        auto* in = reinterpret_cast<sockaddr_in*>(&storage);
        in->sin_family = AF_INET;
        std::memcpy(&in->sin_addr, bytes, 4);
        size = sizeof(sockaddr_in);
    }
    else
    {
        auto* in6 = reinterpret_cast<sockaddr_in6*>(&storage);
        in6->sin6_family = AF_INET6;
        std::memcpy(&in6->sin6_addr, bytes, 16);
        size = sizeof(sockaddr_in6);
    }
    return storage;
}

// The identifier the kernel gave a datagram socket (its local port); nothing when unknown.
inline std::optional<std::uint16_t> kernel_identifier(int fd)
{
    sockaddr_storage local{};
    socklen_t size = sizeof local;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &size) != 0)
        return std::nullopt;
    if (local.ss_family == AF_INET)
        return ntohs(reinterpret_cast<const sockaddr_in*>(&local)->sin_port);
    if (local.ss_family == AF_INET6)
        return ntohs(reinterpret_cast<const sockaddr_in6*>(&local)->sin6_port);
    return std::nullopt;
}

} // namespace hopwatch::platform::icmp_detail
