// How long a verified download takes to give up after its cancel flag is set while the server stalls
// mid-body (the target is within 100 ms), beside the anchor: one whole small download from the same
// local HTTPS site.
#include "../tests/support/https_stand_in.h"
#include "common/user_error.h"
#include "download/verified_download.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

namespace
{

namespace fs = std::filesystem;
using hopwatch::DownloadRequest;
using hopwatch::Event;
using hopwatch::testing::HttpsStandIn;
using hopwatch::testing::Reply;

const std::string HOST = "files.download.test";
const std::string BODY = "MZ" + std::string(4096, 'b');

DownloadRequest request(const HttpsStandIn& server)
{
    DownloadRequest out;
    out.url = "https://" + HOST + "/file";
    out.max_bytes = 1 << 20;
    out.route.connect_to = HOST + ":443:127.0.0.1:" + std::to_string(server.port());
    out.route.ca_file = server.certificate();
    out.messages = {"not https", "redirect", "too large", "incomplete", "cancelled", "bad start", "checksum"};
    return out;
}

fs::path folder()
{
    const fs::path path = fs::temp_directory_path() / "hopwatch-download-bench";
    fs::create_directories(path);
    return path;
}

void BM_CancelStalledDownload(benchmark::State& state)
{
    HttpsStandIn server(HOST, [](const std::string&) {
        Reply reply;
        reply.headers = {"Content-Length: 100000"};
        reply.body = BODY;
        reply.content_length = false;
        reply.hang = true;
        return reply;
    });
    for (auto _ : state)
    {
        Event cancel;
        Event started;
        DownloadRequest stalled = request(server);
        stalled.progress = [&started](std::uint64_t, std::uint64_t) { started.set(); };
        std::chrono::steady_clock::time_point set_at;
        std::thread canceller([&] {
            started.wait();
            set_at = std::chrono::steady_clock::now();
            cancel.set();
        });
        try
        {
            hopwatch::download_verified(stalled, cancel, folder(), "Bench-", "final.exe",
                                        hopwatch::FileStart::windows_executable, std::string(64, 'a'));
        }
        catch (const hopwatch::UserError&)
        {}
        const auto ended = std::chrono::steady_clock::now();
        canceller.join();
        state.SetIterationTime(std::chrono::duration<double>(ended - set_at).count());
    }
}
BENCHMARK(BM_CancelStalledDownload)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(20);

void BM_WholeSmallDownload(benchmark::State& state)
{
    HttpsStandIn server(HOST, [](const std::string&) {
        Reply reply;
        reply.body = BODY;
        return reply;
    });
    const std::string digest = [] {
        const fs::path path = folder() / "digest-input";
        std::ofstream(path, std::ios::binary) << BODY;
        return hopwatch::file_sha256(path);
    }();
    for (auto _ : state)
        hopwatch::download_verified(request(server), Event(), folder(), "Bench-", "final.exe",
                                    hopwatch::FileStart::windows_executable, digest);
}
BENCHMARK(BM_WholeSmallDownload)->Unit(benchmark::kMillisecond)->Iterations(20);

} // namespace
