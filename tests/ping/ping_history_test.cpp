#include "ping/ping_history.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace hopwatch
{
namespace
{

Json sample(std::int64_t sequence)
{
    return Json{{"key", "example.test"},
                {"sequence", sequence},
                {"ms", 12.5},
                {"status", "Reply"},
                {"time", "2026-12-15T04:00:00+01:00"},
                {"short_time", "04:00:00"},
                {"ttl", 57}};
}

std::vector<std::int64_t> positions(const std::vector<HistoryPoint>& rows)
{
    std::vector<std::int64_t> result;
    for (const auto& row : rows)
        result.push_back(row.position);
    return result;
}

std::vector<std::int64_t> range(std::int64_t first, std::int64_t last)
{
    std::vector<std::int64_t> result;
    for (auto i = first; i <= last; ++i)
        result.push_back(i);
    return result;
}

TEST(PingHistory, EmptyStoreHasOneEmptyWindow)
{
    PingHistory history;
    EXPECT_EQ(history.total(), 100);
    EXPECT_TRUE(history.window("a", 100).empty());
}

TEST(PingHistory, WindowsOverTwoSeriesOfDifferentLength)
{
    PingHistory history;
    for (int i = 1; i <= 250; ++i)
        history.append("long", sample(i));
    for (int i = 1; i <= 30; ++i)
        history.append("short", sample(i));
    EXPECT_EQ(history.total(), 250);

    struct Case
    {
        std::string host;
        std::int64_t end;
        std::vector<std::int64_t> expected;
    };
    const std::vector<Case> cases = {
        {"long", 250, range(151, 250)},
        {"short", 250, {}},
        {"short", 100, range(1, 30)},
        {"long", 100, range(1, 100)},
        {"long", 50, range(1, 50)},
        {"long", 0, {}},
        {"long", -5, {}},
        {"never", 250, {}},
        {"long", 300, range(201, 250)},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.host + " end " + std::to_string(c.end));
        EXPECT_EQ(positions(history.window(c.host, c.end)), c.expected);
    }
    // Positions and sequences line up: the sample stored 151st comes back at 151.
    const auto rows = history.window("long", 250);
    ASSERT_EQ(rows.size(), 100u);
    EXPECT_EQ(history.record("long", rows.front().position)["sequence"], 151);
    EXPECT_EQ(rows.front().ms, 12.5);
    EXPECT_TRUE(history.record("long", 251).is_null());
    EXPECT_TRUE(history.record("never", 1).is_null());
}

TEST(PingHistory, KeepsOnlyTheSampleKeysInOrder)
{
    PingHistory history;
    Json record = sample(7);
    record.erase("short_time");
    history.append("a", record);
    history.append("a", Json{{"short_time", "04:00:01"},
                             {"status", "Request timed out"},
                             {"ms", nullptr},
                             {"sequence", 8},
                             {"time", "2026-12-15T04:00:01+01:00"}});

    const auto rows = history.window("a", 100);
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].ms, 12.5);
    EXPECT_EQ(rows[1].ms, std::nullopt) << "a probe without reply has no round trip";
    EXPECT_EQ(history.record("a", 1).dump(),
              R"({"sequence":7,"ms":12.5,"status":"Reply","time":"2026-12-15T04:00:00+01:00"})");
    const Json lost = history.record("a", 2);
    EXPECT_EQ(lost.dump(), R"({"sequence":8,"ms":null,"status":"Request timed out",)"
                           R"("time":"2026-12-15T04:00:01+01:00","short_time":"04:00:01"})");
    EXPECT_TRUE(lost["ms"].is_null());
}

TEST(PingHistory, ValuesNeverChangeTheStatement)
{
    PingHistory history;
    const std::string host = "x' OR '1'='1"; // would match every host if spliced into the SQL
    Json record = sample(1);
    record["status"] = "'); DROP TABLE samples; --";
    history.append(host, record);
    history.append("other", sample(1));
    const auto rows = history.window(host, 100);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(history.record(host, 1)["status"], "'); DROP TABLE samples; --");
    EXPECT_EQ(history.window("other", 100).size(), 1u);
}

TEST(PingHistory, NewStoreAfterCloseStartsAtOne)
{
    PingHistory first;
    for (int i = 1; i <= 5; ++i)
        first.append("a", sample(i));
    first.close();
    first.close();
    EXPECT_THROW(first.window("a", 100), std::logic_error);
    EXPECT_THROW(first.record("a", 1), std::logic_error);
    EXPECT_THROW(first.append("a", sample(6)), std::logic_error);

    PingHistory second;
    second.append("a", sample(6));
    second.append("b", sample(1));
    EXPECT_EQ(second.total(), 100);
    EXPECT_EQ(positions(second.window("a", 100)), std::vector<std::int64_t>{1});
    EXPECT_EQ(positions(second.window("b", 100)), std::vector<std::int64_t>{1});
}

} // namespace
} // namespace hopwatch
