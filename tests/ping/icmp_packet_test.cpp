#include "ping/native_ping.h"
#include "platform/icmp.h"
#include "platform/icmp_packet.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

namespace hopwatch::platform
{
namespace
{

using Bytes = std::vector<std::uint8_t>;

const std::string PAYLOAD_TEXT = "Hopwatch continuous ping payload";
const Bytes PAYLOAD(PAYLOAD_TEXT.begin(), PAYLOAD_TEXT.end());
constexpr std::array<std::uint8_t, 16> TARGET4 = {192, 0, 2, 7};
constexpr std::array<std::uint8_t, 16> TARGET6 = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 7};
constexpr std::uint16_t ID = 0x4242;
constexpr std::uint16_t SEQ = 513;

Bytes icmp(int type, int code, std::uint16_t id, std::uint16_t seq, const Bytes& data)
{
    Bytes out = {static_cast<std::uint8_t>(type),
                 static_cast<std::uint8_t>(code),
                 0,
                 0,
                 static_cast<std::uint8_t>(id >> 8),
                 static_cast<std::uint8_t>(id),
                 static_cast<std::uint8_t>(seq >> 8),
                 static_cast<std::uint8_t>(seq)};
    out.insert(out.end(), data.begin(), data.end());
    return out;
}

Bytes ipv4(const std::array<std::uint8_t, 16>& destination, std::uint8_t ttl, const Bytes& body)
{
    Bytes out = {0x45, 0, 0, 0, 0, 0, 0, 0, ttl, 1, 0, 0, 198, 51, 100, 1};
    for (int i = 0; i < 4; ++i)
        out.push_back(destination[i]);
    out.insert(out.end(), body.begin(), body.end());
    return out;
}

Bytes ipv6(const std::array<std::uint8_t, 16>& destination, const Bytes& body)
{
    Bytes out(40, 0);
    out[0] = 0x60;
    out[6] = 58;
    out[7] = 64;
    std::copy(destination.begin(), destination.end(), out.begin() + 24);
    out.insert(out.end(), body.begin(), body.end());
    return out;
}

// An ICMP error whose body quotes a request (IP header plus the first bytes of the echo request).
Bytes error4(int type, int code, const std::array<std::uint8_t, 16>& to, std::uint16_t id, std::uint16_t seq)
{
    return ipv4({10, 0, 0, 1}, 60, icmp(type, code, 0, 0, ipv4(to, 1, icmp(8, 0, id, seq, {}))));
}

Bytes error6(int type, int code, const std::array<std::uint8_t, 16>& to, std::uint16_t id, std::uint16_t seq)
{
    return icmp(type, code, 0, 0, ipv6(to, icmp(128, 0, id, seq, PAYLOAD)));
}

TEST(IcmpPacket, MatchesOnlyOurReplyOrAnErrorQuotingOurRequest)
{
    const EchoRequestKey key4{4, TARGET4, ID, SEQ, PAYLOAD};
    const EchoRequestKey key6{6, TARGET6, ID, SEQ, PAYLOAD};
    EchoRequestKey datagram4 = key4;
    datagram4.identifier.reset();
    const Bytes other_payload(32, 'x');

    struct Case
    {
        const char* name;
        Bytes packet;
        bool with_ip_header;
        const EchoRequestKey& key;
        std::optional<std::uint32_t> status; // nothing: no match
    };
    const std::vector<Case> cases = {
        {"v4 reply", ipv4(TARGET4, 57, icmp(0, 0, ID, SEQ, PAYLOAD)), true, key4, 0},
        {"v4 own request on loopback", ipv4(TARGET4, 64, icmp(8, 0, ID, SEQ, PAYLOAD)), true, key4, {}},
        {"v4 other identifier", ipv4(TARGET4, 64, icmp(0, 0, ID + 1, SEQ, PAYLOAD)), true, key4, {}},
        {"v4 late reply", ipv4(TARGET4, 64, icmp(0, 0, ID, SEQ - 1, PAYLOAD)), true, key4, {}},
        {"v4 other program's data", ipv4(TARGET4, 64, icmp(0, 0, ID, SEQ, other_payload)), true, key4, {}},
        {"v4 truncated", Bytes{0x45, 0, 0}, true, key4, {}},
        {"v4 datagram any identifier", icmp(0, 0, 999, SEQ, PAYLOAD), false, datagram4, 0},
        {"v4 net unreachable", error4(3, 0, TARGET4, ID, SEQ), true, key4, 11002},
        {"v4 host unreachable", error4(3, 1, TARGET4, ID, SEQ), true, key4, 11003},
        {"v4 port unreachable", error4(3, 3, TARGET4, ID, SEQ), true, key4, 11005},
        {"v4 admin prohibited", error4(3, 13, TARGET4, ID, SEQ), true, key4, 11040},
        {"v4 time exceeded", error4(11, 0, TARGET4, ID, SEQ), true, key4, 11013},
        {"v4 parameter problem", error4(12, 0, TARGET4, ID, SEQ), true, key4, 11015},
        {"v4 error for another request", error4(3, 1, TARGET4, ID, SEQ + 1), true, key4, {}},
        {"v4 error for another target", error4(3, 1, {192, 0, 2, 8}, ID, SEQ), true, key4, {}},
        {"v4 error for another identifier", error4(11, 0, TARGET4, ID + 1, SEQ), true, key4, {}},
        {"v6 reply", icmp(129, 0, ID, SEQ, PAYLOAD), false, key6, 0},
        {"v6 own request", icmp(128, 0, ID, SEQ, PAYLOAD), false, key6, {}},
        {"v6 other sequence", icmp(129, 0, ID, SEQ + 1, PAYLOAD), false, key6, {}},
        {"v6 no route", error6(1, 0, TARGET6, ID, SEQ), false, key6, 11002},
        {"v6 address unreachable", error6(1, 3, TARGET6, ID, SEQ), false, key6, 11003},
        {"v6 port unreachable", error6(1, 4, TARGET6, ID, SEQ), false, key6, 11005},
        {"v6 beyond scope", error6(1, 2, TARGET6, ID, SEQ), false, key6, 11040},
        {"v6 hop limit", error6(3, 0, TARGET6, ID, SEQ), false, key6, 11013},
        {"v6 error for another target", error6(1, 3, TARGET4, ID, SEQ), false, key6, {}},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        const auto match = match_echo_packet(c.packet, c.with_ip_header, c.key);
        ASSERT_EQ(match.has_value(), c.status.has_value());
        if (!match)
            continue;
        EXPECT_EQ(match->status, *c.status);
        EXPECT_EQ(match->sequence, SEQ);
        if (*c.status == 0)
        {
            EXPECT_EQ(match->data_size, 32u);
        }
    }

    const auto reply = match_echo_packet(ipv4(TARGET4, 57, icmp(0, 0, ID, SEQ, PAYLOAD)), true, key4);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->ttl, 57);
    EXPECT_EQ(reply->identifier, ID);
}

