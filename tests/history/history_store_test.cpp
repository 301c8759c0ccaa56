#include "history/history_store.h"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <iterator>
#include <map>
#include <random>
#include <string>
#include <vector>

namespace hopwatch
{
namespace
{

namespace fs = std::filesystem;

// 2027-01-01T00:00:00Z
constexpr HistoryTime EPOCH = 1798761600000;

class HistoryStoreTest : public testing::Test
{
protected:
    void SetUp() override
    {
        std::random_device random;
        root_ = fs::temp_directory_path() / ("hopwatch-history-" + std::to_string(random()));
        fs::create_directories(root_);
    }
    void TearDown() override
    {
        std::error_code ignored;
        fs::remove_all(root_, ignored);
    }

    HistoryOptions options()
    {
        HistoryOptions result;
        result.clock = [this] { return now_; };
        return result;
    }

    fs::path path() const { return root_ / "history.sqlite"; }

    fs::path root_;
    HistoryTime now_ = EPOCH;
};

// The figures of raw samples as the test works them out, apart from the store.
HistoryBucket expected_of(const std::vector<HistorySample>& samples)
{
    HistoryBucket result;
    std::optional<double> previous;
    for (const HistorySample& sample : samples)
    {
        if (result.count == 0)
            result.time = sample.time;
        ++result.count;
        if (!sample.ms)
        {
            ++result.lost;
            continue;
        }
        result.sum += *sample.ms;
        result.min = result.min ? std::min(*result.min, *sample.ms) : *sample.ms;
        result.max = result.max ? std::max(*result.max, *sample.ms) : *sample.ms;
        if (previous)
        {
            result.jitter_sum += std::fabs(*sample.ms - *previous);
            ++result.jitter_pairs;
        }
        previous = sample.ms;
    }
    return result;
}

void expect_same_figures(const HistoryBucket& actual, const HistoryBucket& expected)
{
    EXPECT_EQ(actual.count, expected.count);
    EXPECT_EQ(actual.lost, expected.lost);
    EXPECT_EQ(actual.min, expected.min);
    EXPECT_EQ(actual.max, expected.max);
    ASSERT_EQ(actual.average().has_value(), expected.average().has_value());
    if (expected.average())
    {
        EXPECT_NEAR(*actual.average(), *expected.average(), 1e-9);
    }
    ASSERT_EQ(actual.jitter().has_value(), expected.jitter().has_value());
    if (expected.jitter())
    {
        EXPECT_NEAR(*actual.jitter(), *expected.jitter(), 1e-9);
    }
}

TEST_F(HistoryStoreTest, RollUpsEqualTheRawSamplesTheySummarise)
{
    // Three hours and a bit of two hosts, with losses in runs, a host that is down for a whole
    // minute, and samples that do not fall on the second.
    std::mt19937 random(7);
    // Round trips on the microsecond grid the probes give.
    std::uniform_int_distribution<int> rtt_us(50, 80'000);
    const auto rtt = [&rtt_us](std::mt19937& source) { return rtt_us(source) / 1000.0; };
    std::uniform_int_distribution<int> roll(0, 99);
    std::vector<HistorySample> samples;
    const HistoryTime start = EPOCH + 17 * HISTORY_MINUTE + 250;
    for (int second = 0; second < 3 * 3600 + 600; ++second)
    {
        const HistoryTime time = start + second * 1000LL + roll(random);
        const bool down = second >= 1000 && second < 1090;
        samples.push_back({"a.example", time, down || roll(random) < 5 ? std::nullopt : std::optional(rtt(random))});
        samples.push_back({"b.example", time + 3, roll(random) < 1 ? std::nullopt : std::optional(rtt(random))});
    }
    HistoryStore store(path(), options());
    for (std::size_t i = 0; i < samples.size(); i += 97)
        ASSERT_TRUE(store.append({samples.begin() + static_cast<long>(i),
                                  samples.begin() + static_cast<long>(std::min(i + 97, samples.size()))}));
    // A repeat of a stored sample changes nothing.
    ASSERT_TRUE(store.append({samples[10]}));
    now_ = start + 4 * HISTORY_HOUR;

    for (const auto& [level, span] : {std::pair{HistoryLevel::raw, HistoryTime{1}},
                                      {HistoryLevel::minute, HISTORY_MINUTE}, {HistoryLevel::hour, HISTORY_HOUR}})
    {
        SCOPED_TRACE(history_level_name(level));
        const HistoryRange range = store.read(EPOCH, EPOCH + HISTORY_DAY, level);
        ASSERT_EQ(range.hosts.size(), 2U);
        for (const auto& [host, buckets] : range.hosts)
        {
            SCOPED_TRACE(host);
            std::map<HistoryTime, std::vector<HistorySample>> by_span;
            for (const HistorySample& sample : samples)
                if (sample.host == host)
                    by_span[sample.time - sample.time % span].push_back(sample);
            ASSERT_EQ(buckets.size(), by_span.size());
            HistoryBucket joined;
            std::vector<HistorySample> all;
            for (const HistoryBucket& bucket : buckets)
            {
                SCOPED_TRACE(bucket.time);
                ASSERT_TRUE(by_span.count(bucket.time));
                expect_same_figures(bucket, expected_of(by_span[bucket.time]));
                joined.add(bucket);
                all.insert(all.end(), by_span[bucket.time].begin(), by_span[bucket.time].end());
            }
            // Spans joined give what the whole run of raw samples gives.
            expect_same_figures(joined, expected_of(all));
        }
    }
    // The down minute: all lost, no round trips.
    const HistoryRange down = store.read(start + 1020 * 1000, start + 1080 * 1000, HistoryLevel::minute, {"a.example"});
    ASSERT_FALSE(down.hosts.empty());
    const HistoryBucket& minute = down.hosts.at("a.example").at(0);
    EXPECT_EQ(minute.lost, minute.count);
    EXPECT_FALSE(minute.average());
    EXPECT_FALSE(minute.jitter());
}

TEST_F(HistoryStoreTest, ReadsPickTheLevelByRangeAndRetention)
{
    const HistoryRetention retention;
    struct Case
    {
        const char* name;
        HistoryTime from_ago;
        HistoryTime span;
        HistoryLevel level;
    };
    const Case cases[] = {
        {"10 minutes now", 10 * HISTORY_MINUTE, 10 * HISTORY_MINUTE, HistoryLevel::raw},
        {"30 minutes now", 30 * HISTORY_MINUTE, 30 * HISTORY_MINUTE, HistoryLevel::raw},
        {"10 minutes 8 days ago", 8 * HISTORY_DAY, 10 * HISTORY_MINUTE, HistoryLevel::minute},
        {"1 hour", HISTORY_HOUR, HISTORY_HOUR, HistoryLevel::raw},
        {"2 hours", 2 * HISTORY_HOUR, 2 * HISTORY_HOUR, HistoryLevel::minute},
        {"24 hours", HISTORY_DAY, HISTORY_DAY, HistoryLevel::minute},
        {"1 hour 100 days ago", 100 * HISTORY_DAY, HISTORY_HOUR, HistoryLevel::hour},
        {"7 days", 7 * HISTORY_DAY, 7 * HISTORY_DAY, HistoryLevel::hour},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(history_level_for(EPOCH - c.from_ago, EPOCH - c.from_ago + c.span, EPOCH, retention), c.level);
    }
}

TEST_F(HistoryStoreTest, RetentionKeepsTheSizeBoundedOverAHundredDays)
{
    HistoryStore store(path(), options());
    std::map<int, std::int64_t> size_on_day;
    // Each simulated day: 20 minutes of two hosts at one probe a second, then the clock moves on.
    for (int day = 0; day < 100; ++day)
    {
        const HistoryTime morning = EPOCH + day * HISTORY_DAY + 8 * HISTORY_HOUR;
        std::vector<HistorySample> batch;
        for (int second = 0; second < 1200; ++second)
            for (const char* host : {"a.example", "b.example"})
                batch.push_back({host, morning + second * 1000LL, second % 50 == 0 ? std::nullopt : std::optional(12.5)});
        now_ = morning;
        ASSERT_TRUE(store.append(batch));
        now_ = morning + HISTORY_DAY - HISTORY_HOUR;
        store.prune();
        size_on_day[day] = store.size_on_disk();
    }
    const HistoryTime end = now_;
    const HistoryRetention retention;
    const HistoryRange raw = store.read(EPOCH, end, HistoryLevel::raw);
    ASSERT_FALSE(raw.hosts.empty());
    for (const auto& [host, buckets] : raw.hosts)
        EXPECT_GE(buckets.front().time, end - retention.raw) << host;
    const HistoryRange minutes = store.read(EPOCH, end, HistoryLevel::minute);
    for (const auto& [host, buckets] : minutes.hosts)
        EXPECT_GE(buckets.front().time, end - retention.minute) << host;
    const HistoryRange hours = store.read(EPOCH, end, HistoryLevel::hour);
    for (const auto& [host, buckets] : hours.hosts)
        EXPECT_EQ(buckets.size(), 100U) << host; // hours outlive the 100 days
    // Once the minute roll-ups reach their 90 days the file stops growing, beyond the small hourly rows.
    RecordProperty("bytes_day_91", std::to_string(size_on_day[91]));
    RecordProperty("bytes_day_99", std::to_string(size_on_day[99]));
    EXPECT_LE(size_on_day[99], size_on_day[91] + 64 * 1024);
    // And raw samples stopped growing it after their 7 days.
    EXPECT_LT(size_on_day[99], size_on_day[8] * 4);
}

TEST_F(HistoryStoreTest, ADamagedDatabaseIsKeptAsideAndANewOneStarted)
{
    {
        HistoryStore store(path(), options());
        ASSERT_TRUE(store.append({{"a.example", EPOCH, 1.0}}));
    }
    // Garbage over the header and the first pages.
    {
        std::fstream file(path(), std::ios::in | std::ios::out | std::ios::binary);
        const std::string junk(8192, '\x5a');
        file.write(junk.data(), static_cast<std::streamsize>(junk.size()));
    }
    std::error_code ignored;
    fs::remove(fs::path(path().string() + "-wal"), ignored);
    HistoryStore store(path(), options());
    const std::string notice = store.take_notice();
    EXPECT_NE(notice.find("damaged"), std::string::npos) << notice;
    EXPECT_NE(notice.find(store.damaged_path().string()), std::string::npos) << notice;
    ASSERT_TRUE(fs::exists(store.damaged_path()));
    std::ifstream kept(store.damaged_path(), std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(kept), {}).substr(0, 4), "ZZZZ");
    EXPECT_TRUE(store.take_notice().empty());
    EXPECT_TRUE(store.hosts().empty());
    ASSERT_TRUE(store.append({{"a.example", EPOCH + 1000, 2.0}}));
    EXPECT_EQ(store.read(EPOCH, EPOCH + HISTORY_MINUTE, HistoryLevel::raw).hosts.at("a.example").size(), 1U);
}

TEST_F(HistoryStoreTest, AFullDiskStopsHistoryWithAMessageAndKeepsWhatWasStored)
{
    HistoryOptions limited = options();
    limited.max_bytes = 256 * 1024;
    HistoryStore store(path(), limited);
    const fs::path beside = root_ / "settings.json";
    std::ofstream(beside) << "{\"kept\": true}";
    HistoryTime time = EPOCH;
    int batches = 0;
    bool full = false;
    while (batches < 1000 && !full)
    {
        std::vector<HistorySample> batch;
        for (int i = 0; i < 64; ++i, time += 1000)
            batch.push_back({"host-" + std::to_string(i % 8) + ".example", time, 10.0 + i});
        full = !store.append(batch);
        ++batches;
    }
    ASSERT_TRUE(full) << "the size limit was never reached";
    EXPECT_NE(store.problem().find("History stopped: the disk is full"), std::string::npos) << store.problem();
    // No retry storm: the next minute's samples are dropped without touching the database.
    EXPECT_FALSE(store.append({{"host-0.example", time, 1.0}}));
    // What was stored stays readable, and so do the files beside it.
    HistoryStore reopened(path(), options());
    EXPECT_TRUE(reopened.take_notice().empty());
    const HistoryRange range = reopened.read(EPOCH, time, HistoryLevel::minute);
    std::int64_t count = 0;
    for (const auto& [host, buckets] : range.hosts)
        for (const HistoryBucket& bucket : buckets)
            count += bucket.count;
    EXPECT_EQ(count, 64LL * (batches - 1));
    std::ifstream settings(beside);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(settings), {}), "{\"kept\": true}");
}

