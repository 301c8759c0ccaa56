/*
 * Feeds probe results into ProbeMetrics, either one by one through record() or as ping runner
 * events through take(), and checks the Prometheus text that text() renders. Nearly all checks
 * look up one sample by its full series name, so the order and spelling of labels are part of what
 * is tested. Times go in as milliseconds and come out as seconds. Counters carry on from one run
 * to the next, while the running and outage gauges follow begin_run() and end_run(). A hop number
 * moves a probe into separate hop families.
 */
#include "metrics/probe_metrics.h"

#include "ping/hop_stats.h"
#include "ping/native_ping.h"
#include "platform/process.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <thread>

namespace hopwatch
{
namespace
{

using testing::HasSubstr;
using testing::Not;
using Role = ProbeMetrics::Role;

// The value of the one sample line that starts with `series` followed by a space.
std::string value_of(const std::string& text, const std::string& series)
{
    // The space ends the series name, so a longer name or a further label cannot match by prefix.
    const std::string start = series + " ";
    // The newline ties the match to the start of a line, which keeps out comment lines such as "#
    // HELP" that mention the same name.
    std::size_t at = text.rfind("\n" + start);
    // A sample on the very first line has no newline before it. Searching backwards from position
    // 0 tests just that spot.
    if (at == std::string::npos && text.rfind(start, 0) != 0)
        return "(missing)";
    at = at == std::string::npos ? 0 : at + 1;
    const std::size_t end = text.find('\n', at);
    // Without a final newline `end` is npos; the length is then huge and substr stops at the end
    // of the text.
    return text.substr(at + start.size(), end - at - start.size());
}

std::string bucket(const std::string& target, const char* le)
{
    return "hopwatch_round_trip_seconds_bucket{role=\"destination\",target=\"" + target + "\",le=\"" + le + "\"}";
}

TEST(ProbeMetrics, RoundTripsFallIntoDoublingBucketsFromFiftyMicroseconds)
{
    ProbeMetrics metrics;
    metrics.begin_run("ping");
    // On a bound counts in that bucket; a microsecond past it in the next one.
    const struct
    {
        double ms;
        const char* first_le;
    } cases[] = {
        {0.0, "0.00005"},   {0.05, "0.00005"}, {0.051, "0.0001"},    {0.1, "0.0001"},     {25.6, "0.0256"},
        {25.601, "0.0512"}, {1000, "1.6384"},  {26214.4, "26.2144"}, {26214.401, "+Inf"}, {90000, "+Inf"},
    };
    // Twenty finite bounds in seconds, each twice the one before, from 0.00005 up to 0.00005 *
    // 2^19 = 26.2144, then +Inf for the rest.
    const char* const bounds[] = {"0.00005", "0.0001", "0.0002", "0.0004", "0.0008",  "0.0016",  "0.0032",
                                  "0.0064",  "0.0128", "0.0256", "0.0512", "0.1024",  "0.2048",  "0.4096",
                                  "0.8192",  "1.6384", "3.2768", "6.5536", "13.1072", "26.2144", "+Inf"};
    for (const auto& test : cases)
    {
        // A target per case gives each round trip a histogram to itself, so its buckets can only
        // be 0 or 1. std::to_string writes six decimals, which is where t25.601000 below comes
        // from.
        const std::string target = "t" + std::to_string(test.ms);
        SCOPED_TRACE(target);
        metrics.record(Role::destination, target, std::nullopt, test.ms);
        const std::string text = metrics.text();
        bool reached = false;
        for (const char* le : bounds)
        {
            // Prometheus buckets are cumulative: once the first matching bound is reached, all
            // larger ones count the probe too. For 0.051 ms the 0.00005 bucket stays 0 and
            // everything from 0.0001 to +Inf is 1.
            reached = reached || std::string(le) == test.first_le;
            EXPECT_EQ(value_of(text, bucket(target, le)), reached ? "1" : "0") << le;
        }
    }
    const std::string text = metrics.text();
    EXPECT_EQ(value_of(text, "hopwatch_round_trip_seconds_sum{role=\"destination\",target=\"t25.601000\"}"),
              "0.025601");
    // A round trip beyond the last finite bound still enters the count.
    EXPECT_EQ(value_of(text, "hopwatch_round_trip_seconds_count{role=\"destination\",target=\"t90000.000000\"}"), "1");
}

TEST(ProbeMetrics, CountsProbesRepliesAndOutagesAcrossRuns)
{
    ProbeMetrics metrics;
    const std::string labels = "{role=\"destination\",target=\"a.test\"}";
    metrics.begin_run("ping");
    // reply, lost, reply (one loss is no outage), lost x3 (one outage), reply, lost x2 (another).
    for (const std::optional<double> ms : std::vector<std::optional<double>>{
             1.5, std::nullopt, 2.0, std::nullopt, std::nullopt, std::nullopt, 3.0, std::nullopt, std::nullopt})
        metrics.record(Role::destination, "a.test", std::nullopt, ms);
    std::string text = metrics.text();
    // Three replies and six losses make nine probes; the replies sum to 1.5 + 2.0 + 3.0 = 6.5 ms,
    // or 0.0065 s.
    EXPECT_EQ(value_of(text, "hopwatch_probes_sent_total" + labels), "9");
    EXPECT_EQ(value_of(text, "hopwatch_replies_received_total" + labels), "3");
    EXPECT_EQ(value_of(text, "hopwatch_outages_total" + labels), "2");
    // The sequence ends on two losses in a row, so the second outage is still open here.
    EXPECT_EQ(value_of(text, "hopwatch_outage_active" + labels), "1");
    EXPECT_EQ(value_of(text, "hopwatch_round_trip_seconds_sum" + labels), "0.0065");
    EXPECT_EQ(value_of(text, "hopwatch_operation_running{operation=\"ping\"}"), "1");
    // An operation that is not running is reported as 0, not left out.
    EXPECT_EQ(value_of(text, "hopwatch_operation_running{operation=\"trace\"}"), "0");

    metrics.end_run();
    text = metrics.text();
    EXPECT_EQ(value_of(text, "hopwatch_operation_running{operation=\"ping\"}"), "0");
    // Ending the run clears the gauge although no reply closed the outage.
    EXPECT_EQ(value_of(text, "hopwatch_outage_active" + labels), "0");

    // The next run goes on counting; a loss left over from the last run starts no outage.
    metrics.begin_run("ping");
    // With the two losses that ended the last run this would be a third in a row; the streak has
    // to start afresh for the outage total to stay 2.
    metrics.record(Role::destination, "a.test", std::nullopt, std::nullopt);
    metrics.record(Role::destination, "a.test", std::nullopt, 1.0);
    text = metrics.text();
    EXPECT_EQ(value_of(text, "hopwatch_probes_sent_total" + labels), "11");
    EXPECT_EQ(value_of(text, "hopwatch_outages_total" + labels), "2");
}

TEST(ProbeMetrics, GatewayAndHopsAreSeriesOfTheirOwn)
{
    ProbeMetrics metrics;
    metrics.begin_run("ping");
    // The same address under both roles, to show that the role keeps the two series apart.
    metrics.record(Role::destination, "192.0.2.1", std::nullopt, 1.0);
    metrics.record(Role::gateway, "192.0.2.1", std::nullopt, std::nullopt);
    std::string text = metrics.text();
    EXPECT_EQ(value_of(text, "hopwatch_replies_received_total{role=\"destination\",target=\"192.0.2.1\"}"), "1");
    // A target that has only lost probes reports 0 replies; its series is not missing.
    EXPECT_EQ(value_of(text, "hopwatch_replies_received_total{role=\"gateway\",target=\"192.0.2.1\"}"), "0");
    EXPECT_THAT(text, Not(HasSubstr("hopwatch_hop_"))) << "no hop families without per-hop figures";

    metrics.record(Role::destination, "x.test", 3, 2.0);
    text = metrics.text();
    EXPECT_EQ(value_of(text, "hopwatch_hop_probes_sent_total{role=\"destination\",target=\"x.test\",hop=\"3\"}"), "1");
    EXPECT_EQ(value_of(text, "hopwatch_hop_round_trip_seconds_count{role=\"destination\",target=\"x.test\",hop=\"3\"}"),
              "1");
    // A hop's probe is not one of the destination's.
    EXPECT_EQ(value_of(text, "hopwatch_probes_sent_total{role=\"destination\",target=\"x.test\"}"), "(missing)");
}

TEST(ProbeMetrics, SamplesOfThePingRunnerAreCounted)
{
    ProbeMetrics metrics;
    metrics.begin_run("ping");
    const auto sample = [](const std::string& key, const std::string& host, std::optional<double> ms) {
        PingSample made;
        made.key = key;
        made.host = host;
        made.ms = ms;
        return PingEvent(std::move(made));
    };
    metrics.take(sample("a.test", "a.test", 0.25));
    metrics.take(sample("a.test", "a.test", std::nullopt));
    // The key GATEWAY selects the gateway role, and the target label is taken from the host.
    metrics.take(sample(std::string(GATEWAY), "192.0.2.1", 0.5));
    // A status event goes through the same entry point but must not show up as a probe in the
    // counts below.
    metrics.take(PingEvent(PingStatus{"running"}));
    const std::string text = metrics.text();
    EXPECT_EQ(value_of(text, "hopwatch_probes_sent_total{role=\"destination\",target=\"a.test\"}"), "2");
    EXPECT_EQ(value_of(text, "hopwatch_replies_received_total{role=\"destination\",target=\"a.test\"}"), "1");
    EXPECT_EQ(value_of(text, "hopwatch_probes_sent_total{role=\"gateway\",target=\"192.0.2.1\"}"), "1");
}

TEST(ProbeMetrics, HopRoundsAreCountedPerHop)
{
    ProbeMetrics metrics;
    metrics.begin_run("ping");
    // The table is left empty on purpose: the counts expected below can then come only from the
    // probes of each round.
    const auto round = [](std::vector<HopProbe> probes) {
        PingHops hops;
        hops.key = "x.test";
        hops.host = "x.test";
        hops.table = std::make_shared<const HopTable>();
        hops.round = std::move(probes);
        return PingEvent(std::move(hops));
    };
    metrics.take(round(
        {{1, 1, {}, "192.0.2.1", 0.4, "TTL expired"}, {2, 1, {}, std::nullopt, std::nullopt, "Request timed out"}}));
    metrics.take(round({{1, 2, {}, "192.0.2.1", 0.6, "TTL expired"}, {2, 2, {}, "198.51.100.2", 1.2, "Reply"}}));
    const std::string text = metrics.text();
    const auto hop = [](const char* name, int number) {
        return std::string(name) + "{role=\"destination\",target=\"x.test\",hop=\"" + std::to_string(number) + "\"}";
    };
    EXPECT_EQ(value_of(text, hop("hopwatch_hop_probes_sent_total", 1)), "2");
    // A router's "TTL expired" answer is a reply for its hop. Hop 2 timed out in the first round
    // and so has one reply from two probes.
    EXPECT_EQ(value_of(text, hop("hopwatch_hop_replies_received_total", 1)), "2");
    EXPECT_EQ(value_of(text, hop("hopwatch_hop_probes_sent_total", 2)), "2");
    EXPECT_EQ(value_of(text, hop("hopwatch_hop_replies_received_total", 2)), "1");
    // 0.4 ms + 0.6 ms = 1 ms, rendered as 0.001 s.
    EXPECT_EQ(value_of(text, hop("hopwatch_hop_round_trip_seconds_sum", 1)), "0.001");
}

TEST(ProbeMetrics, LabelValuesAreEscaped)
{
    // Backslash, quote and newline each become two characters. A raw newline would split the
    // sample line, and a raw quote would end the label early.
    EXPECT_EQ(escape_label_value("a\\b\"c\nd"), "a\\\\b\\\"c\\nd");
    ProbeMetrics metrics;
    // No begin_run() comes first: recording outside a run still creates the series.
    metrics.record(Role::destination, "we\"ird\\\nname", std::nullopt, 1.0);
    EXPECT_THAT(metrics.text(), HasSubstr("target=\"we\\\"ird\\\\\\nname\""));
}

TEST(ProbeMetrics, CountsFromManyThreadsAddUp)
{
    ProbeMetrics metrics;
    metrics.begin_run("ping");
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < 1000; ++i)
            {
                // Four of the eight threads share each host, giving 4 * 1000 = 4000 probes. Every
                // fourth is lost, 250 per thread, which leaves 4 * 750 = 3000 replies.
                metrics.record(Role::destination, "h" + std::to_string(t % 2), std::nullopt,
                               i % 4 == 0 ? std::nullopt : std::optional<double>(1.0));
                // Rendering while other threads record makes readers and writers compete for the
                // same state.
                if (i % 100 == 0)
                    (void)metrics.text();
            }
        });
    // All threads must be joined before the final text is read, or the totals could still be
    // growing.
    for (std::thread& thread : threads)
        thread.join();
    const std::string text = metrics.text();
    EXPECT_EQ(value_of(text, "hopwatch_probes_sent_total{role=\"destination\",target=\"h0\"}"), "4000");
    EXPECT_EQ(value_of(text, "hopwatch_replies_received_total{role=\"destination\",target=\"h1\"}"), "3000");
}

