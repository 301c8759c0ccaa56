// The bounds of what travels to the service, the polling rhythm and the account summary texts.
#include "cloud/cloud_connection.h"
#include "cloud/remote_state.h"

#include <gtest/gtest.h>

namespace hopwatch
{
namespace
{

const std::string EURO = "\xE2\x82\xAC"; // three bytes, one character

// Both helpers keep the end of a text, where the newest output is. The byte limit is an upper
// bound: the result may be shorter, because a partial character at the front is removed rather
// than kept.
TEST(RemoteStateTest, TextTailsNeverCutACharacter)
{
    struct Case
    {
        std::string text;
        std::size_t bytes;
        std::string expected;
    };
    // "a", a euro sign and "b" make 5 bytes. A limit of 4 starts exactly on the euro sign and
    // keeps it. Two euro signs make 6 bytes, so a limit of 4 starts on the last byte of the first
    // one, and only the second survives with 3 bytes.
    const Case cases[] = {
        {"abc", 5, "abc"},
        {"a" + EURO + "b", 4, EURO + "b"},
        // The cut falls inside the euro sign: the rest of it is dropped.
        {"a" + EURO + "b", 3, "b"},
        {EURO + EURO, 4, EURO},
        {"", 0, ""},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.text + " / " + std::to_string(c.bytes));
        EXPECT_EQ(last_bytes(c.text, c.bytes), c.expected);
    }
    EXPECT_EQ(last_characters("x" + EURO + EURO, 2), EURO + EURO);
}

TEST(RemoteStateTest, TraceLanesKeepTheirLastCharactersThenTheirLastBytes)
{
    // 20,000 euro signs: 16,000 characters are 48,000 bytes, so the byte bound decides.
    std::string euros;
    for (int n = 0; n < 20000; ++n)
        euros += EURO;
    // One byte per character, so here the character bound decides: the last 16,000 letters stay
    // and the leading "start" line falls away.
    const std::string ascii(30000, 'a');
    const Json state = {{"outputs", {{"info", "start\n" + ascii}, {"left", euros}, {"right", "short"}}},
                        {"lane_status", {{"info", "Done"}}},
                        {"status", "Running diagnostics"},
                        {"operation", "trace"},
                        {"ping", Json::object()}};
    const Json remote = remote_state(state);
    EXPECT_EQ(remote.at("outputs").at("info"), std::string(16000, 'a'));
    EXPECT_EQ(remote.at("outputs").at("left").get<std::string>().size(), 24000u);
    EXPECT_EQ(remote.at("outputs").at("right"), "short");
    EXPECT_EQ(remote.at("lane_status"), (Json{{"info", "Done"}}));
    EXPECT_EQ(remote.at("status"), "Running diagnostics");
    // Neither key is passed on for a trace, although the input holds both; the operation is sent
    // only for a ping.
    EXPECT_FALSE(remote.contains("operation"));
    EXPECT_FALSE(remote.contains("ping"));

    // Missing input still gives the full shape, so a receiver finds all three lanes, the lane
    // status and the status text.
    const Json empty = remote_state(Json::object());
    EXPECT_EQ(empty.at("outputs"), (Json{{"info", ""}, {"left", ""}, {"right", ""}}));
    EXPECT_EQ(empty.at("lane_status"), Json::object());
    EXPECT_EQ(empty.at("status"), "");
}

// Builds a ping snapshot whose size is set by the arguments. Samples are numbered from 0 in order,
// so the last is the newest and a cut can be recognised by its number.
Json ping_state(std::size_t left_rows, std::size_t right_rows, std::size_t samples, std::size_t text_bytes)
{
    Json ping = {{"left", Json::array()}, {"right", Json::array()}};
    const auto rows = [&](const char* lane, std::size_t count) {
        for (std::size_t n = 0; n < count; ++n)
        {
            Json series = Json::array();
            // Every seventh sample, starting with the first, has null in place of a time, so the
            // series mixes both kinds of value.
            for (std::size_t s = 0; s < samples; ++s)
                series.push_back(Json::array({s, "12:00:00", s % 7 ? Json(12.5) : Json()}));
            ping[lane].push_back({{"host", std::string(lane) + std::to_string(n)},
                                  {"color", "#123456"},
                                  {"samples", series},
                                  {"text", std::string(text_bytes, 't')}});
        }
    };
    rows("left", left_rows);
    rows("right", right_rows);
    return {{"outputs", {{"info", std::string(10000, 'i')}, {"left", "l"}, {"right", "r"}}},
            {"lane_status", Json::object()},
            {"status", "Ping running"},
            {"operation", "ping"},
            {"ping", ping}};
}

// Rows from both lanes count together towards the budget. Each row brings 20,000 bytes of text,
// more than any share, so the length that remains is the budget itself.
TEST(RemoteStateTest, PingRowsShareTheTextBudget)
{
    struct Case
    {
        std::size_t left, right, budget;
    };
    // 16,000 bytes over 65 rows give 246 each, and over 3 rows 5,333. For 100 rows the share would
    // be 160, but it does not fall below 200. No rows at all must not divide by zero.
    for (const Case c : {Case{64, 1, 246}, Case{2, 1, 5333}, Case{99, 1, 200}, Case{0, 0, 0}})
    {
        SCOPED_TRACE(std::to_string(c.left + c.right) + " rows");
        const Json remote = remote_state(ping_state(c.left, c.right, 1, 20000));
        EXPECT_EQ(remote.at("operation"), "ping");
        // Half of what a trace allows for this lane; the left and right outputs are blanked, as
        // the ping rows carry their text instead.
        EXPECT_EQ(remote.at("outputs").at("info").get<std::string>().size(), 8000u);
        EXPECT_EQ(remote.at("outputs").at("left"), "");
        EXPECT_EQ(remote.at("ping").at("left").size(), c.left);
        EXPECT_EQ(remote.at("ping").at("right").size(), c.right);
        for (const char* lane : {"left", "right"})
            for (const Json& row : remote.at("ping").at(lane))
                EXPECT_EQ(row.at("text").get<std::string>().size(), c.budget);
    }
}

TEST(RemoteStateTest, OversizedPingStateShrinksEverySeriesByFifteenPercentARound)
{
    // 64 rows of 200 samples: the first cut keeps 100, then 85, 72, 61, ... until it fits.
    const Json remote = remote_state(ping_state(63, 1, 200, 0));
    const std::size_t kept = remote.at("ping").at("left")[0].at("samples").size();
    EXPECT_LE(compact_json(remote).size(), PING_STATE_BYTES);
    // Rebuilds the shrinking with the same whole-number division: 100, 85, 72 (from 72.25), 61
    // (from 61.2). If the kept count were no step of this, say 80, the loop would pass it and stop
    // at 72, and the comparison would fail.
    std::vector<std::size_t> rounds{100};
    while (rounds.back() > kept)
        rounds.push_back(std::max<std::size_t>(1, rounds.back() * 85 / 100));
    EXPECT_EQ(rounds.back(), kept) << "not a step of the 15 % rounds";
    // Proves that at least one round ran after the first cut; otherwise the rounds would go
    // untested.
    EXPECT_LT(kept, 100u);
    EXPECT_EQ(std::vector<std::size_t>(rounds.begin(), rounds.begin() + 4),
              (std::vector<std::size_t>{100, 85, 72, 61}));
    // The newest samples stay.
    EXPECT_EQ(remote.at("ping").at("left")[0].at("samples").back()[0], 199);

    // Rows that cannot fit however short stop at one sample each.
    const Json floor = remote_state(ping_state(1500, 0, 5, 0));
    for (const Json& row : floor.at("ping").at("left"))
        EXPECT_EQ(row.at("samples").size(), 1u);
    // The size bound gives way here: shrinking ends at one sample even though the state is still
    // too large, because another round could gain nothing.
    EXPECT_GT(compact_json(floor).size(), PING_STATE_BYTES);
}

// Reports keep their beginning, unlike lanes, which keep their end. The note is added on top of
// the limit, so a cut report can be longer than REPORT_BYTES.
TEST(RemoteStateTest, LongReportsAreCutWithANote)
{
    const std::string note = "\n[Online report truncated. Full report is saved on the client PC.]\n";
    EXPECT_EQ(online_report(std::string(REPORT_BYTES, 'r')), std::string(REPORT_BYTES, 'r'));
    EXPECT_EQ(online_report(std::string(REPORT_BYTES + 1, 'r')), std::string(REPORT_BYTES, 'r') + note);
    // A euro sign across the cut is dropped whole.
    const std::string across = std::string(REPORT_BYTES - 1, 'r') + EURO + "tail";
    // Only the first of the euro sign's three bytes would fit, so the text ends one byte short of
    // the limit before the note.
    EXPECT_EQ(online_report(across), std::string(REPORT_BYTES - 1, 'r') + note);
}

TEST(PollingTest, ConnectSetsTheLevelsAfreshOtherAnswersOnlyRaiseThem)
{
    PollingLevels levels;
    levels.connected({{"polling_v2", true}, {"polling_v3", "yes"}});
    EXPECT_TRUE(levels.v2);
    EXPECT_FALSE(levels.v3) << "only the JSON value true counts";
    // The false must not lower v2, while the true raises v3.
    levels.answered({{"polling_v2", false}, {"polling_v3", true}});
    EXPECT_TRUE(levels.v2);
    EXPECT_TRUE(levels.v3);
    // A connect answer without the keys counts as false for both, so levels from an earlier
    // connection do not carry over.
    levels.connected(Json::object());
    EXPECT_FALSE(levels.v2);
    EXPECT_FALSE(levels.v3);
}

// At level two, the time a cycle took is taken off the idle delay: 4 s less 1.5 s leaves 2.5 s. A
// cycle longer than its delay still waits 0.1 s. Delays of 2 s and 0 s stay whole, and below level
// two nothing is taken off.
TEST(PollingTest, IdleWaitsAtLevelTwoCountFromTheCycleStart)
{
    struct Case
    {
        double delay;
        bool level2;
        double cycle;
        double wait;
    };
    const Case cases[] = {
        {4, true, 1.5, 2.5}, {4, true, 7, 0.1}, {10, true, 3, 7},   {60, true, 0.5, 59.5},
        {2, true, 1.5, 2},   {0, true, 1, 0},   {4, false, 1.5, 4}, {60, false, 30, 60},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(std::to_string(c.delay) + (c.level2 ? " level 2 " : " ") + std::to_string(c.cycle));
        EXPECT_DOUBLE_EQ(cycle_wait(c.delay, c.level2, c.cycle), c.wait);
    }
    // With accounts the idle delay is 10 s, without them 60 s.
    EXPECT_EQ(idle_delay(true), 10);
    EXPECT_EQ(idle_delay(false), 60);
}

TEST(AccountSummaryTest, Texts)
{
    using List = std::optional<std::vector<std::string>>;
    const List seven = std::vector<std::string>{"a01", "b02", "c03", "d04", "e05", "f06", "g07"};
    const List three = std::vector<std::string>{"alice", "bob", "carol"};
    struct Case
    {
        bool linked, connected;
        // No value means the list is unknown, which reads differently from a known list that is
        // empty.
        List accounts;
        bool more;
        const char* text;
    };
    // Without a link the list is ignored, even if names are given. At most five names are shown,
    // so seven bring "(and more)" by themselves, while three get it only from the flag. A linked
    // device that is not connected still shows its names.
    const Case cases[] = {
        {false, false, std::nullopt, false, "Not connected to remote account : None"},
        {false, false, three, true, "Not connected to remote account : None"},
        {true, true, std::nullopt, false, "Remote account status unavailable"},
        {true, true, std::vector<std::string>{}, false, "Not connected to remote account : None"},
        {true, true, seven, false, "Connected to remote account : a01, b02, c03, d04, e05 (and more)"},
        {true, true, three, true, "Connected to remote account : alice, bob, carol (and more)"},
        {true, false, three, false, "Not connected to remote account : alice, bob, carol"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(account_summary(c.linked, c.connected, c.accounts, c.more), c.text);
    }
}

} // namespace
} // namespace hopwatch
