#include "platform/paths.h"
#include "platform/process.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <random>
#include <string>
#include <sys/resource.h>
#include <utility>
#include <vector>

namespace
{

std::filesystem::path build_folder()
{
    return hopwatch::platform::executable_path().parent_path().parent_path();
}

// CPU time of the ended child processes, user and system, in milliseconds.
double children_cpu_ms()
{
    rusage usage{};
    getrusage(RUSAGE_CHILDREN, &usage);
    const auto ms = [](const timeval& t) { return static_cast<double>(t.tv_sec) * 1e3 + t.tv_usec / 1e3; };
    return ms(usage.ru_utime) + ms(usage.ru_stime);
}

struct Run
{
    double frame_ms = -1; // to the first frame; negative when the program failed
    double cpu_ms = 0;    // the whole run, exit included: CPU time is only known at the end
};

// Runs the program to its end. Each program writes a line when its first frame is painted, so the exit is
// not timed; the CPU time says more than the wall time on a busy machine.
Run run(const std::filesystem::path& program)
{
    const double cpu_before = children_cpu_ms();
    const auto start = std::chrono::steady_clock::now();
    hopwatch::platform::Process process({program.string()});
    std::optional<std::chrono::steady_clock::time_point> frame;
    std::string output; // standard error shares the pipe: Qt's warnings come first
    for (std::string piece; !(piece = process.read_some(4096)).empty();)
    {
        output += piece;
        if (!frame && output.find("first frame\n") != std::string::npos)
            frame = std::chrono::steady_clock::now();
    }
    const int code = process.wait();
    if (code != 0 || !frame)
        return {};
    const std::chrono::duration<double, std::milli> elapsed = *frame - start;
    return {elapsed.count(), children_cpu_ms() - cpu_before};
}

double run_ms(const std::filesystem::path& program)
{
    return run(program).frame_ms;
}

double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    const std::size_t mid = values.size() / 2;
    return values.size() % 2 == 1 ? values[mid] : (values[mid - 1] + values[mid]) / 2;
}

// Its own home, data and runtime folders: no settings of this machine, and no other running
// window that would make this one hand over and quit at once.
struct Sandbox
{
    std::filesystem::path root;
    std::vector<std::pair<std::string, std::optional<std::string>>> saved;

    void set(const char* name, const std::string& value)
    {
        const char* old = std::getenv(name);
        saved.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
        setenv(name, value.c_str(), 1);
    }

    Sandbox()
    {
        std::random_device device;
        root = std::filesystem::temp_directory_path() / ("hopwatch-window-bench-" + std::to_string(device()));
        std::filesystem::create_directories(root / "runtime");
        std::filesystem::permissions(root / "runtime", std::filesystem::perms::owner_all);
        set("HOME", root.string());
        set("XDG_DATA_HOME", (root / "data").string());
        set("XDG_CONFIG_HOME", (root / "config").string());
        set("XDG_RUNTIME_DIR", (root / "runtime").string());
        set("QT_QPA_PLATFORM", "offscreen");
        set("HOPWATCH_EXIT_AFTER_FIRST_FRAME", "1");
    }
    ~Sandbox()
    {
        for (const auto& [name, value] : saved)
            if (value)
                setenv(name.c_str(), value->c_str(), 1);
            else
                unsetenv(name.c_str());
        std::error_code ignored;
        std::filesystem::remove_all(root, ignored);
    }
};

// From process start to the first painted frame of the main window (offscreen).
void window_open(benchmark::State& state)
{
    const std::filesystem::path hopwatch = build_folder() / "src" / "hopwatch";
    if (!std::filesystem::exists(hopwatch))
    {
        state.SkipWithError("build the hopwatch executable first");
        return;
    }
    const Sandbox sandbox;
    for (auto _ : state)
        if (run_ms(hopwatch) < 0)
            state.SkipWithError("the window did not open");
}
BENCHMARK(window_open)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(10);

// The same beside a minimal Qt Widgets window, alternating one run of each so both meet the same
// load; the counters hold the medians and their ratio (the goal is at most 1.5).
void window_open_vs_minimal(benchmark::State& state)
{
    const std::filesystem::path hopwatch = build_folder() / "src" / "hopwatch";
    const std::filesystem::path minimal = build_folder() / "bench" / "minimal_window";
    if (!std::filesystem::exists(hopwatch) || !std::filesystem::exists(minimal))
    {
        state.SkipWithError("build the hopwatch and minimal_window executables first");
        return;
    }
    const Sandbox sandbox;
    run_ms(hopwatch); // the first start writes the data folder and warms the page cache
    run_ms(minimal);
    std::vector<double> window_ms;
    std::vector<double> minimal_ms;
    std::vector<double> window_cpu;
    std::vector<double> minimal_cpu;
    for (auto _ : state)
    {
        const Run window = run(hopwatch);
        const Run least = run(minimal);
        if (window.frame_ms < 0 || least.frame_ms < 0)
        {
            state.SkipWithError("a window did not open");
            return;
        }
        window_ms.push_back(window.frame_ms);
        minimal_ms.push_back(least.frame_ms);
        window_cpu.push_back(window.cpu_ms);
        minimal_cpu.push_back(least.cpu_ms);
    }
    state.counters["hopwatch_ms"] = median(window_ms);
    state.counters["minimal_ms"] = median(minimal_ms);
    state.counters["ratio"] = median(window_ms) / median(minimal_ms);
    state.counters["cpu_ratio"] = median(window_cpu) / median(minimal_cpu);
}
BENCHMARK(window_open_vs_minimal)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(21);

} // namespace
