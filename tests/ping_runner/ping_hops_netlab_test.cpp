#include "../netlab/netlab.h"
#include "../support/report_schema.h"

#include "common/json.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <future>
#include <iostream>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

namespace hopwatch
{
namespace
{

using netlab::ChainLab;

std::string hopwatch_binary()
{
    return std::string(HOPWATCH_BINARY_DIR) + "/src/hopwatch";
}

// `hopwatch ping --hops --json -c N` in a node; only the document (standard output) is kept.
Json hop_document(const ChainLab& lab, const std::string& node, int rounds, const std::vector<std::string>& hosts)
{
    std::vector<std::string> args = {"sh",
                                     "-c",
                                     "exec \"$@\" 2>/dev/null",
                                     "sh",
                                     hopwatch_binary(),
                                     "ping",
                                     "--hops",
                                     "--json",
                                     "-c",
                                     std::to_string(rounds),
                                     "--no-public-info",
                                     "--no-lan",
                                     "--no-gateway",
                                     "--no-dns",
                                     "--no-save"};
    args.insert(args.end(), hosts.begin(), hosts.end());
    const auto result = lab.exec_in(node, args);
    EXPECT_EQ(result.exit_code, 0) << result.output;
    try
    {
        return Json::parse(result.output);
    }
    catch (const std::exception& error)
    {
        ADD_FAILURE() << error.what() << "\n" << result.output;
        return Json::object();
    }
}

const Json& hops_of(const Json& document, std::size_t target)
{
    static const Json none = Json::array();
    if (!document.contains("targets") || document["targets"].size() <= target ||
        !document["targets"][target].contains("hops"))
        return none;
    return document["targets"][target]["hops"]["hops"];
}

struct MtrHop
{
    std::string address;
    double loss = 0;
    double average = 0;
};

// The rows of `mtr --report -n`: "  1.|-- 203.0.113.1   0.0%   100   10.4  10.5 ...".
std::vector<MtrHop> mtr_rows(const std::string& report)
{
    std::vector<MtrHop> rows;
    const std::regex row(R"(^\s*\d+\.\|-- (\S+)\s+([\d.]+)%?\s+\d+\s+[\d.]+\s+([\d.]+))");
    std::istringstream lines(report);
    for (std::string line; std::getline(lines, line);)
    {
        std::smatch found;
        if (std::regex_search(line, found, row))
            rows.push_back({found[1], std::stod(found[2]), std::stod(found[3])});
    }
    return rows;
}

// Loss on the link r2 -> r3 (every 11th packet, so that neither tool sees it at one hop only) and of every 4th Time
// Exceeded answer of r1, with 5 ms each way on the clients' link; Hopwatch in one client and mtr in the other, at the
// same time.
TEST(HopsNetlab, LinkLossShowsFromItsHopOnAndAgreesWithMtr)
{
    if (const std::string reason = ChainLab::unavailable_reason(true); !reason.empty())
        GTEST_SKIP() << reason;
    if (netlab::run_command({"sh", "-c", "command -v mtr"}).exit_code != 0)
        GTEST_SKIP() << "mtr is not installed (run scripts/bootstrap)";
    ChainLab lab(5);
    lab.hop_loss("r2", 11);
    lab.te_loss("r1", 4);

    constexpr int ROUNDS = 100;
    auto mtr = std::async(std::launch::async, [&] {
        return lab.exec_in("c2", {"mtr", "--report", "-n", "-c", std::to_string(ROUNDS), ChainLab::SERVER_IPV4});
    });
    const Json document = hop_document(lab, "c", ROUNDS, {ChainLab::SERVER_IPV4});
    const netlab::CommandResult mtr_result = mtr.get();
    ASSERT_EQ(mtr_result.exit_code, 0) << mtr_result.output;

    const Json& hops = hops_of(document, 0);
    const std::vector<MtrHop> theirs = mtr_rows(mtr_result.output);
    ASSERT_EQ(hops.size(), 4U) << document.dump(1);
    ASSERT_EQ(theirs.size(), 4U) << mtr_result.output;
    std::ostringstream table;
    for (std::size_t i = 0; i < 4; ++i)
    {
        const Json& hop = hops[i];
        table << hop["hop"] << "  " << hop["addresses"][0]["address"].get<std::string>() << "  loss "
              << hop["loss_percent"] << "% vs " << theirs[i].loss << "%  avg " << hop["average_ms"] << " vs "
              << theirs[i].average << " ms\n";
    }
    SCOPED_TRACE(table.str());
    std::cout << "hop, address, loss and average round trip, Hopwatch vs mtr:\n" << table.str(); // for the notes
    const std::vector<std::string> path = {ChainLab::R1, ChainLab::R2, ChainLab::R3, ChainLab::SERVER_IPV4};
    for (std::size_t i = 0; i < 4; ++i)
    {
        const Json& hop = hops[i];
        EXPECT_EQ(hop["addresses"][0]["address"], path[i]);
        EXPECT_EQ(theirs[i].address, path[i]);
        EXPECT_EQ(hop["sent"], ROUNDS);
        EXPECT_LE(std::abs(hop["loss_percent"].get<double>() - theirs[i].loss), 5.0);
        const double average = hop["average_ms"].get<double>();
        EXPECT_LE(std::abs(average - theirs[i].average), 0.2 * theirs[i].average);
        EXPECT_GE(average, 10.0); // both ways through the delayed link
    }
    // r1 loses only answers: its hop shows it, explained, and the next hop none.
    EXPECT_GE(hops[0]["loss_percent"].get<double>(), 20.0);
    EXPECT_TRUE(hops[0]["rate_limited"].get<bool>());
    EXPECT_EQ(hops[1]["loss_percent"], 0.0);
    EXPECT_TRUE(document["targets"][0]["hops"]["note"].is_string());
    // The lossy link from hop 3 on, not before, and not taken for a router's limit.
    for (std::size_t i : {2U, 3U})
    {
        EXPECT_GE(hops[i]["loss_percent"].get<double>(), 5.0);
        EXPECT_FALSE(hops[i]["rate_limited"].get<bool>());
    }
    EXPECT_TRUE(hops[3]["destination"].get<bool>());
    const Json& statistics = document["targets"][0]["statistics"];
    EXPECT_EQ(statistics["sent"], ROUNDS);
}

// IPv6 and IPv4 over the datagram sockets, with r1 sending every other packet through r2b.
TEST(HopsNetlab, DatagramPathIpv6AndLoadBalancedHop)
{
    if (const std::string reason = ChainLab::unavailable_reason(false); !reason.empty())
        GTEST_SKIP() << reason;
    ChainLab lab(0);
    lab.datagram();
    lab.balance();
    auto run = std::async(std::launch::async, [&] {
        return hop_document(lab, "c", 6, {ChainLab::SERVER_IPV4, ChainLab::SERVER_IPV6});
    });
    // While it runs, its sockets are the datagram kind (listed in /proc/net/icmp), none raw.
    bool datagram_seen = false;
    std::string raw;
    while (run.wait_for(std::chrono::milliseconds(50)) != std::future_status::ready && !datagram_seen)
    {
        const std::string icmp = lab.exec_in("c", {"cat", "/proc/net/icmp"}).output;
        datagram_seen = std::count(icmp.begin(), icmp.end(), '\n') > 1;
        if (datagram_seen)
            raw = lab.exec_in("c", {"cat", "/proc/net/raw", "/proc/net/raw6"}).output;
    }
    EXPECT_TRUE(datagram_seen);
    EXPECT_EQ(std::count(raw.begin(), raw.end(), '\n'), 2) << raw; // the two headings alone
    const Json document = run.get();
    EXPECT_MATCHES_REPORT_SCHEMA(document.dump());
    const Json& v4 = hops_of(document, 0);
    ASSERT_EQ(v4.size(), 4U) << document.dump(1);
    std::map<std::string, long long> second;
    for (const Json& address : v4[1]["addresses"])
        second[address["address"].get<std::string>()] = address["replies"].get<long long>();
    EXPECT_EQ(second.size(), 2U) << v4[1].dump();
    EXPECT_GE(second[ChainLab::R2], 1);
    EXPECT_GE(second[ChainLab::R2B], 1);
    EXPECT_EQ(second[ChainLab::R2] + second[ChainLab::R2B], 6);
    EXPECT_EQ(v4[1]["loss_percent"], 0.0);

    const Json& v6 = hops_of(document, 1);
    ASSERT_EQ(v6.size(), 4U) << document.dump(1);
    const std::vector<std::string> path = {"fd00:c1::1", "fd00:c2::2", "fd00:c3::2", ChainLab::SERVER_IPV6};
    for (std::size_t i = 0; i < 4; ++i)
    {
        EXPECT_EQ(v6[i]["addresses"][0]["address"], path[i]);
        EXPECT_EQ(v6[i]["received"], 6);
    }
    EXPECT_TRUE(v6[3]["destination"].get<bool>());
}

} // namespace
} // namespace hopwatch
