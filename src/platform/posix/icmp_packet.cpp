#include "platform/icmp_packet.h"

#include "platform/icmp.h"

#include <algorithm>
#include <cerrno>

namespace hopwatch::platform
{

namespace
{

constexpr std::size_t ICMP_HEADER = 8;
constexpr std::size_t IPV4_MIN_HEADER = 20;
constexpr std::size_t IPV6_HEADER = 40;
constexpr std::uint8_t PROTO_ICMP = 1;
constexpr std::uint8_t PROTO_ICMPV6 = 58;

std::uint16_t read16(std::span<const std::uint8_t> bytes, std::size_t at)
{
    return static_cast<std::uint16_t>(bytes[at] << 8 | bytes[at + 1]);
}

// The header length of an IPv4 packet at the start of `bytes`, or 0 when it is not one.
std::size_t ipv4_header_length(std::span<const std::uint8_t> bytes)
{
    if (bytes.size() < IPV4_MIN_HEADER || (bytes[0] >> 4) != 4)
        return 0;
    const std::size_t length = static_cast<std::size_t>(bytes[0] & 0x0f) * 4;
    return length >= IPV4_MIN_HEADER && length <= bytes.size() ? length : 0;
}

bool is_error_type(int version, int type)
{
    if (version == 4)
        return type == 3 || type == 4 || type == 11 || type == 12;
    return type >= 1 && type <= 4;
}

// True when the quoted packet of an ICMP error is our echo request.
bool quotes_our_request(std::span<const std::uint8_t> quoted, const EchoRequestKey& key)
{
    std::span<const std::uint8_t> request;
    if (key.version == 4)
    {
        const std::size_t header = ipv4_header_length(quoted);
        if (header == 0 || quoted[9] != PROTO_ICMP ||
            !std::equal(quoted.begin() + 16, quoted.begin() + 20, key.target.begin()))
            return false;
        request = quoted.subspan(header);
    }
    else
    {
        if (quoted.size() < IPV6_HEADER || (quoted[0] >> 4) != 6 || quoted[6] != PROTO_ICMPV6 ||
            !std::equal(quoted.begin() + 24, quoted.begin() + 40, key.target.begin()))
            return false;
        request = quoted.subspan(IPV6_HEADER);
    }
    const std::uint8_t echo_request = key.version == 4 ? 8 : 128;
    return request.size() >= ICMP_HEADER && request[0] == echo_request &&
           (!key.identifier || read16(request, 4) == *key.identifier) && read16(request, 6) == key.sequence;
}

} // namespace

std::optional<EchoMatch> match_echo_packet(std::span<const std::uint8_t> packet, bool with_ip_header,
                                           const EchoRequestKey& key)
{
    EchoMatch match;
    std::span<const std::uint8_t> icmp = packet;
    if (with_ip_header)
    {
        const std::size_t header = ipv4_header_length(packet);
        if (header == 0 || packet[9] != PROTO_ICMP)
            return std::nullopt;
        match.ttl = packet[8];
        icmp = packet.subspan(header);
    }
    if (icmp.size() < ICMP_HEADER)
        return std::nullopt;

    const int type = icmp[0];
    const int code = icmp[1];
    const std::uint8_t echo_reply = key.version == 4 ? 0 : 129;
    if (type == echo_reply)
    {
        match.identifier = read16(icmp, 4);
        match.sequence = read16(icmp, 6);
        const auto data = icmp.subspan(ICMP_HEADER);
        // The echoed data tells our replies from those of other programs that happen to
        // use the same identifier and sequence.
        if ((key.identifier && match.identifier != *key.identifier) || match.sequence != key.sequence ||
            !std::equal(data.begin(), data.end(), key.payload.begin(), key.payload.end()))
            return std::nullopt;
        match.data_size = data.size();
        return match;
    }
    if (is_error_type(key.version, type) && quotes_our_request(icmp.subspan(ICMP_HEADER), key))
    {
        match.status = status_for_icmp_error(key.version, type, code);
        match.identifier = key.identifier.value_or(0);
        match.sequence = key.sequence;
        return match;
    }
    return std::nullopt;
}

std::optional<EchoAnswer> parse_echo_answer(std::span<const std::uint8_t> packet, int version, bool with_ip_header)
{
    EchoAnswer answer;
    std::span<const std::uint8_t> icmp = packet;
    if (with_ip_header)
    {
        const std::size_t header = ipv4_header_length(packet);
        if (header == 0 || packet[9] != PROTO_ICMP)
            return std::nullopt;
        answer.ttl = packet[8];
        icmp = packet.subspan(header);
    }
    if (icmp.size() < ICMP_HEADER)
        return std::nullopt;
    const int type = icmp[0];
    if (type == (version == 4 ? 0 : 129))
    {
        answer.reply = true;
        answer.identifier = read16(icmp, 4);
        answer.sequence = read16(icmp, 6);
        answer.data = icmp.subspan(ICMP_HEADER);
        return answer;
    }
    if (!is_error_type(version, type))
        return std::nullopt;
    const std::span<const std::uint8_t> quoted = icmp.subspan(ICMP_HEADER);
    std::span<const std::uint8_t> request;
    if (version == 4)
    {
        const std::size_t header = ipv4_header_length(quoted);
        if (header == 0 || quoted[9] != PROTO_ICMP)
            return std::nullopt;
        std::copy(quoted.begin() + 16, quoted.begin() + 20, answer.quoted_target.begin());
        request = quoted.subspan(header);
    }
    else
    {
        if (quoted.size() < IPV6_HEADER || (quoted[0] >> 4) != 6 || quoted[6] != PROTO_ICMPV6)
            return std::nullopt;
        std::copy(quoted.begin() + 24, quoted.begin() + 40, answer.quoted_target.begin());
        request = quoted.subspan(IPV6_HEADER);
    }
    if (request.size() < ICMP_HEADER || request[0] != (version == 4 ? 8 : 128))
        return std::nullopt;
    answer.status = status_for_icmp_error(version, type, icmp[1]);
    answer.identifier = read16(request, 4);
    answer.sequence = read16(request, 6);
    return answer;
}

std::uint32_t status_for_icmp_error(int version, int type, int code)
{
    if (version == 4)
    {
        switch (type)
        {
        case 3:
            switch (code)
            {
            case 0:  // network
            case 6:  // network unknown
            case 9:  // network prohibited
            case 11: // network for type of service
                return ip_status::DEST_NET_UNREACHABLE;
            case 1:
            case 7:
            case 10:
            case 12:
                return ip_status::DEST_HOST_UNREACHABLE;
            case 2:
                return ip_status::DEST_PROT_UNREACHABLE;
            case 3:
                return ip_status::DEST_PORT_UNREACHABLE;
            case 4:
                return ip_status::PACKET_TOO_BIG;
            case 5:
                return ip_status::BAD_ROUTE;
            default:
                return ip_status::DEST_UNREACHABLE;
            }
        case 4:
            return ip_status::SOURCE_QUENCH;
        case 11:
            return code == 1 ? ip_status::TTL_EXPIRED_REASSEM : ip_status::TTL_EXPIRED_TRANSIT;
        case 12:
            return ip_status::PARAM_PROBLEM;
        default:
            return ip_status::GENERAL_FAILURE;
        }
    }
    switch (type)
    {
    case 1:
        switch (code)
        {
        case 0: // no route
            return ip_status::DEST_NET_UNREACHABLE;
        case 1: // administratively prohibited
            return ip_status::DEST_PROT_UNREACHABLE;
        case 3: // address
            return ip_status::DEST_HOST_UNREACHABLE;
        case 4:
            return ip_status::DEST_PORT_UNREACHABLE;
        default:
            return ip_status::DEST_UNREACHABLE;
        }
    case 2:
        return ip_status::PACKET_TOO_BIG;
    case 3:
        return code == 1 ? ip_status::TTL_EXPIRED_REASSEM : ip_status::TTL_EXPIRED_TRANSIT;
    case 4:
        return ip_status::PARAM_PROBLEM;
    default:
        return ip_status::GENERAL_FAILURE;
    }
}

std::uint32_t code_for_send_error(int error)
{
    switch (error)
    {
    case ENETUNREACH:
        return ip_status::DEST_NET_UNREACHABLE;
    case EHOSTUNREACH:
        return ip_status::DEST_HOST_UNREACHABLE;
    case ECONNREFUSED:
        return ip_status::DEST_PORT_UNREACHABLE;
    case EMSGSIZE:
        return ip_status::PACKET_TOO_BIG;
    case ETIMEDOUT:
        return ip_status::REQ_TIMED_OUT;
    case EADDRNOTAVAIL:
        return ip_status::BAD_DESTINATION;
    case EPERM: // a local firewall refused the request
    case EACCES:
    case ENOBUFS:
    case ENOMEM:
        return ip_status::GENERAL_FAILURE;
    default:
        return static_cast<std::uint32_t>(error);
    }
}

std::uint16_t internet_checksum(std::span<const std::uint8_t> data)
{
    std::uint32_t sum = 0;
    std::size_t i = 0;
    for (; i + 1 < data.size(); i += 2)
        sum += static_cast<std::uint32_t>(data[i] << 8 | data[i + 1]);
    if (i < data.size())
        sum += static_cast<std::uint32_t>(data[i] << 8);
    while (sum >> 16)
        sum = (sum & 0xffff) + (sum >> 16);
    return static_cast<std::uint16_t>(~sum);
}

double round_trip_ms(std::int64_t sent_ns, std::int64_t arrived_ns, std::chrono::nanoseconds elapsed)
{
    std::int64_t ns = arrived_ns - sent_ns;
    // A wall-clock step between the two readings: the monotonic time is the better figure.
    if (ns < 0 || ns > elapsed.count())
        ns = elapsed.count();
    const auto micros = (ns + 500) / 1000;
    return static_cast<double>(micros) / 1000.0;
}

} // namespace hopwatch::platform
