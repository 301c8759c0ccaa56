// `serve`'s loop in this process, with a stand-in network: what happens when a background step fails.
#include "cli/serve_host.h"

#include "common/path_text.h"
#include "platform/exit_signal.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace hopwatch
{
namespace
{

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::HasSubstr;

class EchoProbe : public PingProbe
{
public:
    ProbeResult probe() override { return {12.5, "Reply"}; }
    void close() override {}
};

class QuietCollector : public PingCollector
{
public:
    explicit QuietCollector(TextSink emit) : emit_(std::move(emit)) {}
    void set_emit(TextSink emit) override { emit_ = std::move(emit); }
    void local_network() override { emit_("Local Network\n-------------\nLocal IP : 192.0.2.20\n"); }
    void collect_public_ip(bool) override {}
    std::string command(const std::vector<std::string>&, int) override { return {}; }
    std::optional<std::string> gateway() const override { return std::nullopt; }
    std::optional<std::string> source_ip() const override { return "192.0.2.20"; }

private:
    TextSink emit_;
};

OperationSeams stand_in_network()
{
    OperationSeams seams;
    seams.probe_factory = [](const std::string&) { return std::make_unique<EchoProbe>(); };
    seams.resolver = [](const std::string&) { return std::string("192.0.2.1"); };
    seams.ping_collector = [](TextSink emit, std::shared_ptr<Event>) {
        return std::make_unique<QuietCollector>(std::move(emit));
    };
    seams.ping_interval = 20ms;
    seams.ping_startup_delay = 0ms;
    return seams;
}

class ServeLoop : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // Process id and test name together keep test processes running side by side out of each
        // other's folders; remove_all clears what an earlier process with the same id left.
        const std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
        root = fs::temp_directory_path() / ("hopwatch-serve-loop-" + std::to_string(::getpid()) + "-" + name);
        fs::remove_all(root);
        fs::create_directories(root / "Hopwatch by vorn");
        ::setenv("LOCALAPPDATA", root.c_str(), 1);
    }

    void TearDown() override { fs::remove_all(root); }

    fs::path root;
};

// Waits, on a client's thread, until the status line says so; false after the deadline.
bool wait_for_status(DesktopServices& services, const std::string& status)
{
    // 1000 rounds with 10 ms pauses give about ten seconds, plus the time the bridge calls take.
    for (int i = 0; i < 1000; ++i)
    {
        if (services.bridge("state", Json::object()).value("status", std::string()) == status)
            return true;
        std::this_thread::sleep_for(10ms);
    }
    return false;
}

TEST_F(ServeLoop, ATickTaskThatThrowsIsLoggedAndSigtermStillStopsAndSavesTheRunningPing)
{
    OperationController controller(stand_in_network());
    const fs::path output = root / "out";
    std::ostringstream log;
    ServeHost host(controller, Json{{"output_folder", path_to_utf8(output)}}, log);

    auto interrupted = std::make_shared<Event>();
    int checks = 0;
    ServicesOptions options;
    options.settings_path = root / "Hopwatch by vorn" / "settings.json";
    options.base = root;
    // The counter goes up before the throw, so the first check fails once and later checks report
    // the event.
    options.exit_requested = [&] {
        if (checks++ == 0)
            throw std::runtime_error("signal check broke");
        return interrupted->is_set();
    };
    // Must exist before the client thread sends SIGTERM, whose default action would end the whole
    // test process.
    const platform::ExitSignal exit_signal(interrupted);
    DesktopServices services(host, Json{{"check_updates", false}}, std::move(options));
    // The services take the host in their constructor, so the host can learn of them only
    // afterwards, and does so before begin() and run().
    host.attach(services);
    services.begin();

    std::string answer;
    bool running = false;
    std::thread client([&] {
        answer = services
                     .bridge("start", Json{{"destinations", "192.0.2.1"},
                                           {"operation", "ping"},
                                           {"public_info", false},
                                           {"trace_all_ips", false},
                                           {"enable_tracert", true},
                                           {"enable_tracetcp", false}})
                     .dump();
        // The signal follows even when the wait gives up, so run() gets its stop request and the
        // failure shows in `running`.
        running = wait_for_status(services, "Ping running \xE2\x80\x94 Stop Ping saves the complete output.");
        ::kill(::getpid(), SIGTERM);
    });
    const int status = host.run();
    // `answer` and `running` are plain variables written by the client thread; joining first makes
    // reading them below well defined.
    client.join();

    EXPECT_EQ(answer, "{}");
    EXPECT_TRUE(running);
    EXPECT_EQ(status, 0);
    EXPECT_TRUE(host.finished());
    EXPECT_THAT(log.str(), HasSubstr("Background services: signal check broke\n"));
    EXPECT_THAT(log.str(), HasSubstr("Stopped (0 command errors/skips).\nSaved: "));
    ASSERT_TRUE(fs::exists(output));
    // Exactly one entry: the stopped ping leaves a single report in the folder.
    EXPECT_EQ(std::distance(fs::directory_iterator(output), fs::directory_iterator()), 1);
}


// Idle, the loop sleeps until its next timer; a waker's call from any thread brings it round at once
// to run the task on the loop's own thread.
TEST_F(ServeLoop, AWakerCallFromAnotherThreadRunsItsTaskOnTheLoop)
{
    OperationController controller(stand_in_network());
    std::ostringstream log;
    ServeHost host(controller, Json{{"output_folder", path_to_utf8(root / "out")}}, log);
    std::thread::id ran_on;
    int runs = 0;
    // The task itself asks the host to quit, so run() returning already shows that the task ran.
    const std::function<void()> wake = host.waker([&] {
        ran_on = std::this_thread::get_id();
        ++runs;
        host.quit_application();
    });
    // This call may come before or after run() starts waiting; the test must pass either way.
    std::thread other([&] { wake(); });
    EXPECT_EQ(host.run(), 0);
    other.join();
    EXPECT_EQ(runs, 1);
    // run() was called on the test's thread, so that thread is the loop's.
    EXPECT_EQ(ran_on, std::this_thread::get_id());
    // Still safe to call once the loop is over.
    wake();
}

} // namespace
} // namespace hopwatch
