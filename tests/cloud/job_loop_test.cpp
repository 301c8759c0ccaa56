// The job loop against the stand-in service, with a test clock that moves one cycle at a time and a
// recording bridge in place of the window.
#include "cloud/cloud_connection.h"
#include "cloud/remote_state.h"
#include "fake_cloud.h"

#include <gtest/gtest.h>

namespace hopwatch
{
namespace
{

namespace fs = std::filesystem;
using test::eventually;
using test::FakeCloud;

// One character of three UTF-8 bytes, so a limit counted in bytes can fall inside it.
const std::string EURO = "\xE2\x82\xAC";

// A job as the service queues it. Its device_id is deliberately not this device's, so a started
// job shows whether the loop put its own id there.
Json trace_job(const std::string& id)
{
    return {{"id", id},
            {"options",
             {{"destinations", "192.0.2.1"},
              {"port", 443},
              {"operation", "trace"},
              {"public_info", false},
              {"trace_all_ips", false},
              {"enable_tracert", true},
              {"enable_tracetcp", false}}},
            {"requested_by", "alice"},
            {"device_id", "not-this-one"}};
}

// The test thread and the loop take turns. The loop runs one cycle and parks in StepClock::wait,
// and while it is parked the test sets up the service, the bridge or a capture, then grants the
// next wait. link() has to come before cycle() and last_wait().
class JobLoopTest : public testing::Test
{
protected:
    // Registers a device and lets its loop run its first cycle.
    void link()
    {
        CloudOptions options;
        options.folder = folder.path();
        options.bridge = test::FakeBridge::function(bridge);
        options.endpoint = {cloud.origin(), test::test_certificates() / "ca.pem"};
        // The test keeps its own pointer to this clock, which is how it steps the loop after the
        // options have been moved away.
        options.clock = clock;
        connection = std::make_unique<CloudConnection>(std::move(options));
        connection->generate_key("pc");
        // A wait is recorded before it blocks, so the first one means the first cycle's requests
        // are done. No waits are granted yet, so the loop stays parked there.
        ASSERT_TRUE(clock->wait_for_waits(1));
        waits = 1;
    }

    // Lets the loop run one more cycle, up to its next wait.
    void cycle()
    {
        // Granting one wait moves the clock on by that wait's length and frees the loop for one
        // cycle. The count goes up before the check because wait_for_waits counts every wait since
        // the start, not just new ones.
        clock->allow(1);
        ++waits;
        ASSERT_TRUE(clock->wait_for_waits(waits)) << "the loop did not come back to its wait";
    }

    // The pause the loop asked for after its latest cycle, in seconds. It needs at least one
    // recorded wait, so call it after link().
    double last_wait() { return clock->waits().back(); }

    void TearDown() override
    {
        // A test that fails before link() creates the connection has nothing to shut down.
        if (!connection)
            return;
        // The parked loop looks at its stop flag every 5 ms, so it needs no granted wait to leave.
        // Waiting for idle keeps background work from running on while the members below are
        // destroyed.
        connection->shutdown();
        EXPECT_TRUE(connection->wait_idle(std::chrono::seconds(20)));
    }

