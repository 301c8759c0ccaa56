#include "../cli/run_hopwatch.h"
#include "../support/report_schema.h"
#include "netlab.h"

#include "common/json.h"
#include "trace/destinations.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace hopwatch::netlab
{
namespace
{

namespace fs = std::filesystem;
using hopwatch::testing::HopwatchResult;
using hopwatch::testing::HopwatchRun;
using hopwatch::testing::run_hopwatch;
using hopwatch::testing::saved_path;
using ::testing::HasSubstr;

// The hop addresses of the traceroute output that follows `command_line` in a report, up to the
// next block.
std::vector<std::string> hops_after(const std::string& report, const std::string& command_line)
{
    const auto start = report.find(command_line);
    if (start == std::string::npos)
        return {};
    const auto end = report.find("\n---", start);
    std::istringstream lines(report.substr(start + command_line.size(), end - start - command_line.size()));
    std::vector<std::string> hops;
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

// Runs the hopwatch CLI inside the client namespace with a private data folder whose settings
// point both public-IP services at a closed port on the client's own loopback.
class NetlabCliTrace : public NetlabTest
{
protected:
    void SetUp() override
    {
        NetlabTest::SetUp();
        if (IsSkipped())
            return;
        root = fs::temp_directory_path() / ("hopwatch-netlab-cli-" + lab->name());
        fs::create_directories(root / "Hopwatch by vorn");
        std::ofstream(root / "Hopwatch by vorn" / "settings.json")
            << R"({"public_ip_info_url": "http://127.0.0.1:9/json", "public_ip_plain_url": "http://127.0.0.1:9/"})";
    }

    void TearDown() override
    {
        if (!root.empty())
            fs::remove_all(root);
        NetlabTest::TearDown();
    }

    // `as_nobody`: without root or any capability, as an ordinary user would run it.
    HopwatchResult trace(std::vector<std::string> args, bool as_nobody = false) const
    {
        HopwatchRun run;
        run.prefix = lab->client_command({});
        if (as_nobody)
        {
            for (const auto& entry : fs::recursive_directory_iterator(root))
                fs::permissions(entry.path(), fs::perms::all, fs::perm_options::add);
            fs::permissions(root, fs::perms::all, fs::perm_options::add);
            run.prefix.insert(run.prefix.end(), {"setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups",
                                                 "--inh-caps=-all", "--bounding-set=-all"});
        }
        run.args = {"trace", "-o", (root / "reports").string()};
        run.args.insert(run.args.end(), args.begin(), args.end());
        run.env = {{"LOCALAPPDATA", root.string()}};
        return run_hopwatch(run);
    }

    fs::path root;
};

TEST_F(NetlabCliTrace, ReportHoldsRealHopsLookupsAndTheLocalNetwork)
{
    const HopwatchResult result = trace({"--tcp", "--all-ips", "-p", "443", SERVER_NAME});
    ASSERT_EQ(result.exit_code, 0) << result.err;
    const std::string& report = result.out;

    EXPECT_THAT(report, HasSubstr(std::string("Local Network\n-------------\nLocal IP : ") + CLIENT_IPV4 +
                                  "\nGateway IP : " + ROUTER_IPV4 + "\nDNS 1 : " + ROUTER_IPV4 + "\n"));
    EXPECT_THAT(report, HasSubstr("\nPublic IP : Unavailable\n"));

    // The lookup is dnsmasq's real answer, and its IPv4 answer is what gets traced.
    EXPECT_THAT(report, HasSubstr(std::string("> nslookup ") + SERVER_NAME + "\nServer:\t\t" + ROUTER_IPV4));
    EXPECT_THAT(report, HasSubstr(std::string("Name:\t") + SERVER_NAME + "\nAddress: " + SERVER_IPV4 + "\n"));
    EXPECT_THAT(report, HasSubstr(target_heading(std::string(SERVER_NAME) + " \xE2\x80\x94 IPv4 " + SERVER_IPV4)));

    const std::vector<std::string> two_hops = {ROUTER_IPV4, SERVER_IPV4};
    EXPECT_EQ(hops_after(report, std::string("> tracert -w 1000 -d ") + SERVER_IPV4 + "\n"), two_hops) << report;
    EXPECT_EQ(hops_after(report, std::string(">tracetcp.exe ") + SERVER_IPV4 + ":443 -t 1000 -n\n"), two_hops)
        << report;
    EXPECT_THAT(result.err, HasSubstr("TCP: Finished \xE2\x80\x94 1/1 traces processed\n"));
    EXPECT_THAT(saved_path(result.err), HasSubstr("unknown-source server.netlab.test.txt"));
}

// The ICMP lane sends ICMP probes, so a router that drops UDP does not hide the hops behind it.
TEST_F(NetlabCliTrace, IcmpLaneReachesTheServerPastARouterThatDropsUdp)
{
    lab->block("udp");
    const HopwatchResult result = trace({"--no-tcp", "--no-dns", "--no-lan", "--no-public-info", SERVER_IPV4});
    ASSERT_EQ(result.exit_code, 0) << result.err;
    const std::string command_line = std::string("> tracert -w 1000 -d ") + SERVER_IPV4 + "\n";
    EXPECT_EQ(hops_after(result.out, command_line), (std::vector<std::string>{ROUTER_IPV4, SERVER_IPV4})) << result.out;
    EXPECT_THAT(result.out, ::testing::Not(HasSubstr("UDP probes")));
}

// Where ICMP probes need a privilege the user lacks, the lane traces with UDP probes and says so.
TEST_F(NetlabCliTrace, IcmpLaneWithoutRawSocketsTracesWithUdpAndSaysSo)
{
    const HopwatchResult result = trace({"--no-tcp", "--no-dns", "--no-lan", "--no-public-info", SERVER_IPV4}, true);
    ASSERT_EQ(result.exit_code, 0) << result.err;
    const std::string command_line = std::string("> tracert -w 1000 -d ") + SERVER_IPV4 + "\n";
    EXPECT_THAT(result.out, HasSubstr(command_line + "[ICMP probes need root, the CAP_NET_RAW capability or "
                                                     "cap_net_raw+ep on "));
    EXPECT_THAT(result.out, HasSubstr("; this trace sends UDP probes instead.]\n"));
    EXPECT_EQ(hops_after(result.out, command_line), (std::vector<std::string>{ROUTER_IPV4, SERVER_IPV4})) << result.out;
}

TEST_F(NetlabCliTrace, Ipv6LiteralGetsARealTcpTraceroute)
{
    const HopwatchResult result = trace({"--tcp", "--no-dns", "-p", "443", SERVER_IPV6});
    ASSERT_EQ(result.exit_code, 0) << result.err;
    const std::vector<std::string> two_hops = {ROUTER_IPV6, SERVER_IPV6};
    EXPECT_EQ(hops_after(result.out, std::string(">tracetcp.exe ") + SERVER_IPV6 + ":443 -t 1000 -n\n"), two_hops)
        << result.out;
    EXPECT_THAT(result.out, ::testing::Not(HasSubstr("TCP trace skipped")));
}

// The JSON document's hops are the ones the saved text report shows, for both lanes.
TEST_F(NetlabCliTrace, JsonDocumentHopsMatchTheTextReport)
{
    const HopwatchResult result = trace({"--json", "--tcp", "-p", "443", SERVER_NAME});
    ASSERT_EQ(result.exit_code, 0) << result.err;
    const Json document = Json::parse(result.out);
    EXPECT_EQ(document.begin().key(), "format");
    EXPECT_EQ(document["format"], "hopwatch-report");
    EXPECT_EQ(document["version"], 1);
    EXPECT_EQ(document["local_network"]["gateway"], ROUTER_IPV4);
    EXPECT_TRUE(document["public_ip"].is_null());
    ASSERT_EQ(document["dns"].size(), 1u);
    EXPECT_EQ(document["dns"][0]["answers"], Json::array({SERVER_IPV4, SERVER_IPV6}));

    std::ifstream saved(saved_path(result.err), std::ios::binary);
    const std::string report((std::istreambuf_iterator<char>(saved)), std::istreambuf_iterator<char>());
    ASSERT_FALSE(report.empty()) << result.err;
    const std::vector<std::pair<std::string, std::string>> lanes = {
        {"icmp", std::string("> tracert -w 1000 -d ") + SERVER_NAME + "\r\n"},
        {"tcp", std::string(">tracetcp.exe ") + SERVER_NAME + ":443 -t 1000 -n\r\n"}};
    for (const auto& [lane, command_line] : lanes)
    {
        SCOPED_TRACE(lane);
        const Json& traces = document["traceroutes"][lane];
        ASSERT_EQ(traces.size(), 1u);
        // The name stays in "host"; "address" is what the tool traced.
        EXPECT_EQ(traces[0]["host"], SERVER_NAME);
        EXPECT_EQ(traces[0]["address"], SERVER_IPV4);
        EXPECT_TRUE(traces[0]["error"].is_null());
        std::vector<std::string> hops;
        for (const Json& hop : traces[0]["hops"])
        {
            EXPECT_EQ(hop["hop"], hops.size() + 1);
            ASSERT_EQ(hop["addresses"].size(), 1u);
            hops.push_back(hop["addresses"][0]);
            EXPECT_EQ(hop["rtt_ms"].size(), 3u);
        }
        EXPECT_EQ(hops, (std::vector<std::string>{ROUTER_IPV4, SERVER_IPV4}));
        EXPECT_EQ(hops_after(report, command_line), hops) << report;
    }
    EXPECT_MATCHES_REPORT_SCHEMA(result.out);
}

TEST_F(NetlabCliTrace, SavedReportImportsToTheDestinations)
{
    const std::vector<std::string> destinations = {std::string(MULTI_NAME) + ":80", SERVER_IPV4};
    std::vector<std::string> args = {"--tcp", "-p", "443"};
    args.insert(args.end(), destinations.begin(), destinations.end());
    const HopwatchResult result = trace(args);
    ASSERT_EQ(result.exit_code, 0) << result.err;
    const std::string saved = saved_path(result.err);
    ASSERT_FALSE(saved.empty()) << result.err;

    HopwatchRun import;
    import.args = {"import", saved};
    const HopwatchResult imported = run_hopwatch(import);
    ASSERT_EQ(imported.exit_code, 0) << imported.err;
    const Json settings = Json::parse(imported.out);
    EXPECT_EQ(settings["destinations"], std::string(MULTI_NAME) + ":80, " + SERVER_IPV4 + ":443");
    EXPECT_EQ(settings["ports"], "80,443");
    EXPECT_EQ(settings["enable_tracert"], true);
    EXPECT_EQ(settings["enable_tracetcp"], true);
    EXPECT_EQ(settings["include_nslookup"], true);
    EXPECT_EQ(settings["trace_all_ips"], false);
    EXPECT_EQ(parse_targets(settings["destinations"].get<std::string>(), settings["ports"]),
              parse_targets(std::string(MULTI_NAME) + ":80, " + SERVER_IPV4, 443));
}

} // namespace
} // namespace hopwatch::netlab
