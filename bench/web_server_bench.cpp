#include "browser/web_server.h"
#include "browser/web_settings.h"

#include <benchmark/benchmark.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/write.hpp>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <thread>

namespace
{

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using hopwatch::Json;

constexpr int REQUESTS_PER_CLIENT = 25;

// A state snapshot of about 20 KB, like a trace in progress.
Json snapshot()
{
    Json state = {{"running", true}, {"operation", "trace"}};
    std::string output;
    while (output.size() < 20000)
        output += "  3     2 ms     1 ms     2 ms  192.0.2.1\n";
    state["outputs"] = {
        {"info", output.substr(0, 4000)}, {"left", output.substr(0, 12000)}, {"right", output.substr(0, 4000)}};
    return state;
}

struct Fixture
{
    std::filesystem::path root =
        std::filesystem::temp_directory_path() / ("hopwatch-web-bench-" + std::to_string(::getpid()));
    std::unique_ptr<hopwatch::WebServer> server;
    unsigned short http = 0;
    unsigned short https = 0;

    Fixture()
    {
        Json config = hopwatch::DEFAULTS;
        config["enabled"] = true;
        config["force_https"] = false;
        config["require_login"] = false;
        config["http_port"] = 0;
        config["https_port"] = 0;
        const Json state = snapshot();
        hopwatch::WebServerOptions options;
        options.allow_any_port = true;
        server = std::make_unique<hopwatch::WebServer>(
            config, [state](const std::string&, const Json&) { return state; }, root / "web", root / "tls", options);
        server->start();
        https = server->ports()[0];
        http = server->ports()[1];
    }
    ~Fixture()
    {
        server->stop();
        std::filesystem::remove_all(root);
    }
};

Fixture& fixture()
{
    static Fixture instance;
    return instance;
}

void run(benchmark::State& state, bool tls)
{
    Fixture& f = fixture();
    const unsigned short port = tls ? f.https : f.http;
    const std::string request = "GET /api/state HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n\r\n";
    asio::ssl::context context(asio::ssl::context::tls_client);
    context.set_verify_mode(asio::ssl::verify_none);
    std::vector<double> latencies;
    std::mutex lock;
    std::size_t total = 0;
    for (auto _ : state)
    {
        std::vector<std::thread> clients;
        for (int c = 0; c < state.range(0); ++c)
            clients.emplace_back([&, c] {
                std::vector<double> mine;
                for (int i = 0; i < REQUESTS_PER_CLIENT; ++i)
                {
                    const auto begin = std::chrono::steady_clock::now();
                    asio::io_context io;
                    tcp::socket socket(io);
                    std::string reply;
                    boost::system::error_code error;
                    // One client may hold four slots: spread the clients over loopback addresses.
                    socket.open(tcp::v4(), error);
                    if (!error)
                        socket.bind({asio::ip::make_address("127.0.0." + std::to_string(10 + c / 4)), 0}, error);
                    if (!error)
                        socket.connect({asio::ip::make_address("127.0.0.1"), port}, error);
                    if (!error && tls)
                    {
                        asio::ssl::stream<tcp::socket&> stream(socket, context);
                        stream.handshake(asio::ssl::stream_base::client, error);
                        if (!error)
                            asio::write(stream, asio::buffer(request), error);
                        if (!error)
                            asio::read(stream, asio::dynamic_buffer(reply), error);
                    }
                    else if (!error)
                    {
                        asio::write(socket, asio::buffer(request), error);
                        if (!error)
                            asio::read(socket, asio::dynamic_buffer(reply), error);
                    }
                    if (reply.rfind("HTTP/1.0 200", 0) != 0)
                        continue;
                    mine.push_back(
                        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - begin).count());
                }
                const std::scoped_lock guard(lock);
                latencies.insert(latencies.end(), mine.begin(), mine.end());
            });
        for (std::thread& client : clients)
            client.join();
        total += static_cast<std::size_t>(state.range(0) * REQUESTS_PER_CLIENT);
    }
    std::sort(latencies.begin(), latencies.end());
    state.counters["requests_per_s"] =
        benchmark::Counter(static_cast<double>(latencies.size()), benchmark::Counter::kIsRate);
    state.counters["p99_ms"] = latencies.empty() ? 0.0 : latencies[latencies.size() * 99 / 100];
    state.counters["failed"] = static_cast<double>(total - latencies.size());
}

void BM_StateOverHttp(benchmark::State& state)
{
    run(state, false);
}
void BM_StateOverHttps(benchmark::State& state)
{
    run(state, true);
}
// 16 clients fill every slot of the listener; a slot is free again once its response is
// written, so a client that reconnects at once is served.
BENCHMARK(BM_StateOverHttp)->Arg(8)->Arg(16)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(4);
BENCHMARK(BM_StateOverHttps)->Arg(8)->Arg(16)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(4);

} // namespace
