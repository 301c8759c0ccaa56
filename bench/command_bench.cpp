#include "platform/process.h"
#include "trace/command.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <string>

namespace
{

// One whole command: start, reader thread, read loop, wait, note check.
void command_true(benchmark::State& state)
{
    hopwatch::Event stop;
    std::atomic<int> failures{0};
    for (auto _ : state)
        benchmark::DoNotOptimize(hopwatch::run_command({"/bin/true"}, 20, false, nullptr, stop, failures));
    if (failures.load() != 0)
        state.SkipWithError("/bin/true failed");
}
BENCHMARK(command_true)->UseRealTime()->Unit(benchmark::kMillisecond);

// The bare process start and wait, for comparison with command_true.
void process_true(benchmark::State& state)
{
    for (auto _ : state)
    {
        hopwatch::platform::Process process({"/bin/true"});
        while (!process.read_some(4096).empty())
        {}
        benchmark::DoNotOptimize(process.wait());
    }
}
BENCHMARK(process_true)->UseRealTime()->Unit(benchmark::kMillisecond);

// From the moment a fake command writes a line to the moment the line reaches the sink.
void write_to_sink(benchmark::State& state)
{
    const std::string script = std::string(HOPWATCH_FIXTURES) + "/trace/timestamp.sh";
    hopwatch::Event stop;
    std::atomic<int> failures{0};
    for (auto _ : state)
    {
        std::chrono::nanoseconds latency{0};
        std::string line;
        const hopwatch::TextSink sink = [&](const std::string& text) {
            const auto now = std::chrono::system_clock::now().time_since_epoch();
            line += text;
            if (latency.count() == 0 && line.find('\n') != std::string::npos)
                latency = std::chrono::duration_cast<std::chrono::nanoseconds>(now) -
                          std::chrono::nanoseconds(std::stoll(line));
        };
        hopwatch::run_command({script}, 20, true, sink, stop, failures);
        state.SetIterationTime(std::chrono::duration<double>(latency).count());
    }
    if (failures.load() != 0)
        state.SkipWithError("the timestamp fixture failed");
}
BENCHMARK(write_to_sink)->UseManualTime()->Unit(benchmark::kMillisecond);

} // namespace
