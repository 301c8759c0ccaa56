#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <span>

// Reading received ICMP packets for echo requests sent through sockets: which ones answer
// our request, and what they say. Pure bytes, so it can be checked with crafted packets.
namespace hopwatch::platform
{

struct EchoRequestKey
{
    int version = 4;
    std::array<std::uint8_t, 16> target{};
    std::optional<std::uint16_t> identifier; // unset when the kernel owns it (datagram sockets)
    std::uint16_t sequence = 0;
    std::span<const std::uint8_t> payload;
};

struct EchoMatch
{
    std::uint32_t status = 0;  // IP status code; 0 for an echo reply
    std::size_t data_size = 0; // echo replies: bytes of data after the ICMP header
    std::optional<int> ttl;    // from the IPv4 header when present
    std::uint16_t identifier = 0;
    std::uint16_t sequence = 0;
};

// Checks one packet as read from an ICMP socket: IPv4 raw sockets deliver the IP header
// first (`with_ip_header`), IPv6 and datagram sockets the ICMP message only. Gives a match
// for our echo reply or for an ICMP error quoting our request; nothing for anything else
// (our own request seen on loopback, other programs' traffic, late replies).
std::optional<EchoMatch> match_echo_packet(std::span<const std::uint8_t> packet, bool with_ip_header,
                                           const EchoRequestKey& key);

// An echo reply or an ICMP error quoting an echo request, whoever sent the request.
struct EchoAnswer
{
    bool reply = false;
    std::uint32_t status = 0; // errors: the IP status code
    std::uint16_t identifier = 0;
    std::uint16_t sequence = 0;
    std::array<std::uint8_t, 16> quoted_target{}; // errors: where the quoted request went
    std::span<const std::uint8_t> data;           // replies: the echoed data
    std::optional<int> ttl;                       // from the IPv4 header when present
};

// Reads one packet as match_echo_packet does, for a socket shared by many requests: the caller
// looks the identifier and sequence up among its own.
std::optional<EchoAnswer> parse_echo_answer(std::span<const std::uint8_t> packet, int version, bool with_ip_header);

// IP status code for an ICMP (version 4) or ICMPv6 error of this type and code.
std::uint32_t status_for_icmp_error(int version, int type, int code);

// Code for a failed send with this errno: an IP status where one fits, else the errno itself.
std::uint32_t code_for_send_error(int error);

// Milliseconds between the send and receive times (nanoseconds on the wall clock), rounded to
// whole microseconds; `elapsed` on the monotonic clock, from before the send to the wake-up,
// stands in when the wall clock stepped between them.
double round_trip_ms(std::int64_t sent_ns, std::int64_t arrived_ns, std::chrono::nanoseconds elapsed);

// The Internet checksum of `data`.
std::uint16_t internet_checksum(std::span<const std::uint8_t> data);

} // namespace hopwatch::platform
