#include "trace/destinations.h"

#include <benchmark/benchmark.h>

#include <string>

namespace
{

// A pasted or imported list of distinct names, one a line.
std::string distinct_names(int count)
{
    std::string text;
    for (int i = 0; i < count; ++i)
        text += "host-" + std::to_string(i) + ".example.net\n";
    return text;
}

void parse_distinct_targets(benchmark::State& state)
{
    const std::string text = distinct_names(static_cast<int>(state.range(0)));
    for (auto _ : state)
        benchmark::DoNotOptimize(hopwatch::parse_targets(text, 443));
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(parse_distinct_targets)->Arg(1000)->Arg(100000)->Unit(benchmark::kMillisecond);

// What a trace start does with the list: parse it, then group the ports of each host.
void parse_and_group_distinct_targets(benchmark::State& state)
{
    const std::string text = distinct_names(static_cast<int>(state.range(0)));
    for (auto _ : state)
    {
        const auto destinations = hopwatch::parse_targets(text, 443);
        benchmark::DoNotOptimize(hopwatch::group_by_host(destinations));
        benchmark::DoNotOptimize(hopwatch::unique_hosts(destinations));
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(parse_and_group_distinct_targets)->Arg(100000)->Unit(benchmark::kMillisecond);

void group_distinct_destinations(benchmark::State& state)
{
    std::vector<hopwatch::Destination> destinations;
    for (int i = 0; i < state.range(0); ++i)
        destinations.push_back({"host-" + std::to_string(i) + ".example.net", 443});
    for (auto _ : state)
        benchmark::DoNotOptimize(hopwatch::group_by_host(destinations));
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(group_distinct_destinations)->Arg(100000)->Unit(benchmark::kMillisecond);

} // namespace
