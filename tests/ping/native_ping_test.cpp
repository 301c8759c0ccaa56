#include "ping/native_ping.h"

#include "common/user_error.h"
#include "namespaces.h"
#include "platform/icmp.h"

#include <gtest/gtest.h>

#include <barrier>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace hopwatch
{
namespace
{

using testing::in_network_namespace;
using testing::run;

constexpr const char* NEEDS_ROOT = "needs root: raw ICMP sockets and network namespaces";

bool has_ipv6_loopback()
{
    std::ifstream in("/proc/net/if_inet6");
    for (std::string line; std::getline(in, line);)
    {
        if (line.rfind("00000000000000000000000000000001", 0) == 0)
            return true;
    }
    return false;
}

std::vector<std::string> loopbacks()
{
    std::vector<std::string> addresses = {"127.0.0.1"};
    if (has_ipv6_loopback())
        addresses.push_back("::1");
    return addresses;
}

std::string socket_kind(const std::string& address)
{
    platform::IcmpEcho echo(address);
    return echo.uses_raw_socket() ? "raw" : "datagram";
}

void expect_loopback_replies()
{
    for (const auto& address : loopbacks())
    {
        SCOPED_TRACE(address + " over a " + socket_kind(address) + " socket");
        NativePing ping(address);
        for (int i = 0; i < 3; ++i)
        {
            const auto [ms, status] = ping.probe();
            EXPECT_EQ(status, "Reply");
            ASSERT_TRUE(ms.has_value());
            EXPECT_GE(*ms, 0.0);
            EXPECT_LT(*ms, 1000.0);
            const Json& details = ping.details();
            if (address == "::1")
            {
                EXPECT_EQ(details.dump(), R"({"bytes":32,"address":"::1"})");
            }
            else
            {
                EXPECT_EQ(details["bytes"], 32);
                EXPECT_EQ(details["address"], "127.0.0.1");
                ASSERT_TRUE(details.contains("ttl"));
                EXPECT_EQ(details["ttl"], 64); // the kernel's default for our own loopback reply
                EXPECT_EQ(details.size(), 3u);
            }
        }
        ping.close();
        ping.close();
    }
}

TEST(NativePing, LoopbackRepliesOverRawSockets)
{
    if (!testing::is_root())
        GTEST_SKIP() << NEEDS_ROOT;
    expect_loopback_replies();
}

TEST(NativePing, LoopbackRepliesOverDatagramSockets)
{
    if (!testing::is_root())
        GTEST_SKIP() << NEEDS_ROOT;
    in_network_namespace([] {
        testing::allow_datagram_icmp();
        ASSERT_EQ(socket_kind("127.0.0.1"), "datagram");
        expect_loopback_replies();
    });
}

TEST(NativePing, InvalidAddressFailsConstruction)
{
    for (const char* address : {"", "not-an-address", "256.1.1.1", "127.0.0.1; true", "dns.google", "::1::2"})
    {
        SCOPED_TRACE(address);
        try
        {
            NativePing ping(address);
            ADD_FAILURE() << "constructed";
        }
        catch (const UserError& error)
        {
            EXPECT_EQ(std::string(error.what()),
                      "'" + std::string(address) + "' does not appear to be an IPv4 or IPv6 address");
        }
    }
}

TEST(NativePing, WithoutPermissionConstructionExplainsHowToAllowIt)
{
    if (!testing::is_root())
        GTEST_SKIP() << NEEDS_ROOT;
    in_network_namespace([] {
        // A new namespace starts with net.ipv4.ping_group_range "1 0": no datagram sockets.
        testing::drop_net_raw();
        for (const char* address : {"127.0.0.1", "::1"})
        {
            SCOPED_TRACE(address);
            try
            {
                NativePing ping(address);
                ADD_FAILURE() << "constructed";
            }
            catch (const UserError& error)
            {
                const std::string message = error.what();
                for (const char* part : {"root", "setcap cap_net_raw+ep", "net.ipv4.ping_group_range"})
                    EXPECT_NE(message.find(part), std::string::npos) << part << " missing from: " << message;
            }
        }
    });
}

// Both socket kinds, in a namespace of its own: first raw (the namespace's default), then datagram.
void for_each_socket_kind(const std::function<void()>& body)
{
    in_network_namespace([&] {
        for (bool datagram : {false, true})
        {
            if (datagram)
                testing::allow_datagram_icmp();
            SCOPED_TRACE(datagram ? "datagram socket" : "raw socket");
            ASSERT_EQ(socket_kind("127.0.0.1"), datagram ? "datagram" : "raw");
            body();
        }
    });
}

TEST(NativePing, DroppedRequestsTimeOutWithEmptyDetails)
{
    if (!testing::is_root())
        GTEST_SKIP() << NEEDS_ROOT;
    for_each_socket_kind([] {
        for (const auto& address : loopbacks())
        {
            SCOPED_TRACE(address);
            NativePing ping(address);
            ASSERT_EQ(ping.probe().second, "Reply");
            ASSERT_FALSE(ping.details().empty());
            run({"nft", "add table inet drop_echo"});
            run({"nft", "add chain inet drop_echo input { type filter hook input priority 0; }"});
            run({"nft", "add rule inet drop_echo input icmp type echo-request drop"});
            run({"nft", "add rule inet drop_echo input icmpv6 type echo-request drop"});
            const auto started = std::chrono::steady_clock::now();
            const auto [ms, status] = ping.probe();
            const auto waited = std::chrono::steady_clock::now() - started;
            run({"nft", "delete table inet drop_echo"});
            EXPECT_FALSE(ms.has_value());
            EXPECT_EQ(status, "Request timed out");
            EXPECT_TRUE(ping.details().empty());
            EXPECT_GE(waited, std::chrono::milliseconds(1000));
            ping.close();
        }
    });
}

TEST(NativePing, IcmpErrorsBecomeStatusTexts)
{
    if (!testing::is_root())
        GTEST_SKIP() << NEEDS_ROOT;
    struct Case
    {
        const char* address;
        const char* rule;
        const char* status;
    };
    const std::vector<Case> cases = {
        {"127.0.0.2", "ip daddr 127.0.0.2 icmp type echo-request reject with icmp type host-unreachable",
         "Host unreachable"},
        {"127.0.0.3", "ip daddr 127.0.0.3 icmp type echo-request reject with icmp type net-unreachable",
         "Network unreachable"},
        {"127.0.0.4", "ip daddr 127.0.0.4 icmp type echo-request reject with icmp type port-unreachable",
         "Port unreachable"},
        {"127.0.0.5", "ip daddr 127.0.0.5 icmp type echo-request reject with icmp type admin-prohibited",
         "Destination unreachable"},
        {"2001:db8::2", "ip6 daddr 2001:db8::2 icmpv6 type echo-request reject with icmpv6 type addr-unreachable",
         "Host unreachable"},
        {"2001:db8::3", "ip6 daddr 2001:db8::3 icmpv6 type echo-request reject with icmpv6 type no-route",
         "Network unreachable"},
        {"2001:db8::4", "ip6 daddr 2001:db8::4 icmpv6 type echo-request reject with icmpv6 type port-unreachable",
         "Port unreachable"},
    };
    for_each_socket_kind([&] {
        run({"nft", "add table inet reject_echo"});
        run({"nft", "add chain inet reject_echo input { type filter hook input priority 0; }"});
        for (const auto& c : cases)
        {
            if (std::string(c.address).find(':') != std::string::npos)
                run({"ip", "-6", "addr", "replace", std::string(c.address) + "/128", "dev", "lo", "nodad"});
            run({"nft", std::string("add rule inet reject_echo input ") + c.rule});
        }
        for (const auto& c : cases)
        {
            SCOPED_TRACE(c.address);
            NativePing ping(c.address);
            const auto [ms, status] = ping.probe();
            EXPECT_FALSE(ms.has_value());
            EXPECT_EQ(status, c.status);
            EXPECT_TRUE(ping.details().empty());
        }
        run({"nft", "delete table inet reject_echo"});
    });
}

TEST(NativePing, SendErrorsBecomeStatusTexts)
{
    if (!testing::is_root())
        GTEST_SKIP() << NEEDS_ROOT;
    for_each_socket_kind([] {
        run({"ip", "route", "replace", "unreachable", "198.51.100.0/24"});
        run({"ip", "route", "replace", "prohibit", "203.0.113.0/24"});
        const std::vector<std::pair<const char*, const char*>> cases = {
            {"198.51.100.1", "Host unreachable"},
            {"203.0.113.1", "General failure"},
        };
        for (const auto& [address, expected] : cases)
        {
            SCOPED_TRACE(address);
            NativePing ping(address);
            const auto [ms, status] = ping.probe();
            EXPECT_FALSE(ms.has_value());
            EXPECT_EQ(status, expected);
            EXPECT_TRUE(ping.details().empty());
        }
    });
}

// Every endpoint sees the others' traffic on raw sockets; each must take only its own replies.
void expect_concurrent_probes_keep_their_replies()
{
    constexpr int ENDPOINTS = 16;
    constexpr int PROBES = 5;
    const std::string payload_text = "Hopwatch continuous ping payload";
    const std::vector<std::uint8_t> payload(payload_text.begin(), payload_text.end());
    std::vector<std::vector<platform::EchoResult>> results(ENDPOINTS);
    std::vector<std::uint16_t> identifiers(ENDPOINTS);
    // Lockstep, so that every raw socket sees all sixteen replies of each sequence number at once.
    std::barrier step(ENDPOINTS);
    std::vector<std::thread> threads;
    for (int t = 0; t < ENDPOINTS; ++t)
    {
        threads.emplace_back([&, t] {
            platform::IcmpEcho echo("127.0.0.1");
            for (int i = 0; i < PROBES; ++i)
            {
                step.arrive_and_wait();
                results[t].push_back(echo.send(payload, std::chrono::milliseconds(1000)));
            }
            identifiers[t] = echo.identifier();
            echo.close();
        });
    }
    for (auto& thread : threads)
        thread.join();
    for (int t = 0; t < ENDPOINTS; ++t)
    {
        SCOPED_TRACE("endpoint " + std::to_string(t));
        ASSERT_EQ(results[t].size(), static_cast<std::size_t>(PROBES));
        for (int i = 0; i < PROBES; ++i)
        {
            const auto& result = results[t][i];
            EXPECT_FALSE(result.send_failed);
            EXPECT_EQ(result.code, 0u);
            EXPECT_EQ(result.identifier, identifiers[t]);
            EXPECT_EQ(result.sequence, i + 1);
            EXPECT_EQ(result.bytes, 32u);
        }
    }
}

TEST(NativePing, ConcurrentProbesGetOnlyTheirOwnReplies)
{
    if (!testing::is_root())
        GTEST_SKIP() << NEEDS_ROOT;
    {
        SCOPED_TRACE("raw sockets");
        ASSERT_EQ(socket_kind("127.0.0.1"), "raw");
        expect_concurrent_probes_keep_their_replies();
    }
    in_network_namespace([] {
        testing::allow_datagram_icmp();
        SCOPED_TRACE("datagram sockets");
        expect_concurrent_probes_keep_their_replies();
    });
}

// Bytes waiting in the receive queues of this namespace's raw sockets of one family.
long long raw_queued(const std::string& table)
{
    std::ifstream in("/proc/thread-self/net/" + table);
    std::string line;
    std::getline(in, line); // the heading
    long long queued = 0;
    while (std::getline(in, line))
    {
        std::istringstream fields(line);
        std::string slot, local, remote, state, queues;
        fields >> slot >> local >> remote >> state >> queues;
        const auto colon = queues.find(':');
        if (colon != std::string::npos)
            queued += std::stoll(queues.substr(colon + 1), nullptr, 16);
    }
    return queued;
}

// An endpoint that sends nothing gets none of the replies to another one: the kernel drops them
// instead of waking its reader for each.
TEST(NativePing, RawSocketsQueueNoOtherEndpointsReplies)
{
    if (!testing::is_root())
        GTEST_SKIP() << NEEDS_ROOT;
    in_network_namespace([] {
        for (const auto& address : loopbacks())
        {
            SCOPED_TRACE(address);
            const std::string table = address == "::1" ? "raw6" : "raw";
            platform::IcmpEcho idle(address);
            ASSERT_TRUE(idle.uses_raw_socket());
            NativePing busy(address);
            for (int i = 0; i < 3; ++i)
                ASSERT_EQ(busy.probe().second, "Reply");
            // The replies went through every raw socket's filter before the busy one read its own.
            EXPECT_EQ(raw_queued(table), 0);
        }
    });
}

TEST(Resolve, IpLiteralsResolveToThemselves)
{
    EXPECT_EQ(resolve("192.0.2.1"), "192.0.2.1");
    EXPECT_EQ(resolve("2001:db8::1"), "2001:db8::1");
    EXPECT_EQ(resolve("::1"), "::1");
}

TEST(Resolve, PrefersTheFirstIpv4Answer)
{
    if (!testing::is_root())
        GTEST_SKIP() << NEEDS_ROOT;
    std::string unavailable;
    in_network_namespace(
        [&] {
            // The resolver's files are written into a private layer over /etc, which goes away with
            // the namespace, whatever /etc holds (or lacks) on this machine.
            unavailable = testing::overlay_etc();
            if (!unavailable.empty())
                return;
            testing::write_file("/etc/hosts", "2001:db8::5 dual.hopwatch.test\n"
                                              "192.0.2.5 dual.hopwatch.test\n"
                                              "192.0.2.6 dual.hopwatch.test\n"
                                              "2001:db8::7 v6only.hopwatch.test\n");
            // No resolver listens on the namespace's loopback, so unknown names fail without leaving it.
            testing::write_file("/etc/resolv.conf", "nameserver 127.0.0.1\noptions timeout:1 attempts:1\n");
            testing::write_file("/etc/nsswitch.conf", "hosts: files dns\n");
            EXPECT_EQ(resolve("dual.hopwatch.test"), "192.0.2.5");
            EXPECT_EQ(resolve("v6only.hopwatch.test"), "2001:db8::7");
            try
            {
                resolve("missing.hopwatch.test");
                ADD_FAILURE() << "resolved";
            }
            catch (const UserError& error)
            {
                EXPECT_FALSE(std::string(error.what()).empty());
            }
        },
        true);
    if (!unavailable.empty())
        GTEST_SKIP() << unavailable;
}

TEST(NativePing, GatewayKey)
{
    EXPECT_EQ(GATEWAY, "__gateway__");
}

} // namespace
} // namespace hopwatch
