#include "operations/operation_controller.h"

#include "../ping/namespaces.h"
#include "../platform/env_guard.h"
#include "common/event.h"
#include "common/path_text.h"
#include "platform/icmp.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <set>
#include <thread>

namespace hopwatch
{
namespace
{

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class SilentCollector : public PingCollector
{
public:
    void set_emit(TextSink) override {}
    void local_network() override {}
    void collect_public_ip(bool) override {}
    std::string command(const std::vector<std::string>&, int) override { return {}; }
    std::optional<std::string> gateway() const override { return "192.0.2.254"; }
    std::optional<std::string> source_ip() const override { return std::nullopt; }
};

struct FakeNetwork;

// Answers at once and counts its probes.
class InstantProbe : public PingProbe
{
public:
    InstantProbe(FakeNetwork& net, std::string address) : net_(net), address_(std::move(address)) {}
    ProbeResult probe() override;
    void close() override {}

private:
    FakeNetwork& net_;
    std::string address_;
};

// Probes made, by address; the resolver maps "slow.example" to 192.0.2.99 and blocks on it until released.
struct FakeNetwork
{
    std::mutex mutex;
    std::multiset<std::string> probes_sent;
    Event resolver_entered;
    Event release;
    Event resolver_returned;

    OperationSeams seams(const DiagnosticCommands& commands = linux_diagnostic_commands())
    {
        OperationSeams seams;
        seams.commands = commands;
        seams.tcp_traceroute_missing = [] { return std::string(); };
        seams.probe_factory = [this](const std::string& address) -> std::unique_ptr<PingProbe> {
            return std::make_unique<InstantProbe>(*this, address);
        };
        seams.resolver = [this](const std::string& host) -> std::string {
            if (host != "slow.example")
                return host;
            resolver_entered.set();
            release.wait();
            resolver_returned.set();
            return "192.0.2.99";
        };
        seams.ping_collector = [](TextSink, std::shared_ptr<Event>) { return std::make_unique<SilentCollector>(); };
        seams.ping_interval = 20ms;
        return seams;
    }

    std::size_t probes_of(const std::string& address)
    {
        std::lock_guard lock(mutex);
        return probes_sent.count(address);
    }
};

ProbeResult InstantProbe::probe()
{
    std::lock_guard lock(net_.mutex);
    net_.probes_sent.insert(address_);
    return {0.5, "Success"};
}

RunEnded run_until_end(OperationController& controller)
{
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (std::chrono::steady_clock::now() < deadline)
        for (OperationEvent& event : controller.take_events(500, 50ms))
            if (auto* ended = std::get_if<RunEnded>(&event))
                return *ended;
    ADD_FAILURE() << "the run did not end";
    return {};
}

class OperationControllerTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        std::random_device random;
        root_ = fs::temp_directory_path() / ("hopwatch-operations-" + std::to_string(random()));
        fs::create_directories(root_ / "bin");
        env_.set("LOCALAPPDATA", (root_ / "data").string());
    }
    void TearDown() override { fs::remove_all(root_); }

    PingRequest ping(const std::string& destinations)
    {
        PingRequest request;
        request.destinations = destinations;
        request.flags[OptionFlag::public_info] = false;
        request.flags[OptionFlag::include_nslookup] = false;
        request.flags[OptionFlag::include_local_info] = false;
        request.output_folder = root_ / "reports";
        return request;
    }

    // A search path holding only the named programs, as small scripts that succeed.
    std::string path_with(const std::vector<std::string>& programs)
    {
        const fs::path folder = root_ / "bin" / std::to_string(paths_++);
        fs::create_directories(folder);
        for (const std::string& program : programs)
        {
            std::ofstream(folder / program) << "#!/bin/sh\nexit 0\n";
            fs::permissions(folder / program, fs::perms::owner_all);
        }
        return folder.string();
    }

    EnvGuard env_;
    fs::path root_;
    int paths_ = 0;
    FakeNetwork net_;
};

