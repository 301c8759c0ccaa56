#include "trace/report_files.h"

#include <benchmark/benchmark.h>

#include <filesystem>
#include <random>
#include <string>

namespace
{

// A trace report just under the import limit: many destinations, each with DNS, ICMP and two TCP blocks.
std::string large_report()
{
    const std::string rule(55, '-');
    std::string report = "Local Network\n-------------\nLocal IP : 192.168.1.20\nGateway IP : 192.168.1.1\n"
                         "DNS 1 : 192.168.1.1\n\nPublic IP : 203.0.113.5\n\n";
    std::string block;
    for (int i = 0; report.size() + block.size() < hopwatch::MAX_REPORT_BYTES - 4096; ++i)
    {
        report += block;
        const std::string host = "host" + std::to_string(i) + ".example";
        block = "\n" + rule + "\n------------" + host + " \xE2\x80\x94 DNS Lookup------------\n" + rule + "\n\n" +
                "> nslookup " + host + "\nServer:  resolver.example\nAddress:  192.168.1.1\n\nName:    " + host +
                "\nAddress:  192.0.2.1\n\n\n" + rule + "\n--------------------" + host + "--------------------\n" +
                rule + "\n\n> tracert -w 1000 -d " + host + "\n\nTracing route to " + host + "\n\n";
        for (int hop = 1; hop <= 12; ++hop)
            block +=
                "  " + std::to_string(hop) + "    12 ms    11 ms    12 ms  198.51.100." + std::to_string(hop) + "\n";
        block += "\nTrace complete.\n\n";
        for (const char* port : {"443", "80"})
        {
            block += "\n" + rule + "\n\n>tracetcp.exe " + host + ":" + port + " -t 1000 -n\n\n";
            for (int hop = 1; hop <= 12; ++hop)
                block += std::to_string(hop) + "\t1 ms\t1 ms\t1 ms\t198.51.100." + std::to_string(hop) + "\n";
            block += "Trace Complete.\n\n";
        }
    }
    return report;
}

void BM_import_report_settings(benchmark::State& state)
{
    const std::string report = large_report();
    for (auto _ : state)
        benchmark::DoNotOptimize(hopwatch::import_report_settings(report));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(report.size()));
    state.counters["report_bytes"] = static_cast<double>(report.size());
}
BENCHMARK(BM_import_report_settings)->Unit(benchmark::kMillisecond);

void BM_write_report(benchmark::State& state)
{
    const std::string report = large_report();
    std::random_device device;
    const auto folder = std::filesystem::temp_directory_path() / ("hopwatch-bench-" + std::to_string(device()));
    for (auto _ : state)
    {
        const auto path = hopwatch::write_report(folder, "203.0.113.5 host0.example.txt", report);
        state.PauseTiming();
        std::filesystem::remove(path);
        state.ResumeTiming();
    }
    std::filesystem::remove_all(folder);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(report.size()));
}
BENCHMARK(BM_write_report)->Unit(benchmark::kMillisecond);

} // namespace
