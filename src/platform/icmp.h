#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace hopwatch::platform
{

// IP status codes as Windows reports them; other systems map their ICMP errors onto these.
namespace ip_status
{
inline constexpr std::uint32_t SUCCESS = 0;
inline constexpr std::uint32_t DEST_NET_UNREACHABLE = 11002;
inline constexpr std::uint32_t DEST_HOST_UNREACHABLE = 11003;
inline constexpr std::uint32_t DEST_PROT_UNREACHABLE = 11004; // also IPv6 "administratively prohibited"
inline constexpr std::uint32_t DEST_PORT_UNREACHABLE = 11005;
inline constexpr std::uint32_t PACKET_TOO_BIG = 11009;
inline constexpr std::uint32_t REQ_TIMED_OUT = 11010;
inline constexpr std::uint32_t BAD_ROUTE = 11012;
inline constexpr std::uint32_t TTL_EXPIRED_TRANSIT = 11013;
inline constexpr std::uint32_t TTL_EXPIRED_REASSEM = 11014;
inline constexpr std::uint32_t PARAM_PROBLEM = 11015;
inline constexpr std::uint32_t SOURCE_QUENCH = 11016;
inline constexpr std::uint32_t BAD_DESTINATION = 11018;
inline constexpr std::uint32_t DEST_UNREACHABLE = 11040;
inline constexpr std::uint32_t GENERAL_FAILURE = 11050;
} // namespace ip_status

// A parsed IPv4 or IPv6 address.
struct IpAddress
{
    int version = 4;
    std::array<std::uint8_t, 16> bytes{}; // IPv4 uses the first four, in network order
    std::string text;                     // canonical form
};

// Empty when this process may send ICMP echo requests (a datagram or raw ICMP socket opens);
// else the user-facing text that says what would allow it.
std::string icmp_echo_missing();

// Parses an IPv4 or IPv6 literal; nothing for anything else.
std::optional<IpAddress> parse_ip_address(const std::string& text);

// Every address the system resolver gives for `host` (any family, datagram sockets), in
// resolver order. Throws UserError with the resolver's own text when it fails.
std::vector<IpAddress> resolve_addresses(const std::string& host);

// What one echo request came to, in the terms Windows uses: either the send call failed
// (`send_failed`, `code` the error code; a timeout is IP_REQ_TIMED_OUT here) or a reply
// record came back with `code` as its IP status (SUCCESS for an echo reply).
struct EchoResult
{
    bool send_failed = false;
    std::uint32_t code = 0;
    double rtt_ms = 0;            // echo replies only
    std::size_t bytes = 0;        // reply data size
    std::optional<int> ttl;       // IPv4 replies
    std::string reply_address;    // the host that answered, when known
    std::uint16_t identifier = 0; // of the matched reply, where the system shows it
    std::uint16_t sequence = 0;
};

// One ICMP echo endpoint for one target address. Used by one thread at a time.
class IcmpEcho
{
public:
    // Throws UserError when the address is not an IP literal or ICMP cannot be used.
    explicit IcmpEcho(const std::string& address);
    ~IcmpEcho();
    IcmpEcho(const IcmpEcho&) = delete;
    IcmpEcho& operator=(const IcmpEcho&) = delete;

    const IpAddress& address() const;

    // Sends one echo request carrying `payload` and waits at most `timeout` for its answer.
    EchoResult send(std::span<const std::uint8_t> payload, std::chrono::milliseconds timeout);

    // Releases the system resources; a second call does nothing. send() after close fails.
    void close();

    // The identifier our requests carry, when we choose it (raw sockets), else 0.
    std::uint16_t identifier() const;

    // True when a raw socket carries the requests (the system refused a datagram socket).
    bool uses_raw_socket() const;

private:
    struct State;
    std::unique_ptr<State> state_;
};

} // namespace hopwatch::platform