TEST_F(OperationControllerTest, AStuckWorkerOfAnEarlierRunNeverProbesAgain)
{
    OperationController controller(net_.seams());
    ASSERT_FALSE(controller.start_ping(ping("slow.example")));
    ASSERT_TRUE(net_.resolver_entered.wait_for(10s));
    controller.stop();
    const RunEnded first = run_until_end(controller);
    EXPECT_TRUE(first.saved) << first.save_error;

    // The next run starts while the first run's worker still waits for its name.
    ASSERT_FALSE(controller.start_ping(ping("192.0.2.1")));
    net_.release.set();
    ASSERT_TRUE(net_.resolver_returned.wait_for(10s));
    // The second run goes on long enough for a revived worker to show itself.
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (net_.probes_of("192.0.2.1") < 5 && std::chrono::steady_clock::now() < deadline)
        controller.take_events(500, 20ms);
    controller.stop();
    run_until_end(controller);
    EXPECT_GE(net_.probes_of("192.0.2.1"), 1u);
    EXPECT_EQ(net_.probes_of("192.0.2.99"), 0u);
}

TEST_F(OperationControllerTest, RefusesBadStartsWithTheSameMessagesForTraceAndPing)
{
    std::ofstream(root_ / "plain-file") << "x";
    const std::string full_path = std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin";
    std::string sixty_five;
    for (int n = 1; n <= 65; ++n)
        sixty_five += "host" + std::to_string(n) + ".example\n";
    struct Case
    {
        const char* name;
        std::string destinations;
        std::string ports;
        bool unwritable = false;
        std::vector<std::string> programs{"traceroute", "nslookup", "curl"};
        std::string trace_message; // empty: the trace starts
        std::string ping_message;  // empty: the ping starts
    };
    const std::vector<Case> cases = {
        {"bad host",
         "a b",
         "443",
         false,
         {"traceroute", "nslookup"},
         "Invalid target 'a b': Invalid hostname.",
         "Invalid target 'a b': Invalid hostname."},
        {"bad port list",
         "example.test",
         "0",
         false,
         {"traceroute", "nslookup"},
         "TCP ports must be numbers from 1 to 65535, separated by commas.",
         ""},
        {"65 hosts for a ping",
         sixty_five,
         "443",
         true,
         {"traceroute", "nslookup"},
         "*folder",
         "Enter up to 64 different ping destinations per run."},
        {"unwritable folder", "example.test", "443", true, {"traceroute", "nslookup"}, "*folder", "*folder"},
        {"blank list and unwritable folder", " \n", "443", true, {"traceroute", "nslookup"}, "*folder", "*folder"},
        {"missing traceroute", "example.test", "443", false, {"nslookup"}, "*traceroute", ""},
        {"missing nslookup", "example.test", "443", false, {"traceroute"}, "*nslookup", ""},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        env_.set("PATH", path_with(c.programs));
        const fs::path folder = c.unwritable ? root_ / "plain-file" / "reports" : root_ / "reports";
        const auto check = [&](const std::optional<StartRefused>& refused, const std::string& expected) {
            if (expected.empty())
            {
                EXPECT_FALSE(refused) << refused->message;
                return;
            }
            ASSERT_TRUE(refused);
            EXPECT_EQ(refused->reason, Refusal::invalid);
            if (expected == "*folder")
                EXPECT_NE(refused->message.find((root_ / "plain-file").string()), std::string::npos)
                    << refused->message;
            else if (expected[0] == '*')
                EXPECT_NE(refused->message.find(expected.substr(1)), std::string::npos) << refused->message;
            else
                EXPECT_EQ(refused->message, expected);
        };

        OperationController tracer(net_.seams());
        TraceRequest trace;
        trace.destinations = c.destinations;
        trace.ports = c.ports;
        trace.output_folder = folder;
        const std::optional<StartRefused> trace_refused = tracer.start_trace(trace);
        check(trace_refused, c.trace_message);
        if (!trace_refused)
        {
            tracer.stop();
            run_until_end(tracer);
        }

        OperationController pinger(net_.seams());
        PingRequest request = ping(c.destinations);
        request.output_folder = folder;
        const std::optional<StartRefused> ping_refused = pinger.start_ping(request);
        check(ping_refused, c.ping_message);
        if (!ping_refused)
        {
            pinger.stop();
            run_until_end(pinger);
        }
        env_.set("PATH", full_path);
    }
}

