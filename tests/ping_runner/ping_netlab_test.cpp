#include "../netlab/netlab.h"

#include "cli/ping_command.h"
#include "platform/process.h"
#include "trace/destinations.h"
#include "trace/report_files.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

namespace hopwatch
{
namespace
{

using netlab::NetlabTest;

std::string hopwatch_binary()
{
    return std::string(HOPWATCH_BINARY_DIR) + "/src/hopwatch";
}

// `pattern` may start with "\n" to anchor at a line start; the first line counts too.
int count_lines(const std::string& output, const std::string& pattern)
{
    const std::string text = "\n" + output;
    const std::regex line(pattern);
    return static_cast<int>(
        std::distance(std::sregex_iterator(text.begin(), text.end(), line), std::sregex_iterator()));
}

std::string saved_path(const std::string& output)
{
    std::smatch found;
    if (!std::regex_search(output, found, std::regex("Saved: ([^\n]+)\n")))
        return {};
    return found[1];
}

std::string read_file(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

class PingNetlab : public NetlabTest
{
protected:
    void SetUp() override
    {
        NetlabTest::SetUp();
        folder = std::filesystem::temp_directory_path() / ("hopwatch_ping_netlab_" + lab->name());
    }

    void TearDown() override
    {
        std::filesystem::remove_all(folder);
        NetlabTest::TearDown();
    }

    std::filesystem::path folder;
};

TEST_F(PingNetlab, CommandLineCountsProbesAndSavesTheReport)
{
    const auto result = lab->exec_in_client(
        {hopwatch_binary(), "ping", "-c", "3", "--no-public-info", "--no-dns", "-o", folder.string(), "127.0.0.1"});
    ASSERT_EQ(result.exit_code, 0) << result.output;
    EXPECT_EQ(
        count_lines(result.output, R"(\n127\.0\.0\.1  \[\d\d:\d\d:\d\d\] Reply from 127\.0\.0\.1: bytes=32 time)"), 3)
        << result.output;
    EXPECT_NE(
        result.output.find("Ping statistics for 127.0.0.1:\n    Packets: Sent = 3, Received = 3, Lost = 0 (0% loss),"),
        std::string::npos)
        << result.output;
    EXPECT_NE(result.output.find("    Outages: 0 (2 or more lost probes in a row)\n"), std::string::npos)
        << result.output;
    const std::string path = saved_path(result.output);
    ASSERT_FALSE(path.empty()) << result.output;
    EXPECT_NE(read_file(path).find("Pinging 127.0.0.1 [127.0.0.1] with 32 bytes of data:"), std::string::npos);
}

// At 100 % loss `-c 3` sends three echo requests, as iputils ping and fping do, and each of them
// exits 1 for a destination that never answered.
TEST_F(PingNetlab, CountSendsExactlyThatManyProbesAsIputilsAndFping)
{
    if (netlab::run_command({"sh", "-c", "command -v fping"}).exit_code != 0)
        GTEST_SKIP() << "fping is not installed (run scripts/bootstrap)";
    lab->set_loss(100);
    const std::vector<std::pair<std::string, std::vector<std::string>>> tools = {
        {"iputils ping", {"ping", "-n", "-c", "3", "-W", "1", netlab::SERVER_IPV4}},
        {"fping", {"fping", "-c", "3", "-p", "1000", "-t", "1000", netlab::SERVER_IPV4}},
        {"hopwatch",
         {hopwatch_binary(), "ping", "-c3", "--no-public-info", "--no-dns", "--no-lan", "--no-gateway", "--no-save",
          netlab::SERVER_IPV4}},
    };
    for (const auto& [tool, args] : tools)
    {
        SCOPED_TRACE(tool);
        const long long before = lab->echo_requests();
        const auto result = lab->exec_in_client(args);
        EXPECT_EQ(result.exit_code, 1) << result.output;
        EXPECT_EQ(lab->echo_requests() - before, 3) << result.output;
    }
}

// 0 when every destination answered, 1 when one never did; a reverse lookup that finds no name
// (the router's address has none) is no command error.
TEST_F(PingNetlab, ExitStatusTellsWhetherEveryDestinationAnswered)
{
    const std::string unused = "198.51.100.9"; // on the server's link, held by no one
    struct Case
    {
        std::vector<std::string> destinations;
        int exit_code;
    };
    const std::vector<Case> cases = {
        {{netlab::ROUTER_SERVER_SIDE_IPV4, netlab::SERVER_IPV4}, 0},
        {{netlab::SERVER_IPV4, unused}, 1},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.exit_code);
        std::vector<std::string> args = {
            hopwatch_binary(), "ping", "-c", "2", "--no-public-info", "--no-lan", "-q", "-o", folder.string()};
        args.insert(args.end(), c.destinations.begin(), c.destinations.end());
        const auto result = lab->exec_in_client(args);
        EXPECT_EQ(result.exit_code, c.exit_code) << result.output;
        EXPECT_NE(result.output.find("Stopped (0 command errors/skips).\n"), std::string::npos) << result.output;
        EXPECT_EQ(result.output.find("Reply from"), std::string::npos) << result.output; // -q
        EXPECT_EQ(result.output.find("No reply from " + unused + ".\n") != std::string::npos, c.exit_code == 1)
            << result.output;
        // The router's address has no name: its lookup failed, and counts as no error.
        if (c.exit_code == 0)
        {
            EXPECT_NE(read_file(saved_path(result.output)).find("[Command exited with code 1]"), std::string::npos);
        }
    }
}

// As a user without root, CAP_NET_RAW or a ping_group_range that admits them, the ping does not
// start: one message says what would allow it, instead of 100 % loss for a network that works.
TEST_F(PingNetlab, WithoutIcmpPermissionThePingIsRefused)
{
    // The same refusal with every hop watched.
    for (const std::vector<std::string>& mode : {std::vector<std::string>{}, std::vector<std::string>{"--hops"}})
    {
        std::vector<std::string> args = {"setpriv",
                                         "--reuid=nobody",
                                         "--regid=nogroup",
                                         "--clear-groups",
                                         "--inh-caps=-all",
                                         "--bounding-set=-all",
                                         hopwatch_binary(),
                                         "ping",
                                         "-c",
                                         "1",
                                         "--no-save"};
        args.insert(args.end(), mode.begin(), mode.end());
        args.push_back(netlab::SERVER_IPV4);
        const auto result = lab->exec_in_client(args);
        EXPECT_EQ(result.exit_code, 2) << result.output;
        EXPECT_EQ(result.output.rfind("ICMP echo needs permission on this system: run Hopwatch as root, ", 0), 0u)
            << result.output;
        EXPECT_EQ(std::count(result.output.begin(), result.output.end(), '\n'), 1) << result.output;
    }
}

TEST_F(PingNetlab, RealRunPingsHostsAndGatewayAndImportsBack)
{
    const auto result = lab->exec_in_client({hopwatch_binary(), "ping", "--duration", "3", "--no-public-info", "-o",
                                             folder.string(), netlab::SERVER_NAME, netlab::SERVER_SECOND_IPV4});
    ASSERT_EQ(result.exit_code, 0) << result.output;
    const std::string path = saved_path(result.output);
    ASSERT_FALSE(path.empty()) << result.output;
    const std::string report = read_file(path);

    EXPECT_NE(report.find(std::string("Pinging server.netlab.test [") + netlab::SERVER_IPV4 + "] with 32 bytes"),
              std::string::npos)
        << report;
    EXPECT_NE(report.find(std::string("Gateway ") + netlab::ROUTER_IPV4 + " — Ping"), std::string::npos) << report;
    for (const char* address : {netlab::SERVER_IPV4, netlab::SERVER_SECOND_IPV4, netlab::ROUTER_IPV4})
        EXPECT_GE(count_lines(report, std::string(R"(\] Reply from )") + address + ": bytes=32 time"), 2) << address;
    EXPECT_NE(report.find("\nPing stopped: "), std::string::npos);
    EXPECT_EQ(report.find('\r'), std::string::npos);

    const Json settings = import_report_settings(report);
    EXPECT_EQ(settings.at("destinations"), std::string(netlab::SERVER_NAME) + ", " + netlab::SERVER_SECOND_IPV4);
    EXPECT_EQ(settings.at("ping_report"), true);
    EXPECT_EQ(settings.at("include_nslookup"), true);
}

// A short drop at the router in the middle of a run: one outage for the server, none for the
// gateway (the router answers that itself), in the report's last block and in the JSON document.
TEST_F(PingNetlab, DropInTheMiddleIsOneOutageOfTheServerOnly)
{
    const std::string json_path = (folder / "ping.json").string();
    std::filesystem::create_directories(folder);
    platform::Process process(lab->client_command(
        {"sh", "-c", "exec \"$0\" ping --json -c 8 --no-public-info --no-dns --no-lan -o \"$1\" \"$2\" > \"$3\"",
         hopwatch_binary(), folder.string(), netlab::SERVER_IPV4, json_path}));
    // Live lines come on standard error: drop after two replies, restore after three losses.
    std::string live;
    bool dropped = false, restored = false;
    for (std::string piece = process.read_some(4096); !piece.empty(); piece = process.read_some(4096))
    {
        live += piece;
        const int replies = count_lines(live, std::string(R"(\n198\.51\.100\.2  \[[^\]]+\] Reply from )"));
        const int lost = count_lines(live, R"(\n198\.51\.100\.2  \[[^\]]+\] Request timed out)");
        if (!dropped && replies >= 2)
        {
            lab->set_loss(100);
            dropped = true;
        }
        if (dropped && !restored && lost >= 3)
        {
            lab->set_loss(0);
            restored = true;
        }
    }
    ASSERT_EQ(process.wait(), 0) << live;
    ASSERT_TRUE(restored) << live;

    const std::string report = read_file(saved_path(live));
    const auto block = report.find(target_heading("Outages"));
    ASSERT_NE(block, std::string::npos) << report;
    const std::string outages = report.substr(block + target_heading("Outages").size());
    EXPECT_TRUE(
        std::regex_match(outages, std::regex(R"(198\.51\.100\.2:\n    \S+ \S+ to \S+ \S+, [2-6] s, [3-5] probes )"
                                             R"(lost\nGateway 192\.0\.2\.1:\n    None\n)")))
        << outages;

    const Json document = Json::parse(read_file(json_path));
    ASSERT_EQ(document["targets"].size(), 2u);
    const Json& server = document["targets"][0];
    EXPECT_EQ(server["host"], netlab::SERVER_IPV4);
    ASSERT_EQ(server["outages"].size(), 1u) << server.dump();
    EXPECT_EQ(server["outages"][0]["still_down"], false);
    EXPECT_GE(server["outages"][0]["probes_lost"], 3);
    EXPECT_EQ(server["statistics"]["sent"], 8);
    EXPECT_EQ(server["samples"].size(), 8u);
    EXPECT_EQ(document["targets"][1]["outages"], Json::array());
}

TEST(PingCommand, InvalidInputExitsTwoWithTheMessage)
{
    std::vector<std::string> many;
    for (int i = 1; i <= 65; ++i)
        many.push_back("host" + std::to_string(i) + ".test");
    std::vector<std::string> sixty_four_hosts(many.begin(), many.begin() + 64);
    sixty_four_hosts.push_back("host1.test:80"); // another port of a known host is no new host
    sixty_four_hosts.push_back("--duration");
    sixty_four_hosts.push_back("nonsense");
    std::vector<std::string> seventeen_hops(many.begin(), many.begin() + 17);
    seventeen_hops.insert(seventeen_hops.begin(), "--hops");
    const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
        {many, "Enter up to 64 different ping destinations per run.\n"},
        {seventeen_hops, "Every hop watches at most 16 destinations at once; remove some or turn Every hop off.\n"},
        {sixty_four_hosts, "hopwatch ping: --duration: Value nonsense not in range 0.001000 to 1000000000.000000\n"},
        {{"-c", "0", "a.test"}, "hopwatch ping: --count: Value 0 not in range 1 to 1000000000\n"},
        {{"a.test", "--no-dns=yes"}, "hopwatch ping: no-dns was given a disallowed flag override\n"},
        {{"a.test", "-output", "x"},
         "hopwatch ping: option -output is not understood; long options start with two dashes (--output)\n"},
        // Attached values are read as values.
        {{"-c0", "a.test"}, "hopwatch ping: --count: Value 0 not in range 1 to 1000000000\n"},
        {{"-o", "", "a.test"}, "hopwatch ping: --output: option --output needs a folder\n"},
        {{"-f", "/nonexistent/hopwatch-destinations"},
         "hopwatch ping: cannot read /nonexistent/hopwatch-destinations: No such file or directory\n"},
    };
    for (const auto& [args, message] : cases)
    {
        SCOPED_TRACE(message);
        std::ostringstream out;
        std::ostringstream err;
        EXPECT_EQ(run_ping_command(args, out, err), 2);
        EXPECT_EQ(err.str().substr(0, err.str().find("\n") + 1), message);
        EXPECT_EQ(out.str(), "");
    }
}

} // namespace
} // namespace hopwatch
