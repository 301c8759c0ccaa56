/*
 * Feeds made-up probe rounds into a HopAccumulator and checks the table it builds: loss and timing
 * figures, path length, addresses, route changes and outages. The helper round() adds one probe
 * per hop and then closes the round, after which the tests read table(). Neither a network nor the
 * real clock takes part; times are a fixed base plus one second per sequence number, so durations
 * can be compared exactly.
 */
#include "ping/hop_stats.h"

#include <gtest/gtest.h>

#include <cmath>
#include <optional>
#include <string>
#include <vector>

namespace hopwatch
{
namespace
{

using namespace std::chrono_literals;

// A fixed base: round n is sent at T0 plus n seconds.
const HopTime T0 = HopTime(std::chrono::seconds(1'800'000'000));

// One round: per hop (address, ms); an empty address is no answer. The last hop given answers as the
// destination when `reached`.
void round(HopAccumulator& hops, long long sequence, const std::vector<std::pair<std::string, double>>& answers,
           bool reached = true)
{
    const HopTime sent = T0 + std::chrono::seconds(sequence);
    for (std::size_t i = 0; i < answers.size(); ++i)
    {
        HopProbe probe;
        probe.hop = static_cast<int>(i + 1);
        probe.sequence = sequence;
        probe.sent = sent;
        if (!answers[i].first.empty())
        {
            probe.address = answers[i].first;
            probe.ms = answers[i].second;
        }
        // The last hop counts as the destination only if it answered; a silent one is added as an
        // ordinary lost probe, even with `reached` set.
        hops.add(probe, reached && i + 1 == answers.size() && probe.ms);
    }
    hops.end_round(sent);
}

TEST(HopStats, FiguresAsMtrShowsThem)
{
    HopAccumulator hops("example", "example");
    const std::vector<double> times = {10, 12, 11, 15};
    for (std::size_t i = 0; i < times.size(); ++i)
        round(hops, static_cast<long long>(i + 1), {{"10.0.0.1", 1}, {"10.0.1.1", times[i]}});
    // Hop 2 stays silent in the fifth round, so 4 of 5 probes came back and the loss is 20
    // percent. The times still cover only 10, 12, 11 and 15: their sum 48 over 4 gives the average
    // 12, and the last time stays 15.
    round(hops, 5, {{"10.0.0.1", 1}, {"", 0}});

    const HopStatistics& last = hops.table().hops.at(1);
    EXPECT_EQ(last.sent, 5);
    EXPECT_EQ(last.received, 4);
    EXPECT_DOUBLE_EQ(last.loss_percent, 20.0);
    EXPECT_EQ(hop_loss_text(last.loss_percent), "20.0%");
    EXPECT_EQ(last.last_ms, 15);
    EXPECT_EQ(last.best_ms, 10);
    EXPECT_EQ(last.worst_ms, 15);
    EXPECT_EQ(last.average_ms, 12);
    // Sample deviation of 10, 12, 11, 15: sqrt(14 / 3).
    EXPECT_EQ(last.stdev_ms, std::round(std::sqrt(14.0 / 3.0) * 1000) / 1000);
    // |12-10| + |11-12| + |15-11| over three differences.
    EXPECT_EQ(last.jitter_ms, std::round(7.0 / 3.0 * 1000) / 1000);
    EXPECT_TRUE(last.destination);
    EXPECT_FALSE(hops.table().hops.at(0).destination);
    // The destination answered earlier at hop 2, so the silent round does not lengthen the path
    // again.
    EXPECT_EQ(hops.hops_to_probe(), 2);
}

TEST(HopStats, SilentHopsStayAndThePathEndsAtTheDestination)
{
    HopAccumulator hops;
    // Hop 2 never answers; hops past the destination answer with the destination's address too.
    round(hops, 1, {{"10.0.0.1", 1}, {"", 0}, {"10.0.2.1", 3}, {"10.0.2.1", 3}}, false);
    // A second probe for hop 3, this time marked as the destination. It cuts the table from four
    // hops to three, since hop 4 only repeated the same address.
    HopProbe destination{3, 1, T0, std::string("10.0.2.1"), 3.0, "Reply"};
    hops.add(destination, true);
    hops.end_round(T0);
    ASSERT_EQ(hops.table().hops.size(), 3U);
    EXPECT_FALSE(hops.table().hops[1].answered());
    EXPECT_TRUE(hops.table().hops[2].destination);

    // Before the destination answers, trailing silent hops are not shown.
    HopAccumulator unknown;
    round(unknown, 1, {{"10.0.0.1", 1}, {"", 0}, {"", 0}}, false);
    EXPECT_EQ(unknown.table().hops.size(), 1U);
    // As long as no destination has answered, the full range has to be probed.
    EXPECT_EQ(unknown.hops_to_probe(), MAX_HOPS);
}

TEST(HopStats, LoadBalancedHopKeepsEveryAddressWithItsShare)
{
    HopAccumulator hops;
    for (long long i = 1; i <= 4; ++i)
        round(hops, i, {{"10.0.0.1", 1}, {i % 4 == 0 ? "10.0.1.2" : "10.0.1.1", 2}, {"10.0.2.1", 3}});
    const auto& addresses = hops.table().hops.at(1).addresses;
    ASSERT_EQ(addresses.size(), 2U);
    EXPECT_EQ(addresses[0].address, "10.0.1.1");
    EXPECT_DOUBLE_EQ(addresses[0].share, 75.0);
    EXPECT_EQ(addresses[1].address, "10.0.1.2");
    EXPECT_DOUBLE_EQ(addresses[1].share, 25.0);

    // The second router's first answer is noted once; flipping back to a known one is not a change.
    ASSERT_EQ(hops.table().changes.size(), 1U);
    EXPECT_EQ(hops.table().changes[0].hop, 2);
    EXPECT_EQ(hops.table().changes[0].from, "10.0.1.1");
    EXPECT_EQ(hops.table().changes[0].to, "10.0.1.2");
    EXPECT_EQ(hops.table().changes[0].time, T0 + 4s);

    hops.set_name("10.0.1.2", "b.example");
    EXPECT_EQ(hops.table().hops.at(1).addresses[1].name, "b.example");
    // Another round must not wipe the name that was set for the address.
    round(hops, 5, {{"10.0.0.1", 1}, {"10.0.1.2", 2}, {"10.0.2.1", 3}});
    EXPECT_EQ(hops.table().hops.at(1).addresses[1].name, "b.example");
}

// Loss at a router that does not carry on to later hops is marked as rate limiting. In the first
// case hop 2 loses 4 of 10 and hop 3 none, so it is marked and the table gets a note. In the
// others hop 3 loses too, 2 of 10 or 1 of 10 against 2 at hop 2, and that counts as real loss.
TEST(HopStats, LossOnlyAtOneRouterIsExplainedNotPathLoss)
{
    struct Case
    {
        const char* name;
        std::vector<bool> hop2_answers; // per round
        std::vector<bool> hop3_answers;
        bool limited;
    };
    const std::vector<Case> cases = {
        {"only hop 2 drops",
         {true, false, true, false, true, false, true, false, true, true},
         {true, true, true, true, true, true, true, true, true, true},
         true},
        {"loss continues",
         {true, false, true, false, true, true, true, true, true, true},
         {true, false, true, false, true, true, true, true, true, true},
         false},
        {"later hop drops a bit less",
         {true, false, true, false, true, true, true, true, true, true},
         {true, false, true, true, true, true, true, true, true, true},
         false},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        HopAccumulator hops;
        for (std::size_t i = 0; i < c.hop2_answers.size(); ++i)
            round(hops, static_cast<long long>(i + 1),
                  {{"10.0.0.1", 1}, {c.hop2_answers[i] ? "10.0.1.1" : "", 2}, {c.hop3_answers[i] ? "10.0.2.1" : "", 3}},
                  c.hop3_answers[i]);
        // All three hops must be present before they are indexed; hop 3 answers the first round in
        // every case, which fixes the path length.
        ASSERT_EQ(hops.table().hops.size(), 3U);
        EXPECT_EQ(hops.table().hops[1].rate_limited, c.limited);
        EXPECT_FALSE(hops.table().hops[2].rate_limited);
        EXPECT_EQ(hops.table().note.empty(), !c.limited) << hops.table().note;
    }
}

TEST(HopStats, OutagesFollowTheDestinationsRule)
{
    HopAccumulator hops;
    // Hop 1: one lost probe (no outage), then two in a row (an outage), then answering again.
    const std::vector<bool> answers = {true, false, true, false, false, true, false, false, false};
    for (std::size_t i = 0; i < answers.size(); ++i)
        round(hops, static_cast<long long>(i + 1), {{answers[i] ? "10.0.0.1" : "", 1}, {"10.0.1.1", 2}});
    // Closes the books at second 12. The probes of rounds 7, 8 and 9 were lost, so the open outage
    // runs from 7 to 12, which is 5 seconds, and has no end time. The earlier one began with round
    // 4 and ended with the answer in round 6.
    hops.finish(T0 + 12s);
    const auto& outages = hops.table().hops.at(0).outages;
    ASSERT_EQ(outages.size(), 2U);
    EXPECT_EQ(outages[0].start, T0 + 4s);
    EXPECT_EQ(outages[0].end, T0 + 6s);
    EXPECT_EQ(outages[0].lost, 2);
    EXPECT_FALSE(outages[1].end.has_value());
    EXPECT_EQ(outages[1].lost, 3);
    EXPECT_DOUBLE_EQ(outages[1].seconds, 5.0);

    const Json json = hop_table_json(hops.table());
    EXPECT_EQ(json["hops"][0]["outages"].size(), 2U);
    EXPECT_EQ(json["hops"][0]["outages"][1]["still_down"], true);
    EXPECT_EQ(json["hops"][1]["loss_percent"], 0.0);
}

} // namespace
} // namespace hopwatch
