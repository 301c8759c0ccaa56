#include "platform/paths.h"
#include "platform/process.h"

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <string>

namespace
{

// From process start to the first painted frame of the main window (offscreen), plus the exit.
void window_open(benchmark::State& state)
{
    const std::filesystem::path hopwatch =
        hopwatch::platform::executable_path().parent_path().parent_path() / "src" / "hopwatch";
    if (!std::filesystem::exists(hopwatch))
    {
        state.SkipWithError("build the hopwatch executable first");
        return;
    }
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
    setenv("HOPWATCH_EXIT_AFTER_FIRST_FRAME", "1", 1);
    for (auto _ : state)
    {
        hopwatch::platform::Process process({hopwatch.string()});
        while (!process.read_some(4096).empty())
        {}
        if (process.wait() != 0)
            state.SkipWithError("the window did not open");
    }
    unsetenv("HOPWATCH_EXIT_AFTER_FIRST_FRAME");
}
BENCHMARK(window_open)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(10);

} // namespace
