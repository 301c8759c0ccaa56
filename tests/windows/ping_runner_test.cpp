#include "ping/ping_runner.h"

#include "../ping_runner/fakes.h"
#include "support.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <thread>

namespace hopwatch::testing
{
namespace
{

using namespace std::chrono_literals;

// A whole run on scripted probes and a fake collector: the report's temporary files and its save
// into a folder with non-ASCII characters, on Windows' C runtime.
TEST(PingRunnerTest, AScriptedRunSavesItsReportWithLineFeeds)
{
    auto stop = std::make_shared<Event>();
    FakeNet net(stop);
    net.addresses = {{"a.test", "192.0.2.1"}};
    net.scripts["192.0.2.1"] = {reply(5, Json{{"bytes", 32}, {"address", "192.0.2.1"}, {"ttl", 57}}),
                                failure("Request timed out"), reply(6)};
    PingRunner runner(stop, nullptr, net.probe_factory(), net.resolver());
    PingRunOptions options;
    options.public_info = false;
    options.include_nslookup = false;
    options.ping_gateway = false;
    options.interval = 1ms;
    options.startup_delay = 0ms;
    options.collector_factory = net.collector_factory();
    std::thread thread([&] { runner.run({"a.test"}, options); });
    const bool parked = net.wait_for(1, "probe 192.0.2.1");
    stop->set();
    thread.join();
    ASSERT_TRUE(parked);

    const std::string report = runner.snapshot();
    EXPECT_EQ(report.rfind("Hopwatch continuous ping\n", 0), 0u);
    EXPECT_NE(report.find("Reply from 192.0.2.1: bytes=32 time=5ms TTL=57\n"), std::string::npos) << report;
    EXPECT_NE(report.find("Request timed out.\n"), std::string::npos) << report;
    EXPECT_NE(report.find("Packets: Sent = 3, Received = 2, Lost = 1 (33% loss),"), std::string::npos) << report;

    TempFolder folder(L"ping");
    const auto saved = runner.save(folder.path(), "Hopwatch \u00fc.txt");
    std::ifstream in(saved, std::ios::binary);
    const std::string bytes(std::istreambuf_iterator<char>(in), {});
    EXPECT_EQ(bytes, report);
    EXPECT_EQ(bytes.find('\r'), std::string::npos);
    runner.close();
}

} // namespace
} // namespace hopwatch::testing