TEST_F(OperationControllerTest, EveryHopTakesAtMostSixteenDestinations)
{
    std::string hosts;
    for (int n = 1; n <= 17; ++n)
        hosts += "host" + std::to_string(n) + ".example\n";
    OperationController controller(net_.seams());
    PingRequest request = ping(hosts);
    request.flags[OptionFlag::every_hop] = true;
    const std::optional<StartRefused> refused = controller.start_ping(request);
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->reason, Refusal::invalid);
    EXPECT_EQ(refused->message, TOO_MANY_HOP_DESTINATIONS);

    // The same seventeen without the per-hop probes are a plain ping.
    request.flags[OptionFlag::every_hop] = false;
    ASSERT_FALSE(controller.start_ping(request));
    controller.stop();
    run_until_end(controller);
}

TEST_F(OperationControllerTest, OneRunAtATimeAndTheEventLimitHolds)
{
    OperationController controller(net_.seams());
    ASSERT_FALSE(controller.start_ping(ping("192.0.2.1, 192.0.2.2")));
    EXPECT_TRUE(controller.running());
    EXPECT_EQ(operation_name(controller.operation()), "ping");
    const std::optional<StartRefused> second = controller.start_ping(ping("192.0.2.3"));
    ASSERT_TRUE(second);
    EXPECT_EQ(second->reason, Refusal::busy);
    TraceRequest trace;
    trace.output_folder = root_ / "reports";
    ASSERT_TRUE(controller.start_trace(trace));

    while (net_.probes_of("192.0.2.2") < 10)
        std::this_thread::yield();
    EXPECT_LE(controller.take_events(3).size(), 3u);
    controller.stop();
    const RunEnded ended = run_until_end(controller);
    EXPECT_TRUE(ended.stopped);
    EXPECT_EQ(ended.failures, 0);
    ASSERT_TRUE(ended.saved);
    EXPECT_EQ(ended.saved->parent_path(), root_ / "reports");
    EXPECT_EQ(controller.last_report(), *ended.saved);
    EXPECT_FALSE(controller.running());
    EXPECT_FALSE(controller.unsaved_report());
}

TEST_F(OperationControllerTest, ASinkGetsEveryEventOnceInOrderAndTheEndStaysWithTakeEvents)
{
    OperationController controller(net_.seams());
    PingRequest request = ping("192.0.2.1");
    request.include_gateway = false;
    request.probe_count = 6;
    ASSERT_FALSE(controller.start_ping(request));
    // Some samples are queued before the sink comes: they must reach it first.
    while (net_.probes_of("192.0.2.1") < 2)
        std::this_thread::yield();

    std::mutex lock;
    std::vector<long long> sequences;
    std::atomic<int> handling{0};
    std::atomic<bool> overlapped{false};
    controller.deliver_events_to([&](const OperationEvent& event) {
        if (handling.fetch_add(1) != 0)
            overlapped = true;
        bool enough = false;
        if (const auto* sample = std::get_if<PingSample>(&event))
        {
            std::lock_guard guard(lock);
            sequences.push_back(sample->sequence);
            enough = sequences.size() == 3;
        }
        handling.fetch_sub(1);
        return enough; // wakes the wait below
    });
    // The third sample ends this wait; before it, nothing but the end could have.
    std::vector<OperationEvent> woken;
    do
        woken = controller.take_events(10, 30s);
    while (woken.empty() && [&] {
        std::lock_guard guard(lock);
        return sequences.size() < 3;
    }());
    std::optional<RunEnded> end;
    for (const OperationEvent& event : woken)
    {
        ASSERT_TRUE(std::holds_alternative<RunEnded>(event));
        end = std::get<RunEnded>(event);
    }

    // As `ping -c`: the controller asks the run to stop once the counted probes are in.
    while (!end && [&] {
        std::lock_guard guard(lock);
        return sequences.size() < 6;
    }())
        std::this_thread::yield();
    controller.stop();
    const RunEnded ended = end ? *end : run_until_end(controller);
    EXPECT_FALSE(overlapped);
    std::lock_guard guard(lock);
    EXPECT_EQ(sequences, (std::vector<long long>{1, 2, 3, 4, 5, 6}));
    controller.deliver_events_to({});
}

