#include "ping/native_ping.h"
#include "platform/icmp.h"

#include "common/user_error.h"

#include <gtest/gtest.h>

#include <array>

namespace hopwatch::testing
{
namespace
{

const std::array<std::uint8_t, 32> PAYLOAD = {'H', 'o', 'p', 'w', 'a', 't', 'c', 'h'};

TEST(IcmpTest, LoopbackAnswersThroughIcmpSendEcho)
{
    NativePing ping("127.0.0.1");
    for (int round = 0; round < 2; ++round) // the reply buffer is reused
    {
        SCOPED_TRACE(round);
        const auto [ms, status] = ping.probe();
        EXPECT_EQ(status, "Reply");
        ASSERT_TRUE(ms.has_value());
        EXPECT_GE(*ms, 0);
        EXPECT_LT(*ms, 1000);
        EXPECT_EQ(ping.details().value("bytes", 0), 32);
        EXPECT_EQ(ping.details().value("address", ""), "127.0.0.1");
        EXPECT_GT(ping.details().value("ttl", 0), 0);
    }
    ping.close();
    ping.close();
}

TEST(IcmpTest, TheEchoRecordIsReadAtItsPublishedOffsets)
{
    platform::IcmpEcho echo("127.0.0.1");
    const platform::EchoResult result = echo.send(PAYLOAD, std::chrono::milliseconds(1000));
    EXPECT_FALSE(result.send_failed);
    EXPECT_EQ(result.code, platform::ip_status::SUCCESS);
    EXPECT_EQ(result.bytes, PAYLOAD.size());
    EXPECT_EQ(result.reply_address, "127.0.0.1");
    ASSERT_TRUE(result.ttl.has_value());
    EXPECT_GT(*result.ttl, 0);
    echo.close();
    EXPECT_THROW(echo.send(PAYLOAD, std::chrono::milliseconds(1000)), std::logic_error);
}

// The unspecified address is refused by the send call itself, so nothing leaves the machine; the
// status text is the table's or "ICMP error N" for exactly the code Windows gave.
TEST(IcmpTest, AFailedSendShowsItsErrorCode)
{
    platform::IcmpEcho echo("0.0.0.0");
    const platform::EchoResult result = echo.send(PAYLOAD, std::chrono::milliseconds(1000));
    ASSERT_TRUE(result.send_failed);
    EXPECT_NE(result.code, 0u);

    NativePing ping("0.0.0.0");
    const auto [ms, status] = ping.probe();
    EXPECT_FALSE(ms.has_value());
    EXPECT_EQ(status, status_text(result.code, true));
    if (!STATUS.count(result.code))
    {
        EXPECT_EQ(status, "ICMP error " + std::to_string(result.code));
    }
    EXPECT_TRUE(ping.details().empty());
}

TEST(IcmpTest, ResolveGivesLiteralsBackAndRefusesNonsense)
{
    EXPECT_EQ(resolve("127.0.0.1"), "127.0.0.1");
    EXPECT_EQ(resolve("::1"), "::1");
    EXPECT_THROW(NativePing("not an address"), UserError);
}

TEST(IcmpTest, Ipv6LoopbackAnswersThroughIcmp6SendEcho2)
{
    std::unique_ptr<NativePing> ping;
    try
    {
        ping = std::make_unique<NativePing>("::1");
    }
    catch (const UserError& error)
    {
        // Wine 8 has no Icmp6CreateFile; the failure must still carry the system's text.
        EXPECT_FALSE(std::string(error.what()).empty());
        GTEST_SKIP() << "Icmp6CreateFile is not available here: " << error.what();
    }
    const auto [ms, status] = ping->probe();
    EXPECT_EQ(status, "Reply");
    EXPECT_TRUE(ms.has_value());
    EXPECT_EQ(ping->details(), Json({{"bytes", 32}, {"address", "::1"}}));
}

} // namespace
} // namespace hopwatch::testing
