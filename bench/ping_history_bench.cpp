#include "ping/ping_history.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace
{

// 64 destinations and the gateway, one sample a second each for a day; HOPWATCH_BENCH_SAMPLES
// shortens the day for quick runs.
constexpr int HOSTS = 65;

std::int64_t samples_per_host()
{
    if (const char* text = std::getenv("HOPWATCH_BENCH_SAMPLES"))
        return std::max<std::int64_t>(hopwatch::WINDOW, std::atoll(text));
    return 86'400;
}

// Resident set size of this process, from /proc (Linux).
double rss_mib()
{
    std::ifstream in("/proc/self/status");
    for (std::string line; std::getline(in, line);)
    {
        if (line.rfind("VmRSS:", 0) == 0)
            return std::stod(line.substr(6)) / 1024.0;
    }
    return 0;
}

hopwatch::PingSample sample(std::int64_t sequence)
{
    hopwatch::PingSample sample;
    sample.key = "dns.google";
    sample.sequence = sequence;
    sample.ms = 12.345;
    sample.status = "Reply";
    sample.time = "2026-12-15T04:00:00+01:00";
    sample.short_time = "04:00:00";
    return sample;
}

std::vector<std::string> host_names()
{
    std::vector<std::string> hosts;
    for (int i = 0; i < HOSTS - 1; ++i)
        hosts.push_back("host-" + std::to_string(i) + ".example");
    hosts.push_back("192.0.2.1"); // the gateway pane's key
    return hosts;
}

struct FilledStore
{
    hopwatch::PingHistory history;
    std::vector<std::string> hosts = host_names();
    std::int64_t per_host = samples_per_host();
    double fill_seconds = 0;
    std::vector<double> rss_at_quarters; // after 0 %, 25 %, 50 %, 75 % and 100 % of the fill

    FilledStore()
    {
        rss_at_quarters.push_back(rss_mib());
        const auto start = std::chrono::steady_clock::now();
        for (std::int64_t second = 1; second <= per_host; ++second)
        {
            for (const auto& host : hosts)
                history.append(host, sample(second));
            if (second % (per_host / 4) == 0)
                rss_at_quarters.push_back(rss_mib());
        }
        fill_seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    }
};

// Built once, by whichever benchmark runs first.
FilledStore& filled_store()
{
    static FilledStore store;
    return store;
}

void ping_history_fill(benchmark::State& state)
{
    FilledStore& store = filled_store();
    for (auto _ : state)
        benchmark::DoNotOptimize(store.history.total());
    const double rows = static_cast<double>(HOSTS) * static_cast<double>(store.per_host);
    state.counters["rows"] = rows;
    state.counters["fill_appends_per_s"] = rows / store.fill_seconds;
    const char* names[] = {"rss_mib_0pct", "rss_mib_25pct", "rss_mib_50pct", "rss_mib_75pct", "rss_mib_100pct"};
    for (std::size_t i = 0; i < store.rss_at_quarters.size() && i < 5; ++i)
        state.counters[names[i]] = store.rss_at_quarters[i];
}
BENCHMARK(ping_history_fill)->Iterations(1)->Unit(benchmark::kMillisecond);

// Steady state: one more sample per host on a full store, each committed on its own.
void ping_history_append(benchmark::State& state)
{
    FilledStore& store = filled_store();
    std::size_t next = 0;
    std::int64_t sequence = store.per_host;
    for (auto _ : state)
    {
        store.history.append(store.hosts[next], sample(sequence));
        if (++next == store.hosts.size())
        {
            next = 0;
            ++sequence;
        }
    }
    state.SetItemsProcessed(state.iterations());
    state.counters["rss_mib"] = rss_mib();
}
BENCHMARK(ping_history_append)->Unit(benchmark::kMicrosecond);

// One chart redraw reads one window per host; this is one of those reads, anywhere in the day.
void ping_history_window(benchmark::State& state)
{
    FilledStore& store = filled_store();
    std::mt19937 random(7);
    std::uniform_int_distribution<std::size_t> pick_host(0, store.hosts.size() - 1);
    std::uniform_int_distribution<std::int64_t> pick_end(hopwatch::WINDOW, store.per_host);
    for (auto _ : state)
    {
        auto rows = store.history.window(store.hosts[pick_host(random)], pick_end(random));
        benchmark::DoNotOptimize(rows);
    }
    state.counters["rss_mib"] = rss_mib();
}
BENCHMARK(ping_history_window)->Unit(benchmark::kMicrosecond);

} // namespace
