#include "netlab.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

namespace hopwatch::netlab
{
namespace
{

using ::testing::HasSubstr;

// The address of each hop line ("  1  192.0.2.1  0.05 ms ...") of traceroute -n output.
std::vector<std::string> hop_addresses(const std::string& output)
{
    std::vector<std::string> hops;
    std::istringstream lines(output);
    std::string line;
    while (std::getline(lines, line))
    {
        std::istringstream fields(line);
        int number = 0;
        std::string address;
        if (!(fields >> number))
            continue;
        while (fields >> address && address == "*")
        {}
        hops.push_back(address);
    }
    return hops;
}

TEST_F(NetlabTest, ServerIsTwoHopsAwayOverBothFamilies)
{
    const auto ping = lab->exec_in_client({"ping", "-c1", "-W2", SERVER_IPV4});
    EXPECT_EQ(ping.exit_code, 0) << ping.output;
    const auto ping6 = lab->exec_in_client({"ping", "-6", "-c1", "-W2", SERVER_IPV6});
    EXPECT_EQ(ping6.exit_code, 0) << ping6.output;

    struct Trace
    {
        std::vector<std::string> args;
        std::vector<std::string> hops;
    };
    const std::string port = std::to_string(SERVER_TCP_PORT);
    const std::vector<Trace> traces = {
        {{"traceroute", "-n", "-w", "1", SERVER_IPV4}, {ROUTER_IPV4, SERVER_IPV4}},
        {{"traceroute", "-T", "-p", port, "-n", "-w", "1", SERVER_IPV4}, {ROUTER_IPV4, SERVER_IPV4}},
        {{"traceroute", "-n", "-w", "1", SERVER_IPV6}, {ROUTER_IPV6, SERVER_IPV6}},
        {{"traceroute", "-T", "-p", "80", "-n", "-w", "1", SERVER_IPV6}, {ROUTER_IPV6, SERVER_IPV6}},
    };
    for (const auto& trace : traces)
    {
        SCOPED_TRACE(::testing::PrintToString(trace.args));
        const auto result = lab->exec_in_client(trace.args);
        EXPECT_EQ(result.exit_code, 0) << result.output;
        EXPECT_EQ(hop_addresses(result.output), trace.hops) << result.output;
    }
}

TEST_F(NetlabTest, RouterAnswersTheTestNames)
{
    const auto multi = lab->exec_in_client({"nslookup", MULTI_NAME});
    EXPECT_EQ(multi.exit_code, 0) << multi.output;
    EXPECT_THAT(multi.output, HasSubstr(std::string("Server:\t\t") + ROUTER_IPV4));
    EXPECT_THAT(multi.output, HasSubstr(std::string("Address: ") + SERVER_IPV4 + "\n"));
    EXPECT_THAT(multi.output, HasSubstr(std::string("Address: ") + SERVER_SECOND_IPV4 + "\n"));

    const auto v6 = lab->exec_in_client({"nslookup", IPV6_NAME});
    EXPECT_EQ(v6.exit_code, 0) << v6.output;
    EXPECT_THAT(v6.output, HasSubstr(std::string("Address: ") + SERVER_IPV6 + "\n"));
    EXPECT_THAT(v6.output, ::testing::Not(HasSubstr("198.51.100.")));

    const auto unknown = lab->exec_in_client({"nslookup", "missing.netlab.test"});
    EXPECT_NE(unknown.exit_code, 0) << unknown.output;
}

TEST_F(NetlabTest, ClientHasTheRouterAsDefaultGateway)
{
    const auto route = lab->exec_in_client({"ip", "-4", "route", "show", "default"});
    EXPECT_THAT(route.output, HasSubstr(std::string("default via ") + ROUTER_IPV4));
    const auto limit = lab->exec_in_client({"cat", "/proc/sys/net/ipv4/icmp_ratelimit"});
    EXPECT_EQ(limit.output, "0\n");
}

TEST_F(NetlabTest, RouterDropsTheChosenShare)
{
    lab->set_loss(100);
    const auto lost = lab->exec_in_client({"ping", "-c2", "-i0.2", "-W1", SERVER_IPV4});
    EXPECT_NE(lost.exit_code, 0) << lost.output;
    EXPECT_THAT(lost.output, HasSubstr("100% packet loss"));

    lab->set_loss(0);
    const auto clear = lab->exec_in_client({"ping", "-c2", "-i0.2", "-W1", SERVER_IPV4});
    EXPECT_EQ(clear.exit_code, 0) << clear.output;
    EXPECT_THAT(clear.output, HasSubstr(" 0% packet loss"));

    EXPECT_THROW(lab->set_loss(101), std::runtime_error);
}

TEST(Netlab, TearsDownEvenAfterAFailedTest)
{
    const std::string reason = Netlab::unavailable_reason();
    if (!reason.empty())
        GTEST_SKIP() << reason;
    std::string client;
    {
        Netlab lab;
        client = lab.client();
        ASSERT_EQ(Netlab::exec_in(client, {"true"}).exit_code, 0);
    }
    EXPECT_NE(Netlab::exec_in(client, {"true"}).exit_code, 0);
    EXPECT_THAT(run_command({"ip", "netns", "list"}).output, ::testing::Not(HasSubstr(client)));
    EXPECT_NE(run_command({"test", "-e", "/etc/netns/" + client}).exit_code, 0);
}

} // namespace
} // namespace hopwatch::netlab
