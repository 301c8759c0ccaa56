#include "ping/ping_history.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace hopwatch
{
namespace
{

PingSample sample(std::int64_t sequence)
{
    PingSample sample;
    sample.key = "example.test";
    sample.host = "example.test";
    sample.sequence = sequence;
    sample.ms = 12.5;
    sample.status = "Reply";
    sample.text = "[04:00:00] Reply from 192.0.2.1: bytes=32 time=12.5ms TTL=57\n";
    sample.time = "2026-12-15T04:00:00+01:00";
    sample.short_time = "04:00:00";
    sample.ttl = 57;
    return sample;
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
    EXPECT_EQ(history.record("long", rows.front().position).value().sequence, 151);
    EXPECT_EQ(rows.front().ms, 12.5);
    EXPECT_FALSE(history.record("long", 251));
    EXPECT_FALSE(history.record("never", 1));
}

TEST(PingHistory, KeepsOnlyTheFieldsOfAPointsDetails)
{
    PingHistory history;
    history.append("a", sample(7));
    PingSample lost = sample(8);
    lost.ms.reset();
    lost.status = "Request timed out";
    lost.time = "2026-12-15T04:00:01+01:00";
    lost.short_time = "04:00:01";
    history.append("a", lost);

    const auto rows = history.window("a", 100);
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].ms, 12.5);
    EXPECT_EQ(rows[1].ms, std::nullopt) << "a probe without reply has no round trip";

    struct Case
    {
        std::int64_t position;
        long long sequence;
        std::optional<double> ms;
        std::string status;
        std::string time;
        std::string short_time;
    };
    const Case cases[] = {
        {1, 7, 12.5, "Reply", "2026-12-15T04:00:00+01:00", "04:00:00"},
        {2, 8, std::nullopt, "Request timed out", "2026-12-15T04:00:01+01:00", "04:00:01"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.position);
        const std::optional<PingSample> stored = history.record("a", c.position);
        ASSERT_TRUE(stored);
        EXPECT_EQ(stored->sequence, c.sequence);
        EXPECT_EQ(stored->ms, c.ms);
        EXPECT_EQ(stored->status, c.status);
        EXPECT_EQ(stored->time, c.time);
        EXPECT_EQ(stored->short_time, c.short_time);
        // The rest is not kept: the pane has the text, the report the line.
        EXPECT_EQ(stored->text, "");
        EXPECT_EQ(stored->key, "");
        EXPECT_EQ(stored->ttl, std::nullopt);
    }
}

TEST(PingHistory, ValuesNeverChangeTheStatement)
{
    PingHistory history;
    const std::string host = "x' OR '1'='1"; // would match every host if spliced into the SQL
    PingSample record = sample(1);
    record.status = "'); DROP TABLE samples; --";
    history.append(host, record);
    history.append("other", sample(1));
    const auto rows = history.window(host, 100);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(history.record(host, 1).value().status, "'); DROP TABLE samples; --");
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
