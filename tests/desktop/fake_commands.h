#pragma once

// Fixture scripts standing in for the diagnostic commands of a trace.

#include "trace/diagnostic_commands.h"

#include <map>
#include <set>
#include <string>
#include <vector>

namespace hopwatch::test
{

inline std::string trace_fixture(const std::string& name)
{
    return std::string(HOPWATCH_FIXTURES) + "/trace/" + name;
}

inline std::string desktop_fixture(const std::string& name)
{
    return std::string(HOPWATCH_FIXTURES) + "/desktop/" + name;
}

// Fake commands; traceroutes to the addresses in `hanging` wait until they are killed.
struct FakeCommands
{
    std::set<std::string> hanging;
    std::string delay = "0";
    std::map<std::string, std::string> tcp_delays; // by address, over `delay`
    bool slow_nslookup = false;

    DiagnosticCommands make() const
    {
        DiagnosticCommands commands;
        commands.local_network = {trace_fixture("fake_local_network.sh")};
        commands.curl = [](const std::string& url) {
            return std::vector<std::string>{trace_fixture("fake_curl.sh"), url};
        };
        commands.nslookup = [slow = slow_nslookup](const std::string& host) {
            return std::vector<std::string>{
                slow ? desktop_fixture("slow_nslookup.sh") : trace_fixture("fake_nslookup.sh"), host};
        };
        commands.icmp_trace = [hanging = hanging, delay = delay](const std::string& address) {
            return std::vector<std::string>{trace_fixture("fake_trace.sh"), "icmp", address, "-",
                                            hanging.count(address) ? "hang" : delay};
        };
        commands.tcp_trace = [delay = delay, delays = tcp_delays](const std::string&, const std::string& address,
                                                                  int port) {
            const auto own = delays.find(address);
            return std::vector<std::string>{trace_fixture("fake_trace.sh"), "tcp", address, std::to_string(port),
                                            own != delays.end() ? own->second : delay};
        };
        commands.ip_info_url = "http://info.test/json";
        commands.ip_plain_url = "http://plain.test/";
        return commands;
    }
};

} // namespace hopwatch::test
