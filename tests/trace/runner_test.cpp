#include "trace/runner.h"

#include "trace/network_facts.h"

#include "platform/local_network.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include <unistd.h>

namespace hopwatch
{
namespace
{

const std::string DASH = "\xE2\x80\x94";
const std::string RULE(55, '-');

std::string fixture(const std::string& name)
{
    return std::string(HOPWATCH_FIXTURES) + "/trace/" + name;
}

// Fake commands; a delay of "hang" makes a traceroute wait until it is killed.
DiagnosticCommands fake_commands(const std::string& icmp_delay = "0", const std::string& tcp_delay = "0")
{
    DiagnosticCommands commands;
    commands.local_network = {fixture("fake_local_network.sh")};
    commands.curl = [](const std::string& url) {
        return std::vector<std::string>{fixture("fake_curl.sh"), "--max-time", "15", url};
    };
    commands.nslookup = [](const std::string& host) {
        return std::vector<std::string>{fixture("fake_nslookup.sh"), host};
    };
    commands.icmp_trace = [icmp_delay](const std::string& address) {
        return std::vector<std::string>{fixture("fake_trace.sh"), "icmp", address, "-", icmp_delay};
    };
    commands.tcp_trace = [tcp_delay](const std::string& tool, const std::string& address, int port) {
        EXPECT_EQ(tool, "/opt/tracetcp.exe");
        return std::vector<std::string>{fixture("fake_trace.sh"), "tcp", address, std::to_string(port), tcp_delay};
    };
    commands.ip_info_url = "http://info.test/json";
    commands.ip_plain_url = "http://plain.test/";
    return commands;
}

std::string heading(const std::string& title)
{
    return target_heading(title);
}

std::string trace_output(const std::string& kind, const std::string& address, const std::string& port)
{
    return kind + " trace to " + address + " port " + port + "\n 1  192.0.2.1  0.1 ms\n 2  " + address + "  0.2 ms\n";
}

std::string lookup_output(const std::string& host)
{
    return "Server:\t\t192.0.2.53\nAddress:\t192.0.2.53#53\n\nName:\t" + host + "\nAddress: 192.0.2.30\n";
}

std::string icmp_block(const std::string& address)
{
    return "> tracert -w 1000 -d " + address + "\n" + trace_output("icmp", address, "-") + "\n";
}

std::string tcp_block(const std::string& address, int port, bool after_icmp = true)
{
    const std::string target = address + ":" + std::to_string(port);
    return (after_icmp ? "\n" + RULE + "\n\n" : std::string()) + ">tracetcp.exe " + target + " -t 1000 -n\n\n" +
           trace_output("tcp", address, std::to_string(port)) + "\n";
}

const std::string LOCAL_BLOCK = "Local Network\n-------------\nLocal IP : 192.0.2.10\nGateway IP : 192.0.2.1\n"
                                "DNS 1 : 192.0.2.53\nDNS 2 : 192.0.2.54\n";
const std::string PUBLIC_INFO_BLOCK =
    "\ncurl info.test\n--------------\n{\n  \"ip\": \"203.0.113.7\",\n  \"city\": \"Testville\"\n}\n\n";
const std::string PUBLIC_PLAIN_BLOCK = "\nPublic IP : 203.0.113.7\n\n";

// What the runner hands to the window, from whichever thread.
struct Window
{
    std::mutex mutex;
    std::vector<std::pair<Lane, std::string>> live;
    std::vector<std::pair<Lane, std::string>> statuses;
    std::function<void(Lane, const std::string&)> on_live;

    TraceOptions options()
    {
        TraceOptions options;
        options.tracetcp_path = "/opt/tracetcp.exe";
        options.status = [this](Lane lane, const std::string& text) {
            std::lock_guard lock(mutex);
            statuses.emplace_back(lane, text);
        };
        options.live = [this](Lane lane, const std::string& text) {
            {
                std::lock_guard lock(mutex);
                live.emplace_back(lane, text);
            }
            if (on_live)
                on_live(lane, text);
        };
        return options;
    }

    std::string lane(Lane which)
    {
        std::lock_guard lock(mutex);
        std::string out;
        for (const auto& [lane, text] : live)
            if (lane == which)
                out += text;
        return out;
    }