TEST_F(HistoryStoreTest, RunsShowTheirGapsAndAKilledRunEndsAtItsLastSample)
{
    HistoryStore store(path(), options());
    const std::int64_t first = store.begin_run(EPOCH);
    ASSERT_TRUE(store.append({{"a.example", EPOCH + 1000, 1.0}, {"a.example", EPOCH + 2000, std::nullopt}}));
    store.outage_started("a.example", EPOCH + 2000);
    // No end_run: the process was killed. The next run closes it at its last sample.
    const std::int64_t second = store.begin_run(EPOCH + 60'000);
    ASSERT_TRUE(store.append({{"a.example", EPOCH + 61'000, 3.0}}));
    store.end_run(second, EPOCH + 62'000, "stopped");
    const std::vector<HistoryRun> runs = store.runs(EPOCH - HISTORY_DAY, EPOCH + HISTORY_DAY);
    ASSERT_EQ(runs.size(), 2U);
    EXPECT_EQ(runs[0].id, first);
    EXPECT_EQ(runs[0].end, EPOCH + 2000);
    EXPECT_EQ(runs[0].note, "ended without a stop");
    EXPECT_EQ(runs[1].start, EPOCH + 60'000);
    EXPECT_EQ(runs[1].end, EPOCH + 62'000);
    const std::vector<HistoryOutage> outages = store.outages(EPOCH, EPOCH + HISTORY_DAY);
    ASSERT_EQ(outages.size(), 1U);
    EXPECT_EQ(outages[0].end, EPOCH + 2000);
}

TEST_F(HistoryStoreTest, HopsAreKeptPerTargetAndHopAndLeftOutOfTheHostReads)
{
    HistoryStore store(path(), options());
    std::map<int, std::vector<HistorySample>> hops;
    std::vector<HistorySample> batch;
    for (int round = 0; round < 90; ++round)
    {
        const HistoryTime time = EPOCH + round * 1000;
        batch.push_back({"a.example", time, 3.0 + round % 4});
        for (int hop = 1; hop <= 3; ++hop)
        {
            // Hop 2 drops every fifth probe; hop 10 shows the numbers sort as numbers.
            const std::optional<double> ms =
                hop == 2 && round % 5 == 0 ? std::nullopt : std::optional<double>(hop + (round % 3) * 0.25);
            const int number = hop == 3 ? 10 : hop;
            hops[number].push_back({history_hop_key("a.example", number), time, ms});
            batch.push_back(hops[number].back());
        }
        // A host whose name starts like the other's, with hops of its own.
        batch.push_back({history_hop_key("a.example.net", 1), time, 9.0});
    }
    ASSERT_TRUE(store.append(batch));

    EXPECT_EQ(store.hosts(), std::vector<std::string>{"a.example"});
    const HistoryRange everything = store.read(EPOCH, EPOCH + HISTORY_HOUR, HistoryLevel::raw);
    ASSERT_EQ(everything.hosts.size(), 1U);
    EXPECT_EQ(everything.hosts.begin()->first, "a.example");

    for (const HistoryLevel level : {HistoryLevel::raw, HistoryLevel::minute})
    {
        SCOPED_TRACE(history_level_name(level));
        const std::map<int, std::vector<HistoryBucket>> read =
            store.read_hops(EPOCH, EPOCH + HISTORY_HOUR, "a.example", level);
        ASSERT_EQ(read.size(), 3U);
        EXPECT_EQ(read.begin()->first, 1);
        EXPECT_EQ(read.rbegin()->first, 10);
        for (const auto& [hop, samples] : hops)
        {
            ASSERT_TRUE(read.count(hop)) << hop;
            HistoryBucket whole;
            for (const HistoryBucket& bucket : read.at(hop))
                whole.add(bucket);
            expect_same_figures(whole, expected_of(samples));
        }
    }
    EXPECT_EQ(store.read_hops(EPOCH, EPOCH + HISTORY_HOUR, "a.example.net", HistoryLevel::raw).at(1).size(), 90U);
    EXPECT_TRUE(store.read_hops(EPOCH, EPOCH + HISTORY_HOUR, "b.example", HistoryLevel::raw).empty());
}

} // namespace
} // namespace hopwatch
