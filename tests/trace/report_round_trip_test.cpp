#include "trace/report_files.h"
#include "trace/runner.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace hopwatch
{
namespace
{

std::string fixture(const std::string& name)
{
    return std::string(HOPWATCH_FIXTURES) + "/trace/" + name;
}

DiagnosticCommands fake_commands()
{
    DiagnosticCommands commands;
    commands.local_network = {fixture("fake_local_network.sh")};
    commands.curl = [](const std::string& url) { return std::vector<std::string>{fixture("fake_curl.sh"), url}; };
    commands.nslookup = [](const std::string& host) {
        return std::vector<std::string>{fixture("fake_nslookup.sh"), host};
    };
    commands.icmp_trace = [](const std::string& address) {
        return std::vector<std::string>{fixture("fake_trace.sh"), "icmp", address, "-", "0"};
    };
    commands.tcp_trace = [](const std::string&, const std::string& address, int port) {
        return std::vector<std::string>{fixture("fake_trace.sh"), "tcp", address, std::to_string(port), "0"};
    };
    commands.ip_info_url = "http://info.test/json";
    commands.ip_plain_url = "http://plain.test/";
    return commands;
}

// A report made by the trace engine imports back to the destinations, ports and options it was made with.
TEST(ReportRoundTrip, EngineReportImportsToItsDestinationsAndOptions)
{
    struct Case
    {
        std::string destinations;
        std::string ports;
        bool icmp = true;
        bool tcp = true;
        bool all_ips = false;
        bool dns = true;
    };
    const std::vector<Case> cases = {
        {"a.test", "443"},
        {"a.test, b.test", "443,80"},
        {"a.test:8080, b.test", "443"},
        {"a.test:80, 192.0.2.9, b.test:22", "443,53", true, true, false, false},
        {"[2001:db8::5]:8443, a.test", "443"},
        {"2001:db8::7, 192.0.2.9:25", "443", false, true},
        {"two.test, a.test:8443", "443,80", true, true, true},
        {"two.test", "80", false, true, true, false},
        {"two.test, 192.0.2.9", "443", true, false, true},
        {"a.test, 192.0.2.9, [2001:db8::5]", "443", true, false},
        {"a.test, b.test:80", "443", false, false, false, true},
    };
    for (const Case& test : cases)
    {
        SCOPED_TRACE(test.destinations + " ports " + test.ports + (test.icmp ? " icmp" : "") +
                     (test.tcp ? " tcp" : "") + (test.all_ips ? " all-ips" : "") + (test.dns ? " dns" : ""));
        const std::vector<Destination> destinations =
            parse_targets(test.destinations, test.tcp ? Json(test.ports) : Json(443));
        Runner runner({}, std::make_shared<Event>(), fake_commands());
        TraceOptions options;
        options.flags[OptionFlag::enable_tracert] = test.icmp;
        options.flags[OptionFlag::enable_tracetcp] = test.tcp;
        options.flags[OptionFlag::trace_all_ips] = test.all_ips;
        options.flags[OptionFlag::include_nslookup] = test.dns;
        runner.run(destinations, options);

        const Json imported = decode_report_settings(runner.snapshot());
        EXPECT_EQ(imported["enable_tracert"], test.icmp);
        EXPECT_EQ(imported["enable_tracetcp"], test.tcp);
        EXPECT_EQ(imported["include_nslookup"], test.dns);
        EXPECT_EQ(imported["ping_report"], false);
        // The all-answers headings only exist where a host name was traced to its answers.
        const bool answers_traced =
            test.all_ips && (test.icmp || test.tcp) && test.destinations.find("two.test") != std::string::npos;
        EXPECT_EQ(imported["trace_all_ips"], answers_traced);

        // Put back into the window's boxes, the import gives the same pairs; without TCP traces
        // the report holds no ports, so the hosts come back with the default port.
        const std::string ports = imported["ports"].get<std::string>();
        std::vector<Destination> expected = destinations;
        if (!test.tcp)
        {
            EXPECT_EQ(ports, "443");
            for (Destination& destination : expected)
                destination.port = 443;
            expected.erase(std::unique(expected.begin(), expected.end()), expected.end());
        }
        EXPECT_EQ(parse_targets(imported["destinations"].get<std::string>(), test.tcp ? Json(ports) : Json(443)),
                  expected)
            << imported.dump();
    }
}

} // namespace
} // namespace hopwatch
