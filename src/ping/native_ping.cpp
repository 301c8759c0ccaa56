#include "ping/native_ping.h"

#include "common/user_error.h"
#include "platform/icmp.h"

#include <array>
#include <chrono>
#include <span>

namespace hopwatch
{

namespace
{

// 33 characters and a zero byte; every request carries the first 32 bytes.
constexpr std::array<char, 34> PAYLOAD_TEXT = {"Hopwatch continuous ping payload!"};
constexpr std::size_t REQUEST_SIZE = 32;
constexpr std::chrono::milliseconds TIMEOUT{1000};

} // namespace

std::span<const std::uint8_t> echo_payload()
{
    static_assert(PAYLOAD_TEXT.size() == 34 && PAYLOAD_TEXT[32] == '!' && PAYLOAD_TEXT[33] == '\0');
    return {reinterpret_cast<const std::uint8_t*>(PAYLOAD_TEXT.data()), REQUEST_SIZE};
}

ProbeResult describe_echo(const platform::EchoResult& result, const platform::IpAddress& target, Json& details)
{
    details = Json::object();
    if (result.send_failed)
        return {std::nullopt, status_text(result.code, true)};
    if (result.code != platform::ip_status::SUCCESS)
        return {std::nullopt, status_text(result.code, false)};

    details["bytes"] = REQUEST_SIZE;
    details["address"] = target.text;
    // IPv6 replies only ever name the target and the request size.
    if (target.version == 4)
    {
        details["bytes"] = result.bytes;
        if (result.ttl)
            details["ttl"] = *result.ttl;
        if (!result.reply_address.empty())
            details["address"] = result.reply_address;
    }
    return {result.rtt_ms, "Reply"};
}

const std::map<std::uint32_t, std::string> STATUS = {
    {11002, "Network unreachable"},     {11003, "Host unreachable"}, {11005, "Port unreachable"},
    {11010, "Request timed out"},       {11013, "TTL expired"},      {11018, "Invalid destination"},
    {11040, "Destination unreachable"}, {11050, "General failure"},
};

std::string status_text(std::uint32_t code, bool from_send)
{
    if (auto it = STATUS.find(code); it != STATUS.end())
        return it->second;
    return (from_send ? "ICMP error " : "ICMP status ") + std::to_string(code);
}

std::string resolve(const std::string& host)
{
    const auto addresses = platform::resolve_addresses(host);
    for (int version : {4, 6})
    {
        for (const auto& address : addresses)
        {
            if (address.version == version)
                return address.text;
        }
    }
    throw UserError("No IP address found");
}

NativePing::NativePing(const std::string& address) : echo_(std::make_unique<platform::IcmpEcho>(address))
{}

NativePing::~NativePing() = default;

ProbeResult NativePing::probe()
{
    details_ = Json::object();
    return describe_echo(echo_->send(echo_payload(), TIMEOUT), echo_->address(), details_);
}

void NativePing::close()
{
    echo_->close();
}

} // namespace hopwatch
