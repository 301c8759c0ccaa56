// The panel's hop view: what the browsers' hop part holds and when it says it changed.
#include "session/hop_panel.h"
#include "session/run_panel.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

namespace hopwatch
{
namespace
{

using namespace std::chrono_literals;

// All ten probes are answered in the same time, so last, average, best and worst agree and the
// deviation is zero. A test can then predict each of them from ms alone. The one address takes all
// 10 answers, a share of 100 percent.
HopStatistics answered_hop(int number, const std::string& address, double ms)
{
    HopStatistics hop;
    hop.hop = number;
    hop.sent = 10;
    hop.received = 10;
    hop.last_ms = ms;
    hop.average_ms = ms;
    hop.best_ms = ms;
    hop.worst_ms = ms;
    hop.stdev_ms = 0;
    hop.addresses = {HopAddress{address, "", 10, 100}};
    return hop;
}

// One round of `hops` hops: a table with that many and one probe per hop with sequence `round`.
PingHops round_of(const std::string& host, int hops, long long round)
{
    // The table is built through a shared pointer because the event refers to it rather than
    // holding it. A test that wants other numbers copies the table and puts the copy into the
    // event.
    auto table = std::make_shared<HopTable>();
    table->key = host;
    table->host = host;
    table->address = "192.0.2.9";
    std::vector<HopProbe> probes;
    for (int n = 1; n <= hops; ++n)
    {
        // Hop n answers from 192.0.2.n in n * 1.5 ms: hop 2 in 3.0 and hop 3 in 4.5, the numbers
        // the tests look for.
        table->hops.push_back(answered_hop(n, "192.0.2." + std::to_string(n), n * 1.5));
        probes.push_back(
            HopProbe{n, round, std::chrono::system_clock::now(), "192.0.2." + std::to_string(n), n * 1.5, "Reply"});
    }
    // The last hop is the destination. This needs at least one hop, since back() on an empty
    // vector is undefined.
    table->hops.back().destination = true;
    return PingHops{Lane::left, host, host, table, probes};
}

TEST(HopPanelTest, EachRoundReplacesItsDestinationsEntryInTheLanesOrder)
{
    HopPanel panel;
    panel.begin(true, {"a.example", "b.example"});
    // part() returns a callable, and the second pair of parentheses makes the Json. This first
    // copy also serves below as the state to compare with.
    const Json empty = panel.part()();
    ASSERT_EQ(empty.size(), 2U);
    EXPECT_EQ(empty[0].at("host"), "a.example");
    EXPECT_EQ(empty[1].at("hops"), Json::array());

    // Only the direction of the revision is checked, not by how much it grows.
    const std::uint64_t before = panel.revision();
    panel.take(round_of("b.example", 3, 1));
    EXPECT_GT(panel.revision(), before);
    const Json part = panel.part()();
    EXPECT_EQ(part[0], empty[0]) << "the other destination is untouched";
    const Json& hops = part[1].at("hops");
    ASSERT_EQ(hops.size(), 3U);
    EXPECT_EQ(hops[0].at("hop"), 1);
    EXPECT_EQ(hops[0].at("addresses"), Json::parse(R"([{"address": "192.0.2.1", "name": "", "share": 100.0}])"));
    EXPECT_EQ(hops[1].at("avg"), 3.0);
    EXPECT_EQ(hops[2].at("destination"), true);
    EXPECT_EQ(hops[2].at("samples").size(), 1U);
    // A sample is an array with the round's sequence at index 0 and the time at index 2, here 3 *
    // 1.5 = 4.5.
    EXPECT_EQ(hops[2].at("samples")[0][0], 1);
    EXPECT_EQ(hops[2].at("samples")[0][2], 4.5);
    ASSERT_NE(panel.path("b.example"), nullptr);
    EXPECT_EQ(panel.path("b.example")->table->hops.size(), 3U);

    // A copy taken earlier stays as it was.
    panel.take(round_of("b.example", 3, 2));
    // part was made after round 1 and has one sample. The fresh copy has two, so rounds add up
    // under a hop while its statistics are replaced.
    EXPECT_EQ(part[1].at("hops")[2].at("samples").size(), 1U);
    EXPECT_EQ(panel.part()()[1].at("hops")[2].at("samples").size(), 2U);
}

TEST(HopPanelTest, AHopKeepsTheChartsWindowAndAShorterPathDropsTheHopsBeyondIt)
{
    HopPanel panel;
    panel.begin(true, {"a.example"});
    for (long long round = 1; round <= 150; ++round)
        panel.take(round_of("a.example", 3, round));
    // The pointer is read again after round 151, so take has to update the path in place.
    const HopPanel::Path* path = panel.path("a.example");
    ASSERT_NE(path, nullptr);
    ASSERT_EQ(path->samples.at(3).size(), HopPanel::SAMPLES_PER_HOP);
    // The window holds 100 samples: of 150 rounds the first 50 are dropped, which leaves 51 to
    // 150.
    EXPECT_EQ(path->samples.at(3).front().sequence, 51);
    EXPECT_EQ(path->samples.at(3).back().sequence, 150);
    EXPECT_EQ(panel.part()()[0].at("hops")[0].at("samples").size(), HopPanel::SAMPLES_PER_HOP);

    panel.take(round_of("a.example", 2, 151));
    // Samples are keyed by hop number. count is used because at(3) would throw once hop 3 is gone.
    EXPECT_EQ(path->samples.count(3), 0U);
    EXPECT_EQ(panel.part()()[0].at("hops").size(), 2U);
}

TEST(HopPanelTest, UnansweredHopsRateLimitingAndPathChangesReachThePart)
{
    HopPanel panel;
    panel.begin(true, {"a.example"});
    PingHops event = round_of("a.example", 3, 1);
    // A copy to edit, put into the event once the hops, the note and the path change are set.
    auto table = std::make_shared<HopTable>(*event.table);
    HopStatistics& silent = table->hops[0];
    silent.received = 0;
    silent.loss_percent = 100;
    // Without an answer there is no time. It has to reach the part as null, since 0 would read as
    // a very quick answer.
    silent.last_ms = silent.average_ms = silent.best_ms = silent.worst_ms = silent.stdev_ms = std::nullopt;
    silent.addresses.clear();
    HopStatistics& shared = table->hops[1];
    // Two addresses answer at hop 2, with 6 and 4 of the 10 answers, so 60 and 40 percent.
    shared.addresses = {HopAddress{"192.0.2.2", "r2.example", 6, 60}, HopAddress{"192.0.2.22", "", 4, 40}};
    // sent and received are still 10, so a loss worked out from them would be 0. Finding 30 in the
    // part shows that the table's own value is passed on.
    shared.loss_percent = 30;
    shared.rate_limited = true;
    table->note = "Hop 2 limits its answers.";
    table->changes.push_back(HopPathChange{std::chrono::system_clock::now(), 2, "192.0.2.2", "192.0.2.22"});
    event.table = table;
    // The probe of hop 1 has to tell the same story as the table, because the samples come from
    // the round and not from the statistics.
    event.round[0].ms = std::nullopt;
    event.round[0].status = "Request timed out";
    panel.take(event);

    const Json entry = panel.part()()[0];
    const Json& hops = entry.at("hops");
    EXPECT_EQ(hops[0].at("addresses"), Json::array());
    EXPECT_EQ(hops[0].at("received"), 0);
    EXPECT_TRUE(hops[0].at("last").is_null());
    EXPECT_TRUE(hops[0].at("samples")[0][2].is_null());
    EXPECT_EQ(hops[1].at("addresses").size(), 2U);
    EXPECT_EQ(hops[1].at("addresses")[0].at("name"), "r2.example");
    EXPECT_EQ(hops[1].at("rate_limited"), true);
    EXPECT_EQ(hops[1].at("loss"), 30.0);
    EXPECT_EQ(entry.at("note"), "Hop 2 limits its answers.");
    ASSERT_EQ(entry.at("changes").size(), 1U);
    EXPECT_EQ(entry.at("changes")[0].at("to"), "192.0.2.22");
    // 19 characters of date and time and 6 of offset, as in +02:00, make 25.
    EXPECT_EQ(entry.at("changes")[0].at("time").get<std::string>().size(), 25U) << "local ISO time with offset";
}

TEST(HopPanelTest, ARunWithoutEveryHopHasAnEmptyPartAndTakesNoRounds)
{
    HopPanel panel;
    panel.begin(true, {"a.example"});
    panel.take(round_of("a.example", 2, 1));
    // The second begin follows a round that was taken, so it has to discard the old path as well
    // as switch the view off.
    panel.begin(false, {"a.example"});
    EXPECT_FALSE(panel.active());
    EXPECT_EQ(panel.part()(), Json::array());
    // Read after begin, so that only the ignored round could still move it.
    const std::uint64_t revision = panel.revision();
    panel.take(round_of("a.example", 2, 2));
    EXPECT_EQ(panel.revision(), revision);
    EXPECT_EQ(panel.path("a.example"), nullptr);
}

TEST(HopPanelTest, TheRunPanelRemembersEveryHopAndOffersThePart)
{
    OperationSeams seams;
    seams.commands = DiagnosticCommands{};
    seams.tcp_traceroute_missing = [] { return std::string(); };
    OperationController controller(seams);
    std::vector<Json> saved;
    const auto save = [&saved](const std::filesystem::path&, const OptionFlags&,
                               const Json& extra) -> std::optional<std::string> {
        saved.push_back(extra);
        return std::nullopt;
    };
    RunPanel off(controller, Json::object(), save);
    EXPECT_FALSE(off.form().flags[OptionFlag::every_hop]) << "off by default";
    RunPanel panel(controller, Json{{"every_hop", true}}, save);
    EXPECT_TRUE(panel.form().flags[OptionFlag::every_hop]);
    panel.edit_flag(OptionFlag::every_hop, false);
    // Building the two panels saved nothing, so the single entry comes from the edit.
    ASSERT_EQ(saved.size(), 1U);
    EXPECT_EQ(saved[0].at("every_hop"), false);
    const HostView view = panel.view(true);
    // Checked before the call because the view leaves this callable unset when the panes are not
    // asked for, as the last line shows.
    ASSERT_TRUE(view.hops);
    EXPECT_EQ(view.hops(), Json::array());
    EXPECT_NE(view.hops_revision, 0U);
    EXPECT_FALSE(panel.view(false).hops) << "only copied for those who read the panes";
}

} // namespace
} // namespace hopwatch