// Prometheus's own checker reads the exposition, every family present.
TEST(ProbeMetrics, PromtoolAcceptsTheExposition)
{
    if (::access("/usr/bin/promtool", X_OK) != 0)
        GTEST_SKIP() << "promtool (Debian package prometheus) is not installed";
    ProbeMetrics metrics;
    metrics.begin_run("ping");
    // A reply, a loss, a gateway probe and a hop probe together bring out the destination, gateway
    // and hop series.
    metrics.record(Role::destination, "a.test", std::nullopt, 1.0);
    metrics.record(Role::destination, "a.test", std::nullopt, std::nullopt);
    metrics.record(Role::gateway, "192.0.2.1", std::nullopt, 0.3);
    metrics.record(Role::destination, "a.test", 2, 0.7);
    // The process id keeps test processes running at the same time from sharing a file.
    const std::filesystem::path file =
        std::filesystem::temp_directory_path() / ("hopwatch-metrics-" + std::to_string(::getpid()) + ".txt");
    // The unnamed stream is destroyed at the end of this statement, so the file is flushed and
    // closed before promtool opens it.
    std::ofstream(file) << metrics.text();
    // A shell is needed for the input redirection. The second "sh" fills $0 and the path arrives
    // as $1, so it is never parsed as shell code.
    platform::Process check({"sh", "-c", "promtool check metrics < \"$1\"", "sh", file.string()});
    std::string output;
    // An empty piece marks the end of the output. Reading it all before wait() keeps the child
    // from blocking on a full pipe.
    for (std::string piece = check.read_some(4096); !piece.empty(); piece = check.read_some(4096))
        output += piece;
    EXPECT_EQ(check.wait(), 0) << output;
    // Findings are printed, so silence is required in addition to exit code 0.
    EXPECT_EQ(output, "") << "promtool's lint findings";
    std::filesystem::remove(file);
}

} // namespace
} // namespace hopwatch
