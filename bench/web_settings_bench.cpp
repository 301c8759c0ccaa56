#include "browser/web_settings.h"

#include <benchmark/benchmark.h>

#include <unistd.h>

#include <filesystem>

namespace
{

void BM_PasswordMatches(benchmark::State& state)
{
    const std::string stored = hopwatch::password_hash("correct horse battery");
    for (auto _ : state)
        benchmark::DoNotOptimize(hopwatch::password_matches("correct horse battery", stored));
}
BENCHMARK(BM_PasswordMatches)->Unit(benchmark::kMillisecond)->Iterations(10);

// One self-signed pair issued from scratch (RSA-2048 key generation dominates).
void BM_CertificateIssue(benchmark::State& state)
{
    const auto folder = std::filesystem::temp_directory_path() / ("hopwatch-bench-tls-" + std::to_string(::getpid()));
    for (auto _ : state)
    {
        state.PauseTiming();
        std::filesystem::remove_all(folder);
        state.ResumeTiming();
        benchmark::DoNotOptimize(hopwatch::certificate_files(hopwatch::DEFAULTS, folder));
    }
    std::filesystem::remove_all(folder);
}
BENCHMARK(BM_CertificateIssue)->Unit(benchmark::kMillisecond)->Iterations(10);

} // namespace
