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

} // namespace
