#include "history/history_store.h"

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace
{

namespace fs = std::filesystem;
using namespace hopwatch;

constexpr int HOSTS = 64;
constexpr HistoryTime START = 1'798'761'600'000; // 2027-01-01T00:00:00Z

// HOPWATCH_BENCH_HISTORY_DAYS sets the days of the week benchmark (7 by default).
int week_days()
{
    const char* text = std::getenv("HOPWATCH_BENCH_HISTORY_DAYS");
    return text != nullptr && std::atoi(text) > 0 ? std::atoi(text) : 7;
}

fs::path bench_folder(const std::string& name)
{
    const fs::path folder = fs::temp_directory_path() / ("hopwatch-history-bench-" + name);
    fs::remove_all(folder);
    fs::create_directories(folder);
    return folder;
}

// Fills `store` with `seconds` of HOSTS hosts at one probe a second, 2% lost.
void fill(HistoryStore& store, HistoryTime from, std::int64_t seconds)
{
    std::mt19937 random(1);
    std::uniform_real_distribution<double> rtt(5, 60);
    std::uniform_int_distribution<int> roll(0, 99);
    std::vector<HistorySample> batch;
    for (std::int64_t second = 0; second < seconds; ++second)
    {
        for (int host = 0; host < HOSTS; ++host)
            batch.push_back({"host-" + std::to_string(host) + ".example", from + second * 1000,
                             roll(random) < 2 ? std::nullopt : std::optional(rtt(random))});
        // A minute per transaction: the watch commits once a second, the same rows per page.
        if (batch.size() >= 60 * HOSTS)
        {
            store.append(batch);
            batch.clear();
        }
    }
    store.append(batch);
    store.checkpoint();
}

// A day of 64 hosts, made once per process.
HistoryStore& day_store()
{
    static HistoryTime now = START + HISTORY_DAY;
    static std::unique_ptr<HistoryStore> store = [] {
        HistoryOptions options;
        options.clock = [] { return now; };
        auto made = std::make_unique<HistoryStore>(bench_folder("day") / "history.sqlite", options);
        fill(*made, START, HISTORY_DAY / 1000);
        return made;
    }();
    return *store;
}

// Reads the last `range` of the day for every host at the level the range picks.
void BM_HistoryReadRange(benchmark::State& state)
{
    HistoryStore& store = day_store();
    const HistoryTime range = state.range(0) * HISTORY_MINUTE;
    const HistoryTime to = START + HISTORY_DAY;
    std::size_t points = 0;
    HistoryLevel level = HistoryLevel::raw;
    for (auto _ : state)
    {
        const HistoryRange read = store.read(to - range, to);
        points = 0;
        for (const auto& [host, buckets] : read.hosts)
            points += buckets.size();
        level = read.level;
        benchmark::DoNotOptimize(points);
    }
    state.counters["points"] = static_cast<double>(points);
    state.counters["hosts"] = HOSTS;
    state.SetLabel(history_level_name(level));
}
BENCHMARK(BM_HistoryReadRange)->Arg(10)->Arg(30)->Arg(60)->Arg(6 * 60)->Arg(24 * 60)->Unit(benchmark::kMillisecond);

// The anchor: the same 24 hours read as raw samples, what a store without roll-ups must do.
void BM_HistoryReadDayRaw(benchmark::State& state)
{
    HistoryStore& store = day_store();
    std::size_t points = 0;
    for (auto _ : state)
    {
        const HistoryRange read = store.read(START, START + HISTORY_DAY, HistoryLevel::raw);
        points = 0;
        for (const auto& [host, buckets] : read.hosts)
            points += buckets.size();
        benchmark::DoNotOptimize(points);
    }
    state.counters["points"] = static_cast<double>(points);
}
BENCHMARK(BM_HistoryReadDayRaw)->Unit(benchmark::kMillisecond)->Iterations(3);

// A simulated week of 64 hosts at one probe a second: the bytes on disk and the write rate.
void BM_HistoryWeekSize(benchmark::State& state)
{
    const int days = week_days();
    for (auto _ : state)
    {
        HistoryTime now = START;
        HistoryOptions options;
        options.clock = [&now] { return now; };
        HistoryStore store(bench_folder("week") / "history.sqlite", options);
        for (int day = 0; day < days; ++day)
        {
            now = START + day * HISTORY_DAY;
            fill(store, now, HISTORY_DAY / 1000);
        }
        now = START + days * HISTORY_DAY;
        store.prune();
        state.counters["MiB"] = static_cast<double>(store.size_on_disk()) / (1024.0 * 1024.0);
        state.counters["days"] = days;
        state.counters["samples/s"] = benchmark::Counter(static_cast<double>(days) * 86400.0 * HOSTS,
                                                         benchmark::Counter::kIsRate);
    }
}
BENCHMARK(BM_HistoryWeekSize)->Unit(benchmark::kSecond)->Iterations(1);

} // namespace