    // Statuses of the TCP worker (right lane), or of the trace thread, each in its own order. Each
    // must come with the lane of the pane it belongs to.
    std::vector<std::string> status_list(bool tcp)
    {
        std::lock_guard lock(mutex);
        std::vector<std::string> out;
        for (const auto& [lane, text] : statuses)
        {
            const Lane expected = text.rfind("TCP: ", 0) == 0          ? Lane::right
                                  : text.rfind("DNS Lookup: ", 0) == 0 ? Lane::info
                                                                       : Lane::left;
            EXPECT_EQ(lane_name(lane), lane_name(expected)) << text;
            if ((lane == Lane::right) == tcp)
                out.push_back(text);
        }
        return out;
    }
};

std::vector<Destination> destinations(std::initializer_list<std::pair<const char*, int>> pairs)
{
    std::vector<Destination> out;
    for (const auto& [host, port] : pairs)
        out.push_back({host, port});
    return out;
}

TEST(Runner, TwoDestinationsWithTwoPorts)
{
    Window window;
    Runner runner(nullptr, std::make_shared<Event>(), fake_commands());
    runner.run(destinations({{"192.0.2.20", 443}, {"192.0.2.20", 80}, {"a.test", 443}, {"a.test", 80}}),
               window.options());

    std::string expected = LOCAL_BLOCK + PUBLIC_INFO_BLOCK;
    std::string info = expected;
    std::string left;
    std::string right;
    for (const std::string host : {"192.0.2.20", "a.test"})
    {
        const std::string dns =
            heading(host + " " + DASH + " DNS Lookup") + "> nslookup " + host + "\n" + lookup_output(host) + "\n";
        info += dns;
        expected += dns + heading(host) + icmp_block(host) + tcp_block(host, 443) + tcp_block(host, 80);
        left += heading(host) + icmp_block(host);
        for (int port : {443, 80})
            right += heading(host) + "TCP Port : " + std::to_string(port) + "\n\n" + tcp_block(host, port, false);
    }
    EXPECT_EQ(runner.snapshot(), expected);
    EXPECT_EQ(window.lane(Lane::info), info);
    EXPECT_EQ(window.lane(Lane::left), left);
    EXPECT_EQ(window.lane(Lane::right), right);

    EXPECT_EQ(window.status_list(false),
              (std::vector<std::string>{"DNS Lookup: lookup 1/2 " + DASH + " 192.0.2.20",
                                        "DNS Lookup: lookup 2/2 " + DASH + " a.test",
                                        "ICMP: 1/2 " + DASH + " 192.0.2.20", "ICMP: 2/2 " + DASH + " a.test",
                                        "ICMP: Finished " + DASH + " 2/2 traces processed"}));
    EXPECT_EQ(window.status_list(true),
              (std::vector<std::string>{"TCP: 1/4 " + DASH + " 192.0.2.20:443", "TCP: 2/4 " + DASH + " 192.0.2.20:80",
                                        "TCP: 3/4 " + DASH + " a.test:443", "TCP: 4/4 " + DASH + " a.test:80"}));
    EXPECT_EQ(runner.progress_summary(Lane::info), "Finished " + DASH + " 2/2 DNS lookups");
    EXPECT_EQ(runner.progress_summary(Lane::left), "Finished " + DASH + " 2/2 traces processed");
    EXPECT_EQ(runner.progress_summary(Lane::right), "Finished " + DASH + " 4/4 traces processed");
    EXPECT_EQ(runner.failures(), 0);
    EXPECT_EQ(runner.source_ip(), "203.0.113.7");
    EXPECT_EQ(runner.gateway(), "192.0.2.1");
}

// Where ICMP probes need a privilege the process lacks, the ICMP lane still traces, with UDP probes,
// and says so under the report's usual command line; with the privilege it sends ICMP.
TEST(Runner, IcmpLaneFallsBackToUdpProbesWithANote)
{
    for (const bool allowed : {false, true})
    {
        SCOPED_TRACE(allowed);
        DiagnosticCommands commands = fake_commands();
        commands.icmp_probes_missing = [allowed] {
            return allowed ? std::string() : std::string("ICMP probes need X");
        };
        commands.udp_trace = [](const std::string& address) {
            return std::vector<std::string>{fixture("fake_trace.sh"), "udp", address, "-", "0"};
        };
        Window window;
        Runner runner(nullptr, std::make_shared<Event>(), commands);
        TraceOptions options = window.options();
        options.flags[OptionFlag::include_local_info] = false;
        options.flags[OptionFlag::include_nslookup] = false;
        options.flags[OptionFlag::enable_tracetcp] = false;
        runner.run(destinations({{"192.0.2.20", 443}, {"a.test", 443}}), options);
        for (const std::string host : {"192.0.2.20", "a.test"})
        {
            const std::string block = allowed ? icmp_block(host)
                                              : "> tracert -w 1000 -d " + host +
                                                    "\n[ICMP probes need X; this trace sends UDP probes instead.]\n" +
                                                    trace_output("udp", host, "-") + "\n";
            EXPECT_NE(runner.snapshot().find(heading(host) + block), std::string::npos) << runner.snapshot();
            EXPECT_NE(window.lane(Lane::left).find(block), std::string::npos);
        }
        EXPECT_EQ(runner.failures(), 0);
    }
}

TEST(Runner, AllAnswersTracesEveryIpv4Answer)
{
    Window window;
    Runner runner(nullptr, std::make_shared<Event>(), fake_commands());
    TraceOptions options = window.options();
    options.flags[OptionFlag::trace_all_ips] = true;
    options.flags[OptionFlag::include_local_info] = false;
    options.flags[OptionFlag::public_info] = false;
    runner.run(destinations({{"two.test", 443}, {"two.test", 80}}), options);

    const std::string lookup = "Server:\t\t192.0.2.53\nAddress:\t192.0.2.53#53\n\nName:\ttwo.test\n"
                               "Address: 192.0.2.31\nName:\ttwo.test\nAddress: 192.0.2.32\n";
    std::string expected =
        PUBLIC_PLAIN_BLOCK + heading("two.test " + DASH + " DNS Lookup") + "> nslookup two.test\n" + lookup + "\n";
    std::string right;
    for (const std::string address : {"192.0.2.31", "192.0.2.32"})
    {
        const std::string title = heading("two.test " + DASH + " IPv4 " + address);
        expected += title + icmp_block(address) + tcp_block(address, 443) + tcp_block(address, 80);
        right += title + "TCP Port : 443\n\n" + tcp_block(address, 443, false) + title + "TCP Port : 80\n\n" +
                 tcp_block(address, 80, false);
    }
    EXPECT_EQ(runner.snapshot(), expected);
    EXPECT_EQ(window.lane(Lane::right), right);
    EXPECT_EQ(window.status_list(false),
              (std::vector<std::string>{"DNS Lookup: lookup 1/1 " + DASH + " two.test",
                                        "ICMP: 1/2 " + DASH + " 192.0.2.31", "ICMP: 2/2 " + DASH + " 192.0.2.32",
                                        "ICMP: Finished " + DASH + " 2/2 traces processed"}));
    EXPECT_EQ(
        window.status_list(true),
        (std::vector<std::string>{"TCP: 1/4 " + DASH + " 192.0.2.31:443", "TCP: 2/4 " + DASH + " 192.0.2.31:80",
                                  "TCP: 3/4 " + DASH + " 192.0.2.32:443", "TCP: 4/4 " + DASH + " 192.0.2.32:80"}));
    EXPECT_EQ(runner.failures(), 0);
}

TEST(Runner, SilentLookupWithoutIpv4AnswersOnlyNotesTheSkip)
{
    Window window;
    Runner runner(nullptr, std::make_shared<Event>(), fake_commands());
    TraceOptions options = window.options();
    options.flags[OptionFlag::trace_all_ips] = true;
    options.flags[OptionFlag::include_nslookup] = false;
    options.flags[OptionFlag::include_local_info] = false;
    options.flags[OptionFlag::public_info] = false;
    runner.run(destinations({{"v6only.test", 443}}), options);

    const std::string note = "[v6only.test: no IPv4 answer addresses found; traces skipped.]\n";
    EXPECT_EQ(runner.snapshot(), PUBLIC_PLAIN_BLOCK + note);
    EXPECT_EQ(window.lane(Lane::info), PUBLIC_PLAIN_BLOCK + note);
    EXPECT_EQ(window.lane(Lane::left), "");
    EXPECT_EQ(window.lane(Lane::right), "");
    EXPECT_EQ(runner.failures(), 1);
    EXPECT_EQ(runner.progress_summary(Lane::info), "Finished " + DASH + " 1/1 DNS lookups");
    EXPECT_EQ(runner.progress_summary(Lane::left), "Finished " + DASH + " 0/0 traces processed");
}

TEST(Runner, IcmpOffLeavesTheRuleOut)
{
    Window window;
    Runner runner(nullptr, std::make_shared<Event>(), fake_commands());
    TraceOptions options = window.options();
    options.flags[OptionFlag::enable_tracert] = false;
    options.flags[OptionFlag::include_nslookup] = false;
    options.flags[OptionFlag::include_local_info] = false;
    options.flags[OptionFlag::public_info] = false;
    runner.run(destinations({{"192.0.2.20", 443}}), options);

    EXPECT_EQ(runner.snapshot(), PUBLIC_PLAIN_BLOCK + heading("192.0.2.20") + tcp_block("192.0.2.20", 443, false));
    EXPECT_EQ(window.lane(Lane::left), "");
    EXPECT_EQ(window.status_list(false).back(), "ICMP: Disabled");
    EXPECT_EQ(runner.progress_summary(Lane::left), "Disabled");
    EXPECT_EQ(runner.progress_summary(Lane::right), "Finished " + DASH + " 1/1 traces processed");
    EXPECT_EQ(runner.progress_summary(Lane::info), "Finished");
}

// The document's hops are the hops of the text report, lane by lane, in report order.
TEST(Runner, DocumentHoldsFactsAnswersAndParsedHopsPerLane)
{
    Window window;
    Runner runner(nullptr, std::make_shared<Event>(), fake_commands());
    runner.run(destinations({{"a.test", 443}, {"a.test", 80}, {"192.0.2.20", 443}}), window.options());

    const Json document = runner.document();
    EXPECT_EQ(document.dump().substr(0, 40), R"({"format":"hopwatch-report","version":1,)");
    EXPECT_EQ(document["operation"], "trace");
    EXPECT_EQ(document["options"]["destinations"][1], Json::parse(R"({"host": "a.test", "port": 80})"));
    EXPECT_EQ(document["options"]["enable_tracetcp"], true);
    EXPECT_EQ(document["local_network"],
              Json::parse(R"({"ip": ["192.0.2.10"], "gateway": "192.0.2.1", "dns": ["192.0.2.53", "192.0.2.54"]})"));
    EXPECT_EQ(document["public_ip"], "203.0.113.7");
    EXPECT_EQ(document["dns"], Json::parse(R"([{"host": "a.test", "answers": ["192.0.2.30"]},
                                               {"host": "192.0.2.20", "answers": ["192.0.2.30"]}])"));
    auto hops = [](const std::string& address) {
        return Json::parse(R"([{"hop": 1, "addresses": ["192.0.2.1"], "rtt_ms": [0.1]},
                               {"hop": 2, "addresses": [")" +
                           address + R"("], "rtt_ms": [0.2]}])");
    };
    const Json& icmp = document["traceroutes"]["icmp"];
    ASSERT_EQ(icmp.size(), 2u);
    // A name stays in "host"; the fake's output names no traced address.
    EXPECT_EQ(icmp[0]["host"], "a.test");
    EXPECT_TRUE(icmp[0]["address"].is_null());
    EXPECT_TRUE(icmp[0]["error"].is_null());
    EXPECT_TRUE(icmp[0]["port"].is_null());
    EXPECT_EQ(icmp[0]["hops"].size(), 2u); // the fake names its last hop, which is no address
    EXPECT_EQ(icmp[1]["address"], "192.0.2.20");
    EXPECT_EQ(icmp[1]["hops"], hops("192.0.2.20"));
    const Json& tcp = document["traceroutes"]["tcp"];
    ASSERT_EQ(tcp.size(), 3u);
    EXPECT_EQ(tcp[0]["port"], 443);
    EXPECT_EQ(tcp[1]["port"], 80);
    EXPECT_EQ(tcp[2]["address"], "192.0.2.20");
    EXPECT_EQ(tcp[2]["hops"], hops("192.0.2.20"));
    EXPECT_EQ(tcp[2]["skipped"], false);
}

// The bundled Windows tool cannot reach IPv6 over TCP; Linux traceroute -T can.
TEST(Runner, Ipv6TcpTraceRunsWhereTheToolCanElseIsSkippedAndCounted)
{
    const std::string marker = "\n" + RULE + "\n\n>tracetcp.exe 2001:db8::5:443 -t 1000 -n\n\n";
    for (const bool ipv6 : {false, true})
    {
        SCOPED_TRACE(ipv6 ? "tool takes IPv6" : "IPv4-only tool");
        Window window;
        DiagnosticCommands commands = fake_commands();
        commands.tcp_trace_ipv6 = ipv6;
        Runner runner(nullptr, std::make_shared<Event>(), commands);
        TraceOptions options = window.options();
        options.flags[OptionFlag::include_nslookup] = false;
        options.flags[OptionFlag::include_local_info] = false;
        options.flags[OptionFlag::public_info] = false;
        runner.run(destinations({{"2001:db8::5", 443}}), options);

        const std::string tcp_output = ipv6 ? trace_output("tcp", "2001:db8::5", "443")
                                            : "[TCP trace skipped: bundled tracetcp supports IPv4 targets only.]\n";
        EXPECT_EQ(runner.snapshot(),
                  PUBLIC_PLAIN_BLOCK + heading("2001:db8::5") + icmp_block("2001:db8::5") + marker + tcp_output + "\n");
        EXPECT_EQ(runner.failures(), ipv6 ? 0 : 1);
        EXPECT_EQ(runner.progress_summary(Lane::right), "Finished " + DASH + " 1/1 traces processed");
    }
    EXPECT_TRUE(linux_diagnostic_commands().tcp_trace_ipv6);
    EXPECT_FALSE(windows_diagnostic_commands().tcp_trace_ipv6);
}

TEST(Runner, StopDuringTracerouteSkipsTheRest)
{
    Window window;
    auto stop = std::make_shared<Event>();
    Runner runner(nullptr, stop, fake_commands("hang", "hang"));
    std::atomic<int> waiting{0};
    window.on_live = [&](Lane, const std::string& text) {
        if (text.find("waiting") != std::string::npos && ++waiting == 2)
            stop->set();
    };
    TraceOptions options = window.options();
    options.flags[OptionFlag::include_nslookup] = false;
    options.flags[OptionFlag::include_local_info] = false;
    options.flags[OptionFlag::public_info] = false;
    runner.run(destinations({{"192.0.2.20", 443}, {"192.0.2.21", 443}}), options);

    const std::string stopped = "\n[Stopped by user]\n";
    EXPECT_EQ(runner.snapshot(), PUBLIC_PLAIN_BLOCK + heading("192.0.2.20") + "> tracert -w 1000 -d 192.0.2.20\n" +
                                     "icmp trace to 192.0.2.20 port -\nhop 1 icmp waiting\n" + stopped + "\n" + "\n" +
                                     RULE + "\n\n>tracetcp.exe 192.0.2.20:443 -t 1000 -n\n\n" +
                                     "tcp trace to 192.0.2.20 port 443\nhop 1 tcp waiting\n" + stopped + "\n" +
                                     heading("192.0.2.21"));
    EXPECT_EQ(runner.failures(), 2);
    EXPECT_EQ(window.lane(Lane::left).find("192.0.2.21"), std::string::npos);
    EXPECT_EQ(window.lane(Lane::right).find("192.0.2.21"), std::string::npos);
    EXPECT_EQ(window.status_list(false), (std::vector<std::string>{"ICMP: 1/2 " + DASH + " 192.0.2.20",
                                                                   "ICMP: Stopped " + DASH + " 0/2 traces processed"}));
    EXPECT_EQ(window.status_list(true), (std::vector<std::string>{"TCP: 1/2 " + DASH + " 192.0.2.20:443"}));
    EXPECT_EQ(runner.progress_summary(Lane::left), "Stopped " + DASH + " 0/2 traces processed");
    EXPECT_EQ(runner.progress_summary(Lane::right), "Stopped " + DASH + " 0/2 traces processed");
    EXPECT_EQ(runner.progress_summary(Lane::info), "Stopped");
}

TEST(Runner, ReportOrderDoesNotDependOnWhichThreadFinishesFirst)
{
    const auto trace = [](const std::string& icmp_delay, const std::string& tcp_delay) {
        Window window;
        Runner runner(nullptr, std::make_shared<Event>(), fake_commands(icmp_delay, tcp_delay));
        TraceOptions options = window.options();
        options.flags[OptionFlag::include_nslookup] = false;
        options.flags[OptionFlag::include_local_info] = false;
        options.flags[OptionFlag::public_info] = false;
        runner.run(destinations({{"192.0.2.20", 443}, {"192.0.2.21", 443}}), options);
        return runner.snapshot();
    };
    std::string expected = PUBLIC_PLAIN_BLOCK;
    for (const std::string address : {"192.0.2.20", "192.0.2.21"})
        expected += heading(address) + icmp_block(address) + tcp_block(address, 443);
    EXPECT_EQ(trace("0.3", "0"), expected);
    EXPECT_EQ(trace("0", "0.3"), expected);
}

TEST(Runner, FailureOfEitherThreadLeavesRunAndRestoresTheSink)
{
    for (const auto& [failing, jobs] : {std::pair{Lane::left, 1}, {Lane::right, 1}, {Lane::left, 4}, {Lane::right, 4}})
    {
        SCOPED_TRACE(std::string(lane_name(failing)) + " jobs " + std::to_string(jobs));
        Window window;
        window.on_live = [failing](Lane lane, const std::string&) {
            if (lane == failing)
                throw std::runtime_error("window gone");
        };
        std::string outside;
        Runner runner([&](const std::string& text) { outside += text; }, std::make_shared<Event>(), fake_commands());
        TraceOptions options = window.options();
        options.flags[OptionFlag::include_nslookup] = false;
        options.flags[OptionFlag::include_local_info] = false;
        options.flags[OptionFlag::public_info] = false;
        options.jobs = jobs;
        EXPECT_THROW(runner.run(destinations({{"192.0.2.20", 443}, {"192.0.2.21", 443}}), options), std::runtime_error);
        EXPECT_EQ(runner.snapshot().rfind(PUBLIC_PLAIN_BLOCK, 0), 0u);
        runner.command({"sh", "-c", "echo after"});
        EXPECT_EQ(outside, "after\n");
    }
}

// Everything a run hands out, to compare a parallel run with a one-at-a-time one.
struct RunResult
{
    std::string report;
    std::string document;
    std::array<std::string, 3> lanes;
    std::vector<std::string> statuses; // sorted: a parallel run reports them in another order
    std::array<std::string, 3> summaries;
    int failures = 0;
    std::optional<std::string> source_ip;
};

RunResult traced(int jobs, const DiagnosticCommands& commands, const std::vector<Destination>& targets,
                 const std::function<void(TraceOptions&)>& adjust = {})
{
    Window window;
    Runner runner(nullptr, std::make_shared<Event>(), commands);
    TraceOptions options = window.options();
    options.jobs = jobs;
    if (adjust)
        adjust(options);
    runner.run(targets, options);
    RunResult result{runner.snapshot(), runner.document().dump(), {}, {}, {}, runner.failures(), runner.source_ip()};
    for (const Lane lane : {Lane::info, Lane::left, Lane::right})
    {
        result.lanes[static_cast<std::size_t>(lane)] = window.lane(lane);
        result.summaries[static_cast<std::size_t>(lane)] = runner.progress_summary(lane);
    }
    for (const bool tcp : {false, true})
        for (std::string& status : window.status_list(tcp))
            result.statuses.push_back(std::move(status));
    std::sort(result.statuses.begin(), result.statuses.end());
    return result;
}

// The first destinations take longest, so a parallel run finishes its blocks out of report order;
// the public IP is slow too, so the lookups finish before it.
DiagnosticCommands staggered_commands()
{
    DiagnosticCommands commands = fake_commands();
    const auto delay = [](const std::string& address) -> std::string {
        if (address == "192.0.2.20")
            return "0.4";
        if (address == "192.0.2.31")
            return "0.2";
        return "0";
    };
    commands.icmp_trace = [delay](const std::string& address) {
        return std::vector<std::string>{fixture("fake_trace.sh"), "icmp", address, "-", delay(address)};
    };
    commands.tcp_trace = [delay](const std::string&, const std::string& address, int port) {
        return std::vector<std::string>{fixture("fake_trace.sh"), "tcp", address, std::to_string(port), delay(address)};
    };
    commands.curl = [](const std::string& url) {
        return std::vector<std::string>{"sh", "-c", "sleep 0.3; exec \"$0\" \"$@\"", fixture("fake_curl.sh"), url};
    };
    return commands;
}

TEST(ParallelRunner, ReportPanesAndStatusesMatchAOneAtATimeRun)
{
    const std::vector<Destination> targets = destinations({{"192.0.2.20", 443},
                                                           {"192.0.2.20", 80},
                                                           {"two.test", 443},
                                                           {"v6only.test", 443},
                                                           {"192.0.2.21", 443},
                                                           {"2001:db8::5", 443},
                                                           {"a.test", 443},
                                                           {"a.test", 22}});
    const auto all_answers = [](TraceOptions& options) { options.flags[OptionFlag::trace_all_ips] = true; };
    const RunResult one = traced(1, staggered_commands(), targets, all_answers);
    ASSERT_NE(one.report.find("two.test " + DASH + " IPv4 192.0.2.32"), std::string::npos) << one.report;
    ASSERT_NE(one.report.find("[v6only.test: no IPv4 answer addresses found"), std::string::npos);
    for (const int jobs : {2, 8, MAX_TRACE_JOBS})
    {
        SCOPED_TRACE(jobs);
        const RunResult many = traced(jobs, staggered_commands(), targets, all_answers);
        EXPECT_EQ(many.report, one.report);
        EXPECT_EQ(many.document, one.document);
        for (std::size_t lane = 0; lane < 3; ++lane)
            EXPECT_EQ(many.lanes[lane], one.lanes[lane]) << lane;
        EXPECT_EQ(many.statuses, one.statuses);
        EXPECT_EQ(many.summaries, one.summaries);
        EXPECT_EQ(many.failures, one.failures);
        EXPECT_EQ(many.source_ip, "203.0.113.7");
    }
    // Lanes that are off stay off in either schedule.
    const auto icmp_only = [](TraceOptions& options) {
        options.flags[OptionFlag::enable_tracetcp] = false;
        options.flags[OptionFlag::include_nslookup] = false;
    };
    const RunResult icmp_one = traced(1, staggered_commands(), targets, icmp_only);
    const RunResult icmp_many = traced(8, staggered_commands(), targets, icmp_only);
    EXPECT_EQ(icmp_many.report, icmp_one.report);
    EXPECT_EQ(icmp_many.lanes, icmp_one.lanes);
    EXPECT_EQ(icmp_many.summaries[2], "Disabled");
}

// Which fake commands of a kind started, and how many of that kind ran at each start.
class PoolWatch
{
public:
    PoolWatch()
        : dir_(std::filesystem::temp_directory_path() / ("hopwatch-pool-" + std::to_string(::getpid()) + "-" +
                                                         std::to_string(reinterpret_cast<std::uintptr_t>(this))))
    {
        std::filesystem::remove_all(dir_);
        std::filesystem::create_directories(dir_);
    }
    ~PoolWatch() { std::filesystem::remove_all(dir_); }

