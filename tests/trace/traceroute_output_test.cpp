#include "trace/command.h"
#include "trace/traceroute_output.h"

#include "trace/destinations.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

namespace hopwatch
{
namespace
{

std::string fixture(const std::string& name)
{
    std::ifstream in(std::string(HOPWATCH_FIXTURES) + "/trace/traceroute/" + name, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

using Rtts = std::vector<std::optional<double>>;
const std::optional<double> STAR;

// linux_*: real outputs of traceroute 2.1 in the test network; windows_*: written from the formats
// that tracert and tracetcp document.
TEST(TracerouteOutput, HopsOfEveryToolsFormat)
{
    struct Case
    {
        std::string file;
        std::vector<TracerouteHop> hops;
    };
    const std::vector<Case> cases = {
        {"linux_icmp_ipv4.txt",
         {{1, {"192.0.2.1"}, {0.057, 0.005, 0.004}}, {2, {"198.51.100.2"}, {0.014, 0.007, 0.006}}}},
        {"linux_tcp_ipv4.txt",
         {{1, {"192.0.2.1"}, {0.392, 0.380, 0.391}}, {2, {"198.51.100.2"}, {0.402, 0.340, 0.329}}}},
        {"linux_tcp_ipv6.txt", {{1, {"fd00:1::1"}, {0.059, 0.008, 0.027}}, {2, {"fd00:2::2"}, {0.029, 0.007, 0.007}}}},
        {"linux_icmp_partial_loss.txt",
         {{1, {"192.0.2.1"}, {0.807, 0.621, 0.587}}, {2, {"198.51.100.2"}, {STAR, STAR, 0.417}}}},
        {"linux_icmp_unanswered.txt",
         {{1, {"192.0.2.1"}, {0.242, 0.183, 0.163}}, {2, {}, {STAR, STAR, STAR}}, {3, {}, {STAR, STAR, STAR}}}},
        {"linux_icmp_no_route.txt",
         {{1, {}, {STAR, STAR, STAR}}, {2, {}, {STAR, STAR, STAR}}, {3, {}, {STAR, STAR, STAR}}}},
        {"linux_icmp_host_unreachable.txt",
         {{1, {"192.0.2.1"}, {0.060, 0.006, 0.004}}, {2, {"192.0.2.1"}, {0.010, 0.004, 0.004}}}},
        {"linux_tcp_closed_port.txt",
         {{1, {"192.0.2.1"}, {0.086, 0.007, 0.005}}, {2, {"198.51.100.2"}, {0.018, 0.006, 0.007}}}},
        {"windows_tracert_ipv4.txt",
         {{1, {"192.168.1.1"}, {0.0, 0.0, 0.0}},
          {2, {"10.20.0.1"}, {11.0, 10.0, 12.0}},
          {3, {}, {STAR, STAR, STAR}},
          {4, {"203.0.113.9"}, {14.0, STAR, 15.0}},
          {5, {"192.0.2.10"}, {16.0, 15.0, 16.0}}}},
        {"windows_tracert_ipv6.txt",
         {{1, {"2001:db8:1::1"}, {1.0, 0.0, 0.0}}, {2, {"2001:db8::10"}, {23.0, 22.0, 24.0}}}},
        {"windows_tracert_unreachable.txt", {{1, {"192.168.1.1"}, {0.0, 0.0, 0.0}}, {2, {"192.168.1.1"}, {}}}},
        {"windows_tracetcp_ipv4.txt",
         {{1, {"192.168.1.1"}, {1.0, 1.0, 1.0}},
          {2, {}, {STAR, STAR, STAR}},
          {3, {"203.0.113.9"}, {9.0, STAR, 10.0}},
          {4, {"192.0.2.10"}, {12.0}}}},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.file);
        const std::string output = fixture(c.file);
        ASSERT_FALSE(output.empty());
        EXPECT_EQ(parse_traceroute(output), c.hops);
    }
}

TEST(TracerouteOutput, LinesThatAreNoHopsAndUnusualHops)
{
    struct Case
    {
        std::string name;
        std::string output;
        std::vector<TracerouteHop> hops;
    };
    const std::vector<Case> cases = {
        {"empty", "", {}},
        {"notes only", "[Command timed out after 180 seconds]\n[Stopped by user]\n", {}},
        {"names with addresses in brackets",
         "traceroute to a.test (192.0.2.9), 30 hops max\n 1  gw.test (192.0.2.1)  1.5 ms  1.2 ms  1.1 ms\n",
         {{1, {"192.0.2.1"}, {1.5, 1.2, 1.1}}}},
        {"two routers answer one hop",
         " 4  192.0.2.7  3.1 ms 192.0.2.8  3.4 ms *\n",
         {{4, {"192.0.2.7", "192.0.2.8"}, {3.1, 3.4, STAR}}}},
        {"hop cut short by a stop",
         " 1  192.0.2.1  0.1 ms\n 2  *\n[Stopped by user]\n",
         {{1, {"192.0.2.1"}, {0.1}}, {2, {}, {STAR}}}},
        {"IPv6 written out at length",
         " 1  2001:0db8:0000:0000:0000:0000:0000:0001  2 ms\n",
         {{1, {"2001:db8::1"}, {2.0}}}},
        {"tracetcp end without hop number",
         "1\t1 ms\t1 ms\t1 ms\t192.168.1.1\r\n"
         "Destination Reached in 7 ms. Connection established to 192.0.2.10\r\n",
         {{1, {"192.168.1.1"}, {1.0, 1.0, 1.0}}, {2, {"192.0.2.10"}, {7.0}}}},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(parse_traceroute(c.output), c.hops);
    }
    EXPECT_EQ(hops_json(parse_traceroute(" 3  192.0.2.1  0.5 ms *\n")),
              Json::parse(R"([{"hop": 3, "addresses": ["192.0.2.1"], "rtt_ms": [0.5, null]}])"));
}

TEST(TracerouteOutput, TracedAddressFromTheFirstLine)
{
    const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
        {"traceroute to server.test (198.51.100.2), 30 hops max, 60 byte packets\n 1  192.0.2.1  0.1 ms\n",
         "198.51.100.2"},
        {"traceroute to 198.51.100.2 (198.51.100.2), 30 hops max, 60 byte packets\n", "198.51.100.2"},
        {"traceroute to v6.test (fd00:2::2), 30 hops max, 80 byte packets\n", "fd00:2::2"},
        {"\nTracing route to server.test [198.51.100.2]\nover a maximum of 30 hops:\n", "198.51.100.2"},
        {"\nTracing route to 198.51.100.2 over a maximum of 30 hops\n", "198.51.100.2"},
        {"server.test: Name or service not known\nCannot handle \"host\" cmdline arg\n", std::nullopt},
        {"traceroute to server.test, 30 hops max\n", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& [output, address] : cases)
    {
        SCOPED_TRACE(output);
        EXPECT_EQ(traced_address(output), address);
    }
}

TEST(TracerouteOutput, CommandFailureNotes)
{
    const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
        {"out\n\n[Command exited with code 2]\n", "Command exited with code 2"},
        {"[Unable to run traceroute: No such file or directory]\n",
         "Unable to run traceroute: No such file or directory"},
        {" 1  * * *\n\n[Command timed out after 180 seconds]\n", "Command timed out after 180 seconds"},
        {"x\n\n[Stopped by user]\n", "Stopped by user"},
        {" 1  192.0.2.1  0.1 ms\n", std::nullopt},
        {"[ICMP probes need root; this trace sends UDP probes instead.]\n", std::nullopt},
        {"]\n", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& [output, failure] : cases)
    {
        SCOPED_TRACE(output);
        EXPECT_EQ(command_failure(output), failure);
    }
}

TEST(TracerouteOutput, NslookupAnswersHoldBothFamilies)
{
    const std::string output = "Server:\t\t192.0.2.53\nAddress:\t192.0.2.53#53\n\nName:\tserver.test\n"
                               "Address: 198.51.100.2\nName:\tserver.test\nAddress: FD00:2::2\n"
                               "Name:\tserver.test\nAddress: 198.51.100.2\n";
    EXPECT_EQ(nslookup_answers(output), (std::vector<std::string>{"198.51.100.2", "fd00:2::2"}));
    EXPECT_EQ(nslookup_ipv4(output), (std::vector<std::string>{"198.51.100.2"}));
}

} // namespace
} // namespace hopwatch