TEST_F(OperationControllerTest, TheGatewayCanBeLeftOut)
{
    for (const bool gateway : {true, false})
    {
        SCOPED_TRACE(gateway);
        FakeNetwork net;
        OperationController controller(net.seams());
        PingRequest request = ping("192.0.2.1");
        request.include_gateway = gateway;
        ASSERT_FALSE(controller.start_ping(request));
        // The gateway's worker starts with the destinations', so both have probed by then.
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        while (net.probes_of("192.0.2.1") < 5 && std::chrono::steady_clock::now() < deadline)
            controller.take_events(500, 20ms);
        controller.stop();
        run_until_end(controller);
        EXPECT_EQ(net.probes_of("192.0.2.254") > 0, gateway);
        const std::string report = controller.report_text();
        EXPECT_EQ(report.find("Gateway 192.0.2.254") != std::string::npos, gateway);
    }
}

// Without root, CAP_NET_RAW or a ping_group_range that admits the user, every probe would fail and
// read as a network that is down: the start is refused with what would allow it, as the window,
// the browser and the command line all start through here.
TEST_F(OperationControllerTest, PingWithoutIcmpPermissionIsRefusedUntilAllowed)
{
    if (!testing::is_root())
        GTEST_SKIP() << "needs root for a network namespace of its own";
    OperationSeams seams = net_.seams();
    seams.icmp_echo_missing = platform::icmp_echo_missing;
    testing::in_network_namespace([&] {
        // A new namespace admits no group to ICMP datagram sockets.
        testing::drop_net_raw();
        {
            OperationController controller(seams);
            const std::optional<StartRefused> refused = controller.start_ping(ping("192.0.2.1"));
            ASSERT_TRUE(refused);
            EXPECT_EQ(refused->reason, Refusal::invalid);
            EXPECT_EQ(refused->message.rfind("ICMP echo needs permission on this system: run Hopwatch as root, ", 0),
                      0u)
                << refused->message;
            EXPECT_FALSE(controller.running());
        }
        EXPECT_EQ(net_.probes_of("192.0.2.1"), 0u);
        testing::allow_datagram_icmp();
        OperationController controller(seams);
        ASSERT_FALSE(controller.start_ping(ping("192.0.2.1")));
        controller.stop();
        run_until_end(controller);
    });
}

// A run that is not to be saved neither checks the folder nor writes a file.
TEST_F(OperationControllerTest, RunsWithoutSavingLeaveNoFile)
{
    std::ofstream(root_ / "plain-file") << "x";
    const fs::path folder = root_ / "plain-file" / "reports";
    OperationController tracer(net_.seams());
    TraceRequest trace;
    trace.destinations = "192.0.2.1";
    trace.flags[OptionFlag::enable_tracert] = false;
    trace.flags[OptionFlag::enable_tracetcp] = false;
    trace.flags[OptionFlag::include_nslookup] = false;
    trace.flags[OptionFlag::include_local_info] = false;
    trace.output_folder = folder;
    trace.save_report = false;
    OperationController pinger(net_.seams());
    PingRequest request = ping("192.0.2.1");
    request.output_folder = folder;
    request.save_report = false;
    ASSERT_FALSE(tracer.start_trace(trace));
    ASSERT_FALSE(pinger.start_ping(request));
    pinger.stop();
    for (OperationController* controller : {&tracer, &pinger})
    {
        const RunEnded ended = run_until_end(*controller);
        EXPECT_FALSE(ended.saved);
        EXPECT_EQ(ended.save_error, "");
        EXPECT_FALSE(controller->unsaved_report());
    }
    EXPECT_FALSE(fs::exists(root_ / "reports"));
}

TEST_F(OperationControllerTest, PingReportsSaveIntoNonAsciiFolders)
{
    for (const std::string name : {"Berichte \xC3\xA4", "\xE5\xA0\xB1\xE5\x91\x8A", "\xF0\x9F\x93\x81"})
    {
        SCOPED_TRACE(name);
        OperationController controller(net_.seams());
        PingRequest request = ping("192.0.2.1");
        request.output_folder = root_ / path_from_utf8(name);
        ASSERT_FALSE(controller.start_ping(request));
        controller.stop();
        const RunEnded ended = run_until_end(controller);
        ASSERT_TRUE(ended.saved) << ended.save_error;
        EXPECT_EQ(ended.saved->parent_path(), request.output_folder);
        EXPECT_TRUE(fs::exists(*ended.saved));
    }
}

} // namespace
} // namespace hopwatch