    std::vector<std::string> command(const std::string& kind, const std::string& address) const
    {
        return {fixture("pool_trace.sh"), kind, dir_.string(), address};
    }

    std::vector<int> running_at_start(const std::string& kind) const
    {
        std::vector<int> counts;
        std::ifstream log(dir_ / (kind + ".log"));
        for (int count = 0; log >> count;)
            counts.push_back(count);
        return counts;
    }

    // Lets one command of the kind end.
    void release(const std::string& kind) { std::ofstream(dir_ / (kind + ".token." + std::to_string(++tokens_))); }

    // Waits (bounded) until `count` commands of the kind have started.
    bool wait_started(const std::string& kind, std::size_t count) const
    {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (running_at_start(kind).size() < count)
        {
            if (std::chrono::steady_clock::now() > deadline)
                return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return true;
    }

private:
    std::filesystem::path dir_;
    int tokens_ = 0;
};

TEST(ParallelRunner, PoolsHoldTheirBoundPerLane)
{
    PoolWatch watch;
    DiagnosticCommands commands = fake_commands();
    commands.icmp_trace = [&watch](const std::string& address) { return watch.command("icmp", address); };
    commands.tcp_trace = [&watch](const std::string&, const std::string& address, int) {
        return watch.command("tcp", address);
    };
    std::vector<Destination> targets;
    for (int n = 40; n < 50; ++n)
        targets.push_back({"192.0.2." + std::to_string(n), 443});
    const std::size_t total = targets.size();
    const TracePools pools = trace_pools(4);
    ASSERT_EQ(pools.icmp, 4);
    ASSERT_EQ(pools.tcp, 4);

    Window window;
    Runner runner(nullptr, std::make_shared<Event>(), commands);
    TraceOptions options = window.options();
    options.jobs = 4;
    options.flags[OptionFlag::include_nslookup] = false;
    options.flags[OptionFlag::include_local_info] = false;
    options.flags[OptionFlag::public_info] = false;
    std::jthread trace([&] { runner.run(targets, options); });

    // Each command ends only when released, one at a time, after its pool has filled up again.
    std::size_t icmp_released = 0, tcp_released = 0;
    while (icmp_released < total || tcp_released < total)
    {
        if (icmp_released < total)
        {
            ASSERT_TRUE(watch.wait_started("icmp", std::min(total, icmp_released + 4)));
            watch.release("icmp");
            ++icmp_released;
        }
        if (tcp_released < total)
        {
            ASSERT_TRUE(watch.wait_started("tcp", std::min(total, tcp_released + 4)));
            watch.release("tcp");
            ++tcp_released;
        }
    }
    trace.join();

    for (const auto& [kind, bound] : {std::pair<std::string, int>{"icmp", 4}, {"tcp", 4}})
    {
        SCOPED_TRACE(kind);
        const std::vector<int> counts = watch.running_at_start(kind);
        EXPECT_EQ(counts.size(), total);
        EXPECT_EQ(*std::max_element(counts.begin(), counts.end()), bound);
    }
    EXPECT_EQ(runner.progress_summary(Lane::left), "Finished " + DASH + " 10/10 traces processed");
    EXPECT_EQ(runner.progress_summary(Lane::right), "Finished " + DASH + " 10/10 traces processed");
    EXPECT_EQ(runner.failures(), 0);
}

// Behind a captive portal the public-IP services time out; the traces must not wait for them.
TEST(ParallelRunner, PublicIpIsLookedUpBesideTheTraces)
{
    const std::filesystem::path traced_flag =
        std::filesystem::temp_directory_path() / ("hopwatch-traced-" + std::to_string(::getpid()));
    std::filesystem::remove(traced_flag);
    DiagnosticCommands commands = fake_commands();
    // The public-IP service answers only once a traceroute has run.
    commands.curl = [traced_flag](const std::string&) {
        return std::vector<std::string>{fixture("wait_for_file.sh"), traced_flag.string(), "203.0.113.7"};
    };
    commands.icmp_trace = [traced_flag](const std::string& address) {
        return std::vector<std::string>{"sh", "-c", ": >\"$0\"; echo \"icmp trace to $1\"", traced_flag.string(),
                                        address};
    };
    Window window;
    Runner runner(nullptr, std::make_shared<Event>(), commands);
    TraceOptions options = window.options();
    options.jobs = 2;
    options.flags[OptionFlag::enable_tracetcp] = false;
    options.flags[OptionFlag::public_info] = false;
    runner.run(destinations({{"192.0.2.20", 443}}), options);
    std::filesystem::remove(traced_flag);

    EXPECT_EQ(runner.source_ip(), "203.0.113.7");
    EXPECT_EQ(runner.failures(), 0);
    // Still the report's first blocks, and the info pane's too.
    EXPECT_EQ(
        runner.snapshot().rfind(LOCAL_BLOCK + PUBLIC_PLAIN_BLOCK + heading("192.0.2.20 " + DASH + " DNS Lookup"), 0),
        0u)
        << runner.snapshot();
    EXPECT_EQ(window.lane(Lane::info).rfind(LOCAL_BLOCK + PUBLIC_PLAIN_BLOCK, 0), 0u);
}

TEST(ParallelRunner, StopEndsEveryRunningTraceAndShowsWhatRan)
{
    Window window;
    auto stop = std::make_shared<Event>();
    Runner runner(nullptr, stop, fake_commands("hang", "hang"));
    TraceOptions options = window.options();
    options.jobs = 2;
    options.flags[OptionFlag::include_nslookup] = false;
    options.flags[OptionFlag::include_local_info] = false;
    options.flags[OptionFlag::public_info] = false;
    // Two ICMP and two TCP traceroutes run at -j 2; stop once all four hang. The pane holds back
    // the second address, so the report tells when they do.
    std::jthread stopper([&] {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        for (;;)
        {
            const std::string report = runner.snapshot();
            std::size_t hanging = 0;
            for (std::size_t at = report.find("waiting"); at != std::string::npos; at = report.find("waiting", at + 1))
                ++hanging;
            if (hanging == 4 || std::chrono::steady_clock::now() > deadline)
                break;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        stop->set();
    });
    runner.run(destinations({{"192.0.2.20", 443}, {"192.0.2.21", 443}, {"192.0.2.22", 443}}), options);

    const std::string report = runner.snapshot();
    EXPECT_EQ(runner.failures(), 4) << report;
    for (const std::string address : {"192.0.2.20", "192.0.2.21"})
        EXPECT_NE(report.find("icmp trace to " + address + " port -\nhop 1 icmp waiting\n\n[Stopped by user]\n"),
                  std::string::npos)
            << report;
    EXPECT_EQ(report.find("trace to 192.0.2.22"), std::string::npos);
    // The held block of the second address reaches the pane too, after the first.
    const std::string left = window.lane(Lane::left);
    EXPECT_LT(left.find("192.0.2.20"), left.find("192.0.2.21"));
    EXPECT_NE(left.find("icmp trace to 192.0.2.21 port -\nhop 1 icmp waiting\n\n[Stopped by user]\n"),
              std::string::npos)
        << left;
    EXPECT_EQ(runner.progress_summary(Lane::left), "Stopped " + DASH + " 0/3 traces processed");
}

TEST(ParallelRunner, PoolSizesAndTheSetting)
{
    struct Case
    {
        const char* settings;
        int jobs;
    };
    for (const Case& c : {Case{"{}", 1}, Case{R"({"trace_jobs": 8})", 8}, Case{R"({"trace_jobs": 16})", 16},
                          Case{R"({"trace_jobs": 0})", 1}, Case{R"({"trace_jobs": 17})", 1},
                          Case{R"({"trace_jobs": 4.5})", 1}, Case{R"({"trace_jobs": "8"})", 1}, Case{"[8]", 1}})
    {
        SCOPED_TRACE(c.settings);
        EXPECT_EQ(setting_trace_jobs(Json::parse(c.settings)), c.jobs);
    }

    const auto sizes = [](int jobs) {
        const TracePools pools = trace_pools(jobs);
        return std::vector<int>{pools.lookups, pools.icmp, pools.tcp};
    };
    EXPECT_EQ(sizes(1), (std::vector<int>{1, 1, 1}));
    EXPECT_EQ(sizes(2), (std::vector<int>{2, 2, 2}));
    EXPECT_EQ(sizes(8), (std::vector<int>{8, 8, 8}));
    EXPECT_EQ(sizes(MAX_TRACE_JOBS), (std::vector<int>{16, 16, 16}));
    EXPECT_EQ(sizes(99), sizes(MAX_TRACE_JOBS));
}

TEST(Runner, FailedLocalNetworkAndMissingCurl)
{
    DiagnosticCommands commands = fake_commands();
    commands.local_network = {"sh", "-c", "echo not json; exit 1"};
    commands.curl = [](const std::string&) { return std::vector<std::string>{"/nonexistent/curl.exe"}; };
    std::string emitted;
    Runner runner([&](const std::string& text) { emitted += text; }, std::make_shared<Event>(), commands);
    runner.local_network();
    runner.collect_public_ip(true);
    EXPECT_EQ(emitted, "Local Network\n-------------\n[Local network details unavailable]\nnot json\n\n"
                       "[Command exited with code 1]\n\n\ncurl info.test\n--------------\n"
                       "[info.test unavailable; trying plain.test.]\n\nPublic IP : Unavailable\n\n");
    EXPECT_EQ(runner.failures(), 3);
    EXPECT_EQ(runner.source_ip(), std::nullopt);
    EXPECT_EQ(runner.gateway(), std::nullopt);
    EXPECT_EQ(runner.snapshot(), "");
}

// A command table without public-IP services (a build that leaves them out) runs no curl and says so
// where the public IP would be, with or without the detailed service asked for.
TEST(Runner, WithoutPublicIpServicesNoLookupRunsAndTheReportSaysSo)
{
    for (const bool public_info : {true, false})
    {
        SCOPED_TRACE(public_info);
        DiagnosticCommands commands = fake_commands();
        commands.ip_info_url.clear();
        commands.ip_plain_url.clear();
        int curls = 0;
        commands.curl = [&curls](const std::string&) {
            ++curls;
            return std::vector<std::string>{"/nonexistent/curl"};
        };
        std::string emitted;
        Runner runner([&](const std::string& text) { emitted += text; }, std::make_shared<Event>(), commands);
        runner.collect_public_ip(public_info);
        EXPECT_EQ(emitted, "\n[This build looks up no public IP.]\nPublic IP : Unavailable\n\n");
        EXPECT_EQ(curls, 0);
        EXPECT_EQ(runner.failures(), 0);
        EXPECT_EQ(runner.source_ip(), std::nullopt);
    }
}

TEST(NetworkFacts, LocalNetworkAndDetailedAnswerShapes)
{
    struct Case
    {
        const char* local;  // what the local network command prints
        const char* answer; // what the detailed public-IP service answers
        std::string expected;
        std::optional<std::string> gateway;
        std::optional<std::string> source_ip;
    };
    const std::string unavailable = "Local Network\n-------------\n[Local network details unavailable]\n";
    const std::string fallback = "\ncurl info.test\n--------------\n[info.test unavailable; trying plain.test.]\n\n"
                                 "Public IP : 203.0.113.7\n\n";
    const Case cases[] = {
        {R"({"ip":[],"gateway":"192.0.2.1","dns":[]})", R"({"ip":"2001:DB8::1"})",
         "Local Network\n-------------\nLocal IP : Unavailable\nGateway IP : 192.0.2.1\nDNS : Unavailable\n"
         "\ncurl info.test\n--------------\n{\"ip\":\"2001:DB8::1\"}\n\n",
         "192.0.2.1", "2001:db8::1"},
        {R"({"ip":"192.0.2.10","gateway":"192.0.2.1","dns":[]})", R"({"ip":7})",
         unavailable +
             R"({"ip":"192.0.2.10","gateway":"192.0.2.1","dns":[]})"
             "\n\n" +
             fallback,
         std::nullopt, "203.0.113.7"},
        {R"({"ip":[],"gateway":"192.0.2.1","dns":[53]})", R"(["203.0.113.9"])",
         unavailable +
             R"({"ip":[],"gateway":"192.0.2.1","dns":[53]})"
             "\n\n" +
             fallback,
         std::nullopt, "203.0.113.7"},
        {R"({"ip":[],"gateway":"fe80::1","dns":[]})", R"({"city":"x"})",
         unavailable +
             R"({"ip":[],"gateway":"fe80::1","dns":[]})"
             "\n\n" +
             fallback,
         std::nullopt, "203.0.113.7"},
        {R"({"ip":[],"dns":[]})", "not json",
         unavailable +
             R"({"ip":[],"dns":[]})"
             "\n\n" +
             fallback,
         std::nullopt, "203.0.113.7"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.local);
        DiagnosticCommands commands = fake_commands();
        commands.local_network = {"printf", "%s\n", c.local};
        const std::string answer = c.answer;
        commands.curl = [answer](const std::string& url) {
            if (url.ends_with("/json"))
                return std::vector<std::string>{"printf", "%s\n", answer};
            return std::vector<std::string>{"echo", "203.0.113.7"};
        };
        std::string emitted;
        NetworkFacts facts([&](const std::string& text) { emitted += text; }, nullptr, commands);
        facts.local_network();
        facts.collect_public_ip(true);
        EXPECT_EQ(emitted, c.expected);
        EXPECT_EQ(facts.gateway(), c.gateway);
        EXPECT_EQ(facts.source_ip(), c.source_ip);
        EXPECT_EQ(facts.failures(), 0);
    }
}

TEST(Runner, NativeLocalNetworkGivesTheSameBlock)
{
    DiagnosticCommands commands = fake_commands();
    commands.local_network.clear();
    std::string emitted;
    Runner runner([&](const std::string& text) { emitted += text; }, std::make_shared<Event>(), commands);
    runner.local_network();
    ASSERT_EQ(emitted.rfind("Local Network\n-------------\n", 0), 0u);
    try
    {
        const platform::LocalNetwork facts = platform::read_local_network();
        EXPECT_EQ(runner.gateway(), facts.gateway);
        EXPECT_NE(emitted.find("\nGateway IP : " + facts.gateway + "\n"), std::string::npos) << emitted;
    }
    catch (const std::runtime_error& error)
    {
        EXPECT_NE(emitted.find("[Local network details unavailable]\n" + std::string(error.what())), std::string::npos)
            << emitted;
    }
}

TEST(DiagnosticCommands, ArgumentListsOfBothSystems)
{
    using Args = std::vector<std::string>;
    const DiagnosticCommands linux_table = linux_diagnostic_commands();
    EXPECT_TRUE(linux_table.local_network.empty());
    EXPECT_EQ(linux_table.icmp_trace("192.0.2.1"), (Args{"traceroute", "-I", "-n", "-w", "1", "192.0.2.1"}));
    EXPECT_EQ(linux_table.udp_trace("192.0.2.1"), (Args{"traceroute", "-n", "-w", "1", "192.0.2.1"}));
    EXPECT_FALSE(windows_diagnostic_commands().udp_trace);
    EXPECT_EQ(linux_table.tcp_trace("unused", "192.0.2.1", 443),
              (Args{"traceroute", "-T", "-p", "443", "-n", "-w", "1", "192.0.2.1"}));
    EXPECT_EQ(linux_table.nslookup("a.test"), (Args{"nslookup", "a.test"}));
    EXPECT_EQ(linux_table.curl(linux_table.ip_plain_url),
              (Args{"curl", "--silent", "--show-error", "--fail", "--max-time", "15", "https://api.ipify.org/"}));

    const DiagnosticCommands windows_table = windows_diagnostic_commands();
    ASSERT_EQ(windows_table.local_network.size(), 5u);
    EXPECT_EQ(windows_table.local_network[4].substr(0, 33), "\n$ErrorActionPreference = 'Stop'\n");
    EXPECT_EQ(windows_table.icmp_trace("192.0.2.1"), (Args{"tracert", "-w", "1000", "-d", "192.0.2.1"}));
    EXPECT_EQ(windows_table.tcp_trace("C:\\app\\tracetcp_v1.0.3\\tracetcp.exe", "192.0.2.1", 80),
              (Args{"C:\\app\\tracetcp_v1.0.3\\tracetcp.exe", "192.0.2.1:80", "-t", "1000", "-n"}));
    EXPECT_EQ(windows_table.curl(windows_table.ip_info_url)[0], "curl.exe");

    EXPECT_EQ(url_host("https://ipinfo.io/json"), "ipinfo.io");
    EXPECT_EQ(url_host("https://api.ipify.org/"), "api.ipify.org");
    EXPECT_EQ(url_host("http://127.0.0.1:8080/json?x=1"), "127.0.0.1");
    EXPECT_EQ(url_host("http://[::1]:8080/"), "::1");
}

} // namespace
} // namespace hopwatch