    // Members are destroyed in reverse order: the connection goes first, while the service it
    // talks to and the folder it was given still exist.
    test::TempFolder folder;
    FakeCloud cloud{test::test_certificates()};
    std::shared_ptr<test::FakeBridge> bridge = std::make_shared<test::FakeBridge>();
    std::shared_ptr<test::StepClock> clock = std::make_shared<test::StepClock>();
    std::unique_ptr<CloudConnection> connection;
    // Waits expected in all since link(). A test that calls allow() directly leaves this count
    // behind the clock's.
    std::size_t waits = 0;
};

TEST_F(JobLoopTest, AJobStartsThroughTheBridgeAndPostsBoundedProgressThenItsReport)
{
    link();
    // Comparing whole bodies makes an extra field fail as well as a missing one.
    const Json connect = cloud.requests("/api/device/connect").at(0).at("body");
    EXPECT_EQ(connect, (Json{{"connection_id", connection->connection_id()},
                             {"version", "1.7.2"},
                             {"capabilities",
                              {{"continuous_ping", true},
                               {"multiple_tcp_ports", true},
                               {"dns_options", true},
                               {"adaptive_polling", true}}}}));
    EXPECT_EQ(cloud.requests("/api/device/poll").at(0).at("body"), (Json{{"busy", false},
                                                                         {"connection_id", connection->connection_id()},
                                                                         {"npcap_installed", true},
                                                                         {"include_accounts", false}}));
    EXPECT_EQ(last_wait(), 2);

    // The job sits at the service until the next poll collects it, and the same cycle hands it to
    // the bridge.
    cloud.command({{"cmd", "queue_job"}, {"job", trace_job("job 1")}});
    cycle();
    const std::vector<Json> starts = bridge->calls_of("cloud_start");
    ASSERT_EQ(starts.size(), 1u);
    // The job must reach the bridge unchanged except for device_id, which becomes this device's
    // own.
    Json expected = trace_job("job 1");
    expected["device_id"] = connection->device_id();
    EXPECT_EQ(starts[0], expected);
    EXPECT_EQ(last_wait(), 2);

    // 10000 signs of three bytes make 30000 bytes, more than the progress post carries for this
    // lane.
    std::string euros;
    for (int n = 0; n < 10000; ++n)
        euros += EURO;
    {
        // The bridge function takes this same lock on the loop's thread. The block must end before
        // cycle(), or the loop would hang on its snapshot and the cycle would time out.
        const std::scoped_lock guard(bridge->lock);
        bridge->state = {{"running", true},
                         {"outputs", {{"info", "info"}, {"left", euros}, {"right", std::string(20000, 'r')}}},
                         {"lane_status", {{"info", "Done"}, {"left", "Running"}, {"right", "Running"}}},
                         {"status", "Running diagnostics"},
                         {"operation", "trace"}};
    }
    cycle();
    const Json progress = cloud.requests("/api/device/jobs/").at(0);
    // The space in the id "job 1" has to be escaped in the path, giving job%201.
    EXPECT_EQ(progress.at("path"), "/api/device/jobs/job%201");
    EXPECT_EQ(progress.at("body").at("status"), "running");
    // 24000 bytes are exactly 8000 whole euro signs of the 10000 supplied; the right lane shrinks
    // from 20000 bytes to 16000.
    EXPECT_EQ(progress.at("body").at("state").at("outputs").at("left").get<std::string>().size(), 24000u);
    EXPECT_EQ(progress.at("body").at("state").at("outputs").at("right").get<std::string>().size(), 16000u);
    EXPECT_EQ(progress.at("body").at("state").at("status"), "Running diagnostics");
    EXPECT_EQ(progress.at("body").at("connection_id"), connection->connection_id());
    EXPECT_EQ(last_wait(), 2);

    // The window captured the end of the run: the next cycle posts it and polls again at once.
    const std::string report = std::string(REPORT_BYTES - 1, 'x') + EURO;
    // The report above is REPORT_BYTES - 1 + 3 = REPORT_BYTES + 2 bytes long, so a cut at
    // REPORT_BYTES would fall inside its last character. The "stopped" flag here selects the final
    // status.
    const Json final_state = {{"outputs", {{"info", ""}, {"left", "done"}, {"right", ""}}},
                              {"lane_status", Json::object()},
                              {"status", "Stopped"},
                              {"stopped", true},
                              {"filename", "report.txt"}};
    connection->capture("job 1", report, final_state);
    cycle();
    const Json final_post = cloud.requests("/api/device/jobs/").at(1).at("body");
    EXPECT_EQ(final_post.at("status"), "stopped");
    EXPECT_EQ(final_post.at("state"), final_state);
    // The expected value comes from online_report itself, so this checks that the loop sends that
    // function's result, not how the function shortens text.
    EXPECT_EQ(final_post.at("report"), online_report(report));
    EXPECT_EQ(final_post.at("filename"), "report.txt");
    // Even a wait of 0 is recorded and has to be granted, so the immediate poll still takes a
    // cycle().
    EXPECT_EQ(last_wait(), 0);
    cycle();
    // Five cycles have run: the first poll, the poll that brought the job, a progress post, the
    // final post and this poll. Cycles that post for a running job do not poll, hence three polls
    // and two posts.
    EXPECT_EQ(cloud.requests("/api/device/poll").size(), 3u);
    EXPECT_EQ(cloud.requests("/api/device/jobs/").size(), 2u);
}

TEST_F(JobLoopTest, TheServiceCancelsOrEndsAJob)
{
    link();
    cloud.command({{"cmd", "queue_job"}, {"job", trace_job("job-2")}});
    cycle();
    // The next cycle posts progress, which is request 0 for this job, and asks the bridge to stop
    // the run. The job is still held until its capture arrives, so the final post is request 1.
    cloud.command({{"cmd", "cancel"}, {"id", "job-2"}});
    cycle();
    ASSERT_EQ(bridge->calls_of("cloud_stop").size(), 1u);
    EXPECT_EQ(bridge->calls_of("cloud_stop")[0], (Json{{"id", "job-2"}}));
    // With "stopped" false the job ends as completed even though a stop was asked for. The state
    // has no filename, and the post then carries an empty one.
    connection->capture("job-2", "report", Json{{"stopped", false}});
    cycle();
    const Json final_post = cloud.requests("/api/device/jobs/").at(1).at("body");
    EXPECT_EQ(final_post.at("status"), "completed");
    EXPECT_EQ(final_post.at("filename"), "");

    // A job the service reports over is forgotten while the window's run goes on.
    cloud.command({{"cmd", "queue_job"}, {"job", trace_job("job-3")}});
    cycle();
    // From here the service reports the job as failed. The single progress post of the next cycle
    // is enough for the loop to let go of it and ask for a wait of 0.
    cloud.set("job_status", "failed");
    cycle();
    EXPECT_EQ(last_wait(), 0);
    cycle();
    EXPECT_EQ(cloud.requests("/api/device/jobs/job-3").size(), 1u);
    for (const Json& stop : bridge->calls_of("cloud_stop"))
        EXPECT_NE(stop.at("id"), "job-3");
}

TEST_F(JobLoopTest, ARefusedStartIsReportedAndTheLoopPollsAgain)
{
    link();
    // The fake bridge throws this text as a UserError on cloud_start, and it must arrive at the
    // service word for word.
    bridge->refuse_start = "A trace is already running. Stop it before changing destinations or folder.";
    cloud.command({{"cmd", "queue_job"}, {"job", trace_job("job-4")}});
    cycle();
    // Request 0 is already the failure: a refused start posts no progress first, and it is
    // reported in the cycle that polled the job.
    const Json failure = cloud.requests("/api/device/jobs/job-4").at(0).at("body");
    EXPECT_EQ(
        failure,
        (Json{{"status", "failed"}, {"error", bridge->refuse_start}, {"connection_id", connection->connection_id()}}));
    cycle();
    // One poll from link(), one that delivered the job and one after the refusal.
    EXPECT_EQ(cloud.requests("/api/device/poll").size(), 3u);
}

TEST_F(JobLoopTest, ARejectedTokenStopsTheJobAndDeletesTheCredentials)
{
    link();
    cloud.command({{"cmd", "queue_job"}, {"job", trace_job("job-5")}});
    cycle();
    cloud.misbehave({{"path", "/api/device/jobs/"}, {"status", 401}, {"error", "This device was removed."}});
    // cycle() would not work here: the loop ends instead of asking for another wait, so waiting
    // for one would time out. The result is polled for instead.
    clock->allow(1);
    ASSERT_TRUE(eventually([&] { return !connection->linked(); }));
    EXPECT_FALSE(fs::exists(folder.path() / "account.bin"));
    EXPECT_EQ(connection->info().at("status"), "This device was removed.");
    // Said once, so that the window can tell the user.
    EXPECT_EQ(connection->take_notice(), "Remote access ended: This device was removed. Generate a new device key in "
                                         "Settings > Remote Access to link this PC again.");
    // Taking the notice clears it, so a second call returns an empty string.
    EXPECT_EQ(connection->take_notice(), "");
    EXPECT_EQ(bridge->calls_of("cloud_stop").at(0), (Json{{"id", "job-5"}}));
    // The loop has ended.
    EXPECT_TRUE(connection->wait_idle(std::chrono::seconds(20)));
}

TEST_F(JobLoopTest, SigningOutDuringAJobStopsItAndEndsTheLoopWithoutMorePosts)
{
    link();
    cloud.command({{"cmd", "queue_job"}, {"job", trace_job("job-7")}});
    cycle();
    cycle();
    // The second cycle above posted progress, so this count is not zero and a later post would
    // show up as a difference.
    const std::size_t posts = cloud.requests("/api/device/jobs/").size();
    connection->sign_out();
    // The posts are counted again only after the loop is idle, so one still under way cannot be
    // missed.
    EXPECT_TRUE(connection->wait_idle(std::chrono::seconds(20)));
    EXPECT_EQ(bridge->calls_of("cloud_stop").at(0), (Json{{"id", "job-7"}}));
    EXPECT_EQ(cloud.requests("/api/device/jobs/").size(), posts);
    // A capture after the link is gone is not kept for anyone.
    connection->capture("job-7", "report", Json::object());
    EXPECT_EQ(cloud.requests("/api/device/unlink").size(), 1u);
}

TEST_F(JobLoopTest, AConflictOrALongInterruptionReconnectsWithANewConnectionId)
{
    link();
    const std::string first = connection->connection_id();
    // The rule catches one poll. That cycle shows the refusal and drops the connection, and the
    // cycle after it connects again under a new id.
    cloud.misbehave({{"path", "/api/device/poll"}, {"status", 409}});
    cycle();
    EXPECT_EQ(connection->info().at("status"), "Refused by the test.");
    EXPECT_EQ(connection->info().at("connected"), false);
    cycle();
    const Json connects = cloud.requests("/api/device/connect");
    ASSERT_EQ(connects.size(), 2u);
    EXPECT_NE(connects.at(1).at("body").at("connection_id"), first);
    EXPECT_EQ(connects.at(1).at("body").at("connection_id"), connection->connection_id());
    EXPECT_EQ(connection->info().at("status"), "Connected to localhost");

    // Failures 2 s apart: the one at 8 s after the first is past the 6-second rule.
    cloud.misbehave({{"path", "/api/device/poll"}, {"status", 500}, {"times", 5}});
    // These four cycles fail at 0, 2, 4 and 6 s. The last is at the limit but not past it, so no
    // reconnect has happened yet.
    for (int n = 0; n < 4; ++n)
        cycle();
    EXPECT_EQ(cloud.requests("/api/device/connect").size(), 2u);
    // The fifth failure, at 8 s, passes the limit and uses up the rule's five times; the cycle
    // after it makes the third connect.
    cycle();
    cycle();
    EXPECT_EQ(cloud.requests("/api/device/connect").size(), 3u);
}

TEST_F(JobLoopTest, ABusyDesktopIsWaitedForWithoutDroppingTheConnection)
{
    link();
    bridge->fail_state = "Desktop is busy. Retry shortly.";
    // Such failures start no interruption: however long they last, the loop does not reconnect.
    for (int n = 0; n < 6; ++n)
        cycle();
    // Six failures 2 s apart span 10 s, which would have forced a reconnect had the service caused
    // them. Here "connected" turns false while the device stays linked.
    EXPECT_EQ(connection->info().at("status"), "Connection waiting: Desktop is busy. Retry shortly.");
    EXPECT_EQ(connection->info().at("connected"), false);
    EXPECT_TRUE(connection->linked());
    EXPECT_EQ(last_wait(), 2);
    bridge->fail_state.clear();
    cycle();
    EXPECT_EQ(connection->info().at("status"), "Connected to localhost");
    // Still only the connect from link(): the recovery went on with the same connection.
    EXPECT_EQ(cloud.requests("/api/device/connect").size(), 1u);
}

// An account name the service should not have sent, in the connect answer: the list counts as unknown,
// as on the separate call, and the device polls on instead of reconnecting every 2 s.
TEST_F(JobLoopTest, AnInvalidAccountNameInTheConnectAnswerStillLetsJobsThrough)
{
    cloud.set("polling_v2", true);
    // Set before link(), because at this level the list travels in the connect answer. The invalid
    // entry makes the whole list unknown, "alice" included.
    cloud.set("accounts", Json::array({"alice", "x"}));
    link();
    EXPECT_EQ(connection->info().at("status"), "Connected to localhost");
    EXPECT_EQ(connection->info().at("connected"), true);
    EXPECT_EQ(connection->info().at("accounts_known"), false);
    EXPECT_EQ(connection->info().at("account_status"), "Remote account status unavailable");
    EXPECT_EQ(last_wait(), 4);
    cloud.command({{"cmd", "queue_job"}, {"job", trace_job("job-9")}});
    cycle();
    EXPECT_EQ(bridge->calls_of("cloud_start").size(), 1u) << "the queued job was delivered";
    EXPECT_EQ(cloud.requests("/api/device/connect").size(), 1u) << "no reconnect";
    EXPECT_TRUE(cloud.requests("/api/device/accounts").empty()) << "not asked again before a minute";
}

// With work that takes time (the snapshot and the poll), an idle device at level 3 still asks once a
// minute: its account list is due again at the next cycle, so the poll carries it and no separate call
// follows.
TEST_F(JobLoopTest, AnIdleLevelThreeDeviceAsksOnceAMinuteWhenRequestsTakeTime)
{
    cloud.set("polling_v2", true);
    cloud.set("polling_v3", true);
    cloud.set("accounts", Json::array());
    // Every bridge call now costs 0.7 s of clock time. With one snapshot a cycle takes 60.7 s
    // instead of 60, so ten cycles cover 607 s and end the loop below.
    bridge->on_call = [clock = clock](const std::string&) { clock->advance(0.7); };
    link();
    const double start = clock->now();
    while (clock->now() - start < 600)
        cycle();
    const double minutes = (clock->now() - start) / 60;
    const std::size_t asked = cloud.requests("/api/device/poll").size() + cloud.requests("/api/device/accounts").size();
    EXPECT_TRUE(cloud.requests("/api/device/accounts").empty());
    // The allowance covers the poll made in link() before timing began. For 607 s that is 11
    // requests against 10.1 + 1.5 = 11.6.
    EXPECT_LE(static_cast<double>(asked), minutes + 1.5) << asked << " requests in " << minutes << " minutes";
    const Json polls = cloud.requests("/api/device/poll");
    // Poll 0 is left out because the connect answer just before it had already brought the list.
    for (std::size_t n = 1; n < polls.size(); ++n)
        EXPECT_EQ(polls[n].at("body").at("include_accounts"), true) << "poll " << n;
}

// One combination of the service's polling switches and account list, with the rhythm the loop
// should settle into.
struct Level
{
    // Becomes part of the test's name, so it may hold only letters, digits and underscores.
    const char* name;
    bool v2, v3;
    Json accounts;
    // Seconds expected for every wait while no job is queued.
    double idle_wait;
};

// Adds the parameter to the fixture, so link(), cycle() and last_wait() work as in the tests
// above.
class PollingLevelTest : public JobLoopTest, public testing::WithParamInterface<Level>
{
};

TEST_P(PollingLevelTest, IdleRhythmAndAccountChecks)
{
    const Level& level = GetParam();
    // The switches and the list must be set before link(), whose first cycle already has to follow
    // the level under test.
    cloud.set("polling_v2", level.v2);
    cloud.set("polling_v3", level.v3);
    cloud.set("accounts", level.accounts);
    link();
    // 75 s of idle cycles.
    double elapsed = last_wait();
    // elapsed is the time of the next cycle, counted from the first. At 10 s a wait the polls fall
    // at 0, 10 and so on up to 70; at 60 s they fall at 0 and 60.
    while (elapsed < 75)
    {
        cycle();
        elapsed += last_wait();
    }
    for (const double wait : clock->waits())
        EXPECT_EQ(wait, level.idle_wait);

    const Json polls = cloud.requests("/api/device/poll");
    const Json separate = cloud.requests("/api/device/accounts");
    if (level.v2)
    {
        // The connect answer carried the list; the polls ask for it again once 60 s have passed.
        EXPECT_TRUE(separate.empty());
        // at replays the time of each poll and due the time the list is next needed. With 4 s
        // waits, poll 15 at 60 s is the first to ask, and due moves on to 120.
        double at = 0, due = 60;
        for (std::size_t n = 0; n < polls.size(); ++n, at += level.idle_wait)
        {
            SCOPED_TRACE("poll at " + std::to_string(at));
            const bool include = at >= due;
            EXPECT_EQ(polls[n].at("body").at("include_accounts"), include);
            if (include)
                due = at + 60;
        }
    }
    else
    {
        // A separate call at the first cycle, then every 10 s.
        std::size_t expected = 0;
        // Replays the separate calls in the same way, but the first is due at once. With 2 s waits
        // the polls run from 0 to 74 s and calls fall at 0, 10 and so on up to 70, which makes 8.
        double at = 0, due = 0;
        for (std::size_t n = 0; n < polls.size(); ++n, at += level.idle_wait)
            if (at >= due)
            {
                ++expected;
                due = at + 10;
            }
        EXPECT_EQ(separate.size(), expected);
    }
    // The status starts with "Connected" only when the account list is not empty.
    const bool any = !level.accounts.empty();
    EXPECT_EQ(connection->info().at("remote_accounts").size(), level.accounts.size());
    EXPECT_EQ(connection->info().at("account_status").get<std::string>().starts_with("Connected"), any);
}

// At level three an empty account list stretches the wait from 10 s to 60 s. The last case has v3
// without v2: it gets the 10 s wait, but its accounts still come by separate calls.
INSTANTIATE_TEST_SUITE_P(Levels, PollingLevelTest,
                         testing::Values(Level{"one", false, false, Json::array({"alice"}), 2},
                                         Level{"two", true, false, Json::array({"alice"}), 4},
                                         Level{"three_with_accounts", true, true, Json::array({"alice"}), 10},
                                         Level{"three_without_accounts", true, true, Json::array(), 60},
                                         Level{"three_only", false, true, Json::array({"bob"}), 10}),
                         [](const testing::TestParamInfo<Level>& info) { return std::string(info.param.name); });

} // namespace
} // namespace hopwatch
