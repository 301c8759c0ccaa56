#include "ping/ping_runner.h"

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace
{

using namespace std::chrono_literals;
using hopwatch::Json;

// 64 destinations and the gateway at a 1 ms interval until a million samples are in;
// HOPWATCH_BENCH_PING_SAMPLES changes the total for quick runs.
constexpr int DESTINATIONS = 64;

long long total_samples()
{
    if (const char* text = std::getenv("HOPWATCH_BENCH_PING_SAMPLES"))
        return std::max(1000LL, std::atoll(text));
    return 1'000'000;
}

// Resident set size of this process, from /proc (Linux).
double rss_mib()
{
    std::ifstream in("/proc/self/status");
    for (std::string line; std::getline(in, line);)
        if (line.rfind("VmRSS:", 0) == 0)
            return std::stod(line.substr(6)) / 1024.0;
    return 0;
}

double seconds_since(std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

class InstantProbe : public hopwatch::PingProbe
{
public:
    explicit InstantProbe(std::string address) : address_(std::move(address)) {}
    hopwatch::ProbeResult probe() override { return {12.5, "Reply"}; }
    Json details() const override { return Json{{"bytes", 32}, {"address", address_}, {"ttl", 57}}; }
    void close() override {}

private:
    std::string address_;
};

class QuietCollector : public hopwatch::PingCollector
{
public:
    void set_emit(hopwatch::TextSink) override {}
    void local_network() override {}
    void collect_public_ip(bool) override {}
    std::string command(const std::vector<std::string>&, int) override { return {}; }
    std::optional<std::string> gateway() const override { return "192.0.2.254"; }
    std::optional<std::string> source_ip() const override { return "198.51.100.7"; }
};

void BM_PingRunnerLongRun(benchmark::State& state)
{
    const long long wanted = total_samples();
    for (auto _ : state)
    {
        auto stop = std::make_shared<hopwatch::Event>();
        std::atomic<long long> samples{0};
        std::atomic<double> rss_warm{0};
        hopwatch::PingRunner runner(
            stop,
            [&](const hopwatch::PingEvent& event) {
                if (!std::holds_alternative<hopwatch::PingSample>(event))
                    return;
                const long long count = ++samples;
                if (count == wanted / 10)
                    rss_warm = rss_mib();
                if (count == wanted)
                    stop->set();
            },
            [](const std::string& address) { return std::make_unique<InstantProbe>(address); },
            [](const std::string& host) { return host; });

        std::vector<std::string> hosts;
        for (int i = 0; i < DESTINATIONS; ++i)
            hosts.push_back("192.0.2." + std::to_string(i + 1));
        hopwatch::PingRunOptions options;
        options.public_info = false;
        options.include_nslookup = false;
        options.interval = 1ms;
        options.collector_factory = [](hopwatch::TextSink, std::shared_ptr<hopwatch::Event>) {
            return std::make_unique<QuietCollector>();
        };

        const double rss_start = rss_mib();
        const auto started = std::chrono::steady_clock::now();
        runner.run(hosts, options);
        const double run_seconds = seconds_since(started);
        const double rss_end = rss_mib();

        auto timer = std::chrono::steady_clock::now();
        const std::string report = runner.snapshot();
        const double snapshot_seconds = seconds_since(timer);
        benchmark::DoNotOptimize(report.data());
        timer = std::chrono::steady_clock::now();
        benchmark::DoNotOptimize(runner.snapshot().size());
        const double second_snapshot_seconds = seconds_since(timer);

        const auto folder = std::filesystem::temp_directory_path() / "hopwatch_ping_runner_bench";
        std::filesystem::remove_all(folder);
        timer = std::chrono::steady_clock::now();
        const auto saved = runner.save(folder, "bench.txt");
        const double save_seconds = seconds_since(timer);

        const std::string copy = (folder / "copy.txt").string();
        timer = std::chrono::steady_clock::now();
        if (std::system(("cat '" + saved.string() + "' > '" + copy + "'").c_str()) != 0)
            throw std::runtime_error("cat failed");
        const double cat_seconds = seconds_since(timer);
        std::filesystem::remove_all(folder);
        runner.close();

        state.counters["samples"] = static_cast<double>(samples.load());
        state.counters["run_s"] = run_seconds;
        state.counters["rss_start_MiB"] = rss_start;
        state.counters["rss_10pct_MiB"] = rss_warm.load();
        state.counters["rss_end_MiB"] = rss_end;
        state.counters["report_MiB"] = static_cast<double>(report.size()) / (1024.0 * 1024.0);
        state.counters["snapshot_s"] = snapshot_seconds;
        state.counters["snapshot2_s"] = second_snapshot_seconds;
        state.counters["save_s"] = save_seconds;
        state.counters["cat_s"] = cat_seconds;
    }
}
BENCHMARK(BM_PingRunnerLongRun)->Iterations(1)->Unit(benchmark::kSecond);

} // namespace
