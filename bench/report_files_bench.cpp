#include "trace/report_files.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <malloc.h>
#include <random>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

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

// A report that only names hosts, as many as fit: the most hosts an import can meet.
std::string many_hosts_report()
{
    std::string report = "Hopwatch trace report\n\n";
    for (int i = 0; report.size() < hopwatch::MAX_REPORT_BYTES - 64; ++i)
        report += "> nslookup h" + std::to_string(i) + ".example\n";
    return report;
}

std::filesystem::path write_file(const std::string& name, const std::string& content)
{
    const auto path = std::filesystem::temp_directory_path() / ("hopwatch-bench-" + std::to_string(getpid()) + name);
    std::ofstream(path, std::ios::binary) << content;
    return path;
}

// `wc -l` on the same file, the anchor for the import: one fork and exec per iteration, as a
// user would run it.
void wc_lines(benchmark::State& state, const std::filesystem::path& path)
{
    for (auto _ : state)
    {
        const pid_t child = fork();
        if (child == 0)
        {
            std::freopen("/dev/null", "w", stdout);
            execlp("wc", "wc", "-l", path.c_str(), static_cast<char*>(nullptr));
            _exit(127);
        }
        int status = 0;
        waitpid(child, &status, 0);
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
            state.SkipWithError("wc -l failed");
    }
}

// A line of /proc/self/status in MiB ("VmRSS", "VmHWM").
double status_mib(const std::string& key)
{
    std::ifstream in("/proc/self/status");
    for (std::string line; std::getline(in, line);)
        if (line.rfind(key + ":", 0) == 0)
            return std::stod(line.substr(key.size() + 1)) / 1024.0;
    return 0;
}

// What one import adds to the resident memory at its peak, for the bound of three times the file:
// the peak mark is reset to the current size first.
double import_peak_mib(const std::filesystem::path& path)
{
    malloc_trim(0); // what earlier runs left in the heap would hide this one's growth
    std::ofstream("/proc/self/clear_refs") << "5";
    const double before = status_mib("VmRSS");
    benchmark::DoNotOptimize(hopwatch::read_report_settings(path));
    return status_mib("VmHWM") - before;
}

void import_file(benchmark::State& state, const std::filesystem::path& path)
{
    for (auto _ : state)
        benchmark::DoNotOptimize(hopwatch::read_report_settings(path));
    state.counters["file_mib"] = static_cast<double>(std::filesystem::file_size(path)) / (1024.0 * 1024.0);
    state.counters["import_peak_mib"] = import_peak_mib(path);
}

struct ImportFiles
{
    std::filesystem::path realistic = write_file("-realistic.txt", large_report());
    std::filesystem::path many_hosts = write_file("-hosts.txt", many_hosts_report());
    ~ImportFiles()
    {
        std::filesystem::remove(realistic);
        std::filesystem::remove(many_hosts);
    }
};

ImportFiles& import_files()
{
    static ImportFiles files;
    return files;
}

void BM_import_file_realistic(benchmark::State& state)
{
    import_file(state, import_files().realistic);
}
void BM_wc_file_realistic(benchmark::State& state)
{
    wc_lines(state, import_files().realistic);
}
void BM_import_file_many_hosts(benchmark::State& state)
{
    import_file(state, import_files().many_hosts);
}
void BM_wc_file_many_hosts(benchmark::State& state)
{
    wc_lines(state, import_files().many_hosts);
}
BENCHMARK(BM_wc_file_realistic)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_import_file_realistic)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_wc_file_many_hosts)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_import_file_many_hosts)->Unit(benchmark::kMillisecond);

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
