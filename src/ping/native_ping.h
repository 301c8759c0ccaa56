#pragma once

#include "common/json.h"

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

namespace hopwatch
{

namespace platform
{
class IcmpEcho;
}

// Key of the default gateway's worker, samples and report block; never a destination text.
inline constexpr std::string_view GATEWAY = "__gateway__";

// IP status codes and the texts shown for them.
extern const std::map<std::uint32_t, std::string> STATUS;

// Text for a status code: from STATUS, else "ICMP error N" for a failed send or
// "ICMP status N" for a reply record.
std::string status_text(std::uint32_t code, bool from_send);

// The first IPv4 address of `host` in resolver order, else its first IPv6 address.
// Throws UserError with "No IP address found" or the resolver's own text.
std::string resolve(const std::string& host);

using ProbeResult = std::pair<std::optional<double>, std::string>;

namespace platform
{
struct EchoResult;
struct IpAddress;
} // namespace platform

// What an echo request to `target` came to, as a probe reports it; `details` gets bytes, address
// and (IPv4) ttl of a reply and is emptied otherwise.
ProbeResult describe_echo(const platform::EchoResult& result, const platform::IpAddress& target, Json& details);

// Every request carries these 32 bytes.
std::span<const std::uint8_t> echo_payload();

// Echo requests to one target address, one per probe(). Used by one thread.
class NativePing
{
public:
    // Throws UserError when the address is no IP literal or ICMP cannot be used here.
    explicit NativePing(const std::string& address);
    ~NativePing();
    NativePing(const NativePing&) = delete;
    NativePing& operator=(const NativePing&) = delete;

    // (round-trip time in ms, "Reply") or (nothing, status text); blocks about one second at most.
    ProbeResult probe();

    // bytes, address and (IPv4) ttl of the last probe's reply; empty after any other outcome.
    const Json& details() const { return details_; }

    // A second call does nothing.
    void close();

private:
    std::unique_ptr<platform::IcmpEcho> echo_;
    Json details_ = Json::object();
};

} // namespace hopwatch