TEST(IcmpPacket, StatusTextsForSystemCodes)
{
    struct Case
    {
        std::uint32_t code;
        bool from_send;
        std::string text;
    };
    const std::vector<Case> cases = {
        {code_for_send_error(ENETUNREACH), true, "Network unreachable"},
        {code_for_send_error(EHOSTUNREACH), true, "Host unreachable"},
        {code_for_send_error(EPERM), true, "General failure"},
        {code_for_send_error(EADDRNOTAVAIL), true, "Invalid destination"},
        {code_for_send_error(EBADF), true, "ICMP error " + std::to_string(EBADF)},
        {status_for_icmp_error(4, 3, 3), false, "Port unreachable"},
        {status_for_icmp_error(4, 11, 0), false, "TTL expired"},
        {status_for_icmp_error(6, 3, 0), false, "TTL expired"},
        {status_for_icmp_error(6, 1, 6), false, "Destination unreachable"},
        {status_for_icmp_error(4, 11, 1), false, "ICMP status 11014"},
        {ip_status::REQ_TIMED_OUT, true, "Request timed out"},
        {11050, false, "General failure"},
        {11018, false, "Invalid destination"},
        {12345, true, "ICMP error 12345"},
        {12345, false, "ICMP status 12345"},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(status_text(c.code, c.from_send), c.text);
    }
    EXPECT_EQ(STATUS.size(), 8u);
}

TEST(IcmpPacket, ChecksumVerifiesToZero)
{
    Bytes request = icmp(8, 0, ID, SEQ, PAYLOAD);
    const std::uint16_t sum = internet_checksum(request);
    request[2] = static_cast<std::uint8_t>(sum >> 8);
    request[3] = static_cast<std::uint8_t>(sum);
    EXPECT_EQ(internet_checksum(request), 0);
    const Bytes odd = {0x01, 0x02, 0x03};
    EXPECT_EQ(internet_checksum(odd), static_cast<std::uint16_t>(~(0x0102 + 0x0300)));
}

} // namespace
} // namespace hopwatch::platform

TEST(IcmpPacket, RoundTripFromKernelTimesInWholeMicroseconds)
{
    using std::chrono::nanoseconds;
    struct Case
    {
        std::int64_t sent_ns;
        std::int64_t arrived_ns;
        nanoseconds elapsed;
        double ms;
    };
    const std::int64_t t = 1'700'000'000'000'000'000;
    const std::vector<Case> cases = {
        {t, t + 45'400, nanoseconds(90'000), 0.045}, // the kernel time, not the later wake-up
        {t, t + 45'500, nanoseconds(90'000), 0.046}, // to the nearest microsecond
        {t, t + 1'234'567'890, nanoseconds(2'000'000'000), 1234.568},
        {t, t - 5'000, nanoseconds(62'000), 0.062},        // wall clock stepped back
        {t, t + 9'000'000'000, nanoseconds(70'000), 0.07}, // or forward
        {t, t, nanoseconds(0), 0.0},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.ms);
        EXPECT_EQ(hopwatch::platform::round_trip_ms(c.sent_ns, c.arrived_ns, c.elapsed), c.ms);
    }
}
