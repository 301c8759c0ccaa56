/*
 * Drives the Watcher with scripted probes, a fixed resolver and a temporary folder, then checks
 * what it leaves behind: reports, history, alerts, status and saved settings. The fixture's
 * options() supplies the replaced parts, make() ties the callbacks to recording members, and
 * poll_until() keeps calling poll() until the history or the reports show what a test waits for.
 * Most checks on alerts and final reports come after shutdown(), which closes the current run and
 * its report. The last two tests need no watcher and check how watch settings and webhook
 * addresses are read.
 */
#include "watch/watcher.h"

#include "common/user_error.h"
#include "settings/settings.h"

#include "../platform/env_guard.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <mutex>
#include <random>
#include <set>

namespace hopwatch
{
namespace
{

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::HasSubstr;

// Per host, whether its probe number n gets a reply.
using Script = std::function<bool(const std::string& address, long long n)>;

// Each probe object counts its own calls, and the count is raised before the script sees it, so
// the first probe is number 1. A new object from the factory starts again at 1.
class ScriptedProbe : public PingProbe
{
public:
    ScriptedProbe(std::string address, std::shared_ptr<Script> script)
        : address_(std::move(address)), script_(std::move(script))
    {}
    ProbeResult probe() override
    {
        if ((*script_)(address_, ++count_))
            return {1.5, "Reply"};
        // An empty time is what marks the probe as lost.
        return {std::nullopt, "Request timed out."};
    }
    void close() override {}

private:
    std::string address_;
    // Shared with the fixture, so assigning through the fixture's pointer changes the answers of
    // the probes. Nothing guards the function, so a test replaces it before the watcher starts.
    std::shared_ptr<Script> script_;
    long long count_ = 0;
};

// Keeps a copy of each alert in order, without a lock; the tests read the list after shutdown().
class RecordingAlerts : public AlertSink
{
public:
    void alert(const OutageAlert& alert) override { alerts.push_back(alert); }
    std::vector<OutageAlert> alerts;
};

class WatcherTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        std::random_device random;
        // The random suffix keeps test runs from sharing a history file or reports, which would
        // upset the exact counts of runs and reports.
        root_ = fs::temp_directory_path() / ("hopwatch-watch-" + std::to_string(random()));
        fs::create_directories(root_);
    }
    void TearDown() override
    {
        // With an error code remove_all does not throw, so a file that cannot be removed does not
        // fail the test.
        std::error_code ignored;
        fs::remove_all(root_, ignored);
    }

    WatchOptions options()
    {
        WatchOptions result;
        result.history_path = root_ / "history.sqlite";
        result.report_folder = root_ / "reports";
        // Copies the shared pointer, not the function, so a script assigned later still reaches
        // the probes made here.
        result.probe_factory = [script = script_](const std::string& address) {
            return std::make_unique<ScriptedProbe>(address, script);
        };
        result.resolver = [](const std::string& host) -> std::string {
            if (host == "gone.example")
                throw UserError("No IP address found");
            return host == "a.example" ? "192.0.2.10" : "192.0.2.11";
        };
        // Short enough that ten samples need only about 200 ms, far below the 10 s limit of
        // poll_until().
        result.interval = 20ms;
        result.save = [this](const WatchSettings& settings) { saved_settings_.push_back(settings); };
        return result;
    }

    static WatchSettings watching(std::vector<std::string> hosts)
    {
        WatchSettings settings;
        settings.enabled = true;
        // The list was taken by value, so moving the names out does not touch the caller's
        // strings.
        for (std::string& host : hosts)
            settings.targets.push_back({std::move(host), false});
        return settings;
    }

    // The callbacks write into fixture members. That holds because each watcher is local to a test
    // body and is gone before the fixture is.
    std::unique_ptr<Watcher> make(const WatchSettings& settings)
    {
        return std::make_unique<Watcher>(
            settings, alerts_, [this](const std::string& line) { lines_.push_back(line); },
            [this](const fs::path& path) { reports_.push_back(path); }, options());
    }

    // Polls until `done` holds; fails after 10 s.
    static void poll_until(Watcher& watcher, const std::function<bool()>& done)
    {
        // The steady clock keeps this limit apart from the clock a test may hand to the watcher.
        // The condition is checked before each poll, so one that already holds causes no poll.
        // ASSERT_LT returns from this function only, which is why it must return void.
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        while (!done())
        {
            ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "timed out";
            watcher.poll();
            std::this_thread::sleep_for(5ms);
        }
    }

    // Counts the raw buckets of one host. A host with no samples yet is missing from the map and
    // counts as 0, so tests can wait on it right from the start.
    static std::int64_t samples_of(Watcher& watcher, const std::string& host)
    {
        const HistoryRange range = watcher.history().read(0, 4'000'000'000'000, HistoryLevel::raw, {host});
        const auto found = range.hosts.find(host);
        return found == range.hosts.end() ? 0 : static_cast<std::int64_t>(found->second.size());
    }

    static std::string read_text(const fs::path& path)
    {
        // Binary mode gives the bytes as written, with no change of line ends.
        std::ifstream in(path, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

    fs::path root_;
    std::shared_ptr<Script> script_ = std::make_shared<Script>([](const std::string&, long long) { return true; });
    RecordingAlerts alerts_;
    std::vector<std::string> lines_;
    std::vector<fs::path> reports_;
    std::vector<WatchSettings> saved_settings_;
};

TEST_F(WatcherTest, PausesForAManualRunWithANoteAndResumesWithAGapInTheHistory)
{
    auto watcher = make(watching({"a.example", "b.example"}));
    watcher->start_if_enabled();
    // Both hosts need samples before the pause, so that the first run and its report have
    // something to show for each.
    poll_until(*watcher, [&] { return samples_of(*watcher, "a.example") >= 3 && samples_of(*watcher, "b.example") >= 3; });
    watcher->pause("a manual ping");
    EXPECT_FALSE(watcher->running());
    EXPECT_EQ(watcher->board()->status().at("state"), "paused");
    poll_until(*watcher, [&] { return reports_.size() == 1; });
    const std::string paused_report = read_text(reports_.at(0));
    EXPECT_EQ(paused_report.rfind("Hopwatch continuous ping\n", 0), 0U);
    EXPECT_THAT(paused_report, HasSubstr("[Watch paused for a manual ping; it resumes when that run ends.]"));
    EXPECT_THAT(paused_report, HasSubstr("Ping destination : b.example"));
    // Counted after the pause, so before + 3 can only be reached by samples taken after resume().
    // With 4 samples here, the wait below ends at 7.
    const std::int64_t before = samples_of(*watcher, "a.example");

    watcher->resume();
    EXPECT_TRUE(watcher->running());
    poll_until(*watcher, [&] { return samples_of(*watcher, "a.example") >= before + 3; });
    watcher->shutdown();
    ASSERT_EQ(reports_.size(), 2U);
    EXPECT_THAT(read_text(reports_.at(1)), HasSubstr("[Watch stopped: the program ended"));

    // The pause ends one run and resume() opens another, each with its own note; a single run
    // across the gap would hide the break.
    const std::vector<HistoryRun> runs = watcher->history().runs(0, 4'000'000'000'000);
    ASSERT_EQ(runs.size(), 2U);
    EXPECT_EQ(runs[0].note, "paused for a manual ping");
    EXPECT_EQ(runs[1].note, "the program ended");
    // Both ends are dereferenced below, so the test must stop here if either is missing.
    ASSERT_TRUE(runs[0].end && runs[1].end);
    // Every sample falls inside one of the two runs; none in the gap between them.
    const HistoryRange range = watcher->history().read(0, 4'000'000'000'000, HistoryLevel::raw);
    for (const auto& [host, buckets] : range.hosts)
        for (const HistoryBucket& bucket : buckets)
        {
            const bool first = bucket.time >= runs[0].start && bucket.time <= *runs[0].end;
            const bool second = bucket.time >= runs[1].start && bucket.time <= *runs[1].end;
            EXPECT_TRUE(first || second) << host << " at " << bucket.time;
        }
}

TEST_F(WatcherTest, AnOutageAlertsOnceWhenItStartsAndOnceWhenItEnds)
{
    // b.example loses its probes 3 to 6, a.example answers all along.
    *script_ = [](const std::string& address, long long n) { return address != "192.0.2.11" || n < 3 || n > 6; };
    auto watcher = make(watching({"a.example", "b.example"}));
    watcher->start_if_enabled();
    // Ten samples go past probe 6, so the replies from probe 7 on have ended the outage before
    // shutdown().
    poll_until(*watcher, [&] { return samples_of(*watcher, "b.example") >= 10; });
    watcher->shutdown();
    ASSERT_EQ(alerts_.alerts.size(), 2U);
    EXPECT_FALSE(alerts_.alerts[0].ended);
    EXPECT_EQ(alerts_.alerts[0].host, "b.example");
    EXPECT_EQ(alerts_.alerts[0].address, "192.0.2.11");
    EXPECT_TRUE(alerts_.alerts[1].ended);
    // Probes 3, 4, 5 and 6 were lost, which makes 4. The equal start on the next line ties the
    // closing alert to the opening one.
    EXPECT_EQ(alerts_.alerts[1].lost, 4);
    EXPECT_EQ(alerts_.alerts[1].start, alerts_.alerts[0].start);
    const std::vector<HistoryOutage> outages = watcher->history().outages(0, 4'000'000'000'000);
    ASSERT_EQ(outages.size(), 1U);
    EXPECT_EQ(outages[0].host, "b.example");
    EXPECT_EQ(outages[0].lost, 4);
    EXPECT_TRUE(outages[0].end);
}

TEST_F(WatcherTest, ATargetThatNoLongerResolvesIsNamedOnceAndTheOthersGoOn)
{
    auto watcher = make(watching({"gone.example", "a.example"}));
    watcher->start_if_enabled();
    // The unresolved target gets samples too. Waiting for five of them gives a repeated message
    // the chance to show up, which the count below would catch.
    poll_until(*watcher, [&] { return samples_of(*watcher, "a.example") >= 5 && samples_of(*watcher, "gone.example") >= 5; });
    watcher->shutdown();
    std::vector<std::string> named;
    for (const std::string& line : lines_)
        if (line.find("gone.example") != std::string::npos)
            named.push_back(line);
    ASSERT_EQ(named.size(), 1U) << ::testing::PrintToString(lines_);
    EXPECT_EQ(named[0], "Watched target gone.example cannot be resolved (No IP address found); the other targets go on.");
    const Json status = watcher->board()->status();
    // The status lists targets in the order of the settings, so index 0 is gone.example.
    EXPECT_EQ(status.at("targets").at(0).at("resolved"), false);
    EXPECT_EQ(status.at("targets").at(1).at("resolved"), true);
}

TEST_F(WatcherTest, EachDayGetsItsOwnReport)
{
    // Atomic because the clock may be read on another thread than the test's. Both counters are
    // declared before the watcher, which reads them by reference, and so outlive it.
    std::atomic<long long> day{0};
    std::atomic<long long> ticks{0};
    WatchOptions seams = options();
    // Noon of the test's day, a millisecond later at every reading.
    seams.clock = [&day, &ticks] {
        // Day 20'000 after the epoch is 2024-10-04, and day = 1 moves it to 2024-10-05. Noon keeps
        // the date the same in time zones less than twelve hours from UTC, and the added
        // milliseconds make each reading later than the last.
        return std::chrono::system_clock::time_point(std::chrono::hours(24 * (20'000 + day.load())) + 12h +
                                                     std::chrono::milliseconds(++ticks));
    };
    Watcher watcher(watching({"a.example"}), alerts_, [this](const std::string& line) { lines_.push_back(line); },
                    [this](const fs::path& path) { reports_.push_back(path); }, seams);
    watcher.start_if_enabled();
    poll_until(watcher, [&] { return samples_of(watcher, "a.example") >= 2; });
    // Jumps the clock by 24 hours while the watch runs. The next polls must close the first day's
    // report without stopping; shutdown() then closes the second.
    day = 1;
    poll_until(watcher, [&] { return reports_.size() == 1; });
    EXPECT_TRUE(watcher.running());
    watcher.shutdown();
    ASSERT_EQ(reports_.size(), 2U);
    std::set<std::string> names;
    for (const fs::path& report : reports_)
        names.insert(report.filename().string());
    EXPECT_EQ(names, (std::set<std::string>{"watch 2024-10-04 a.example.txt", "watch 2024-10-05 a.example.txt"}));
    EXPECT_THAT(read_text(reports_.at(0)), HasSubstr("[Watch continues in the report of the next day.]"));
    // The day changed within one run of the history.
    EXPECT_EQ(watcher.history().runs(0, 4'000'000'000'000).size(), 1U);
}

TEST_F(WatcherTest, TheUsersStopIsSavedAndEndsTheWatch)
{
    auto watcher = make(watching({"a.example"}));
    watcher->start_if_enabled();
    poll_until(*watcher, [&] { return samples_of(*watcher, "a.example") >= 1; });
    // Builds the new settings from the current ones with only enabled changed, as a user's request
    // would.
    WatchSettings off = watch_request(Json{{"enabled", false}}, watcher->settings());
    watcher->board()->request(off);
    // The request waits on the board until this poll, which ends the watch and saves the settings
    // once.
    watcher->poll();
    EXPECT_FALSE(watcher->running());
    ASSERT_EQ(saved_settings_.size(), 1U);
    EXPECT_FALSE(saved_settings_[0].enabled);
    EXPECT_EQ(watcher->board()->status().at("state"), "off");
    // A later start-up does not start it again.
    auto restarted = make(saved_settings_[0]);
    restarted->start_if_enabled();
    EXPECT_FALSE(restarted->running());
}

TEST_F(WatcherTest, TheSettingsFileKeepsTheWatchBesideTheOtherSettings)
{
    EnvGuard env;
    // Points the settings file into the fixture's folder, so the user's own settings stay
    // untouched.
    env.set("LOCALAPPDATA", root_.string());
    (void)save_settings(root_ / "my reports", remembered_flags(Json::object()), Json{{"check_updates", false}});
    WatchOptions seams = options();
    seams.save = nullptr; // the settings file
    Watcher watcher(WatchSettings{}, alerts_, nullptr, nullptr, seams);
    // Applying enabled settings starts the watch by itself, with no call to start_if_enabled(),
    // and also stores them.
    watcher.apply(watching({"a.example", "b.example"}));
    EXPECT_TRUE(watcher.running());
    const Json stored = load_settings();
    // Saving the watch must merge into the file: the folder and the update flag written earlier
    // have to survive.
    EXPECT_EQ(stored.at("output_folder"), (root_ / "my reports").string());
    EXPECT_EQ(stored.at("check_updates"), false);
    const WatchSettings read = watch_settings_from(stored);
    EXPECT_TRUE(read.enabled);
    ASSERT_EQ(read.targets.size(), 2U);
    EXPECT_EQ(read.targets[1].host, "b.example");
    watcher.shutdown();
}

TEST(WatchSettingsTest, TakesWhatItCanAndNamesTheRest)
{
    const Json settings = Json::parse(R"({"watch": {"enabled": true, "targets": ["Example.COM", {"host": "192.0.2.1",
        "every_hop": true}, "example.com", 7, "bad host name!"], "webhook_url": "http://hooks.example/x"}})");
    const WatchSettings watch = watch_settings_from(settings);
    EXPECT_TRUE(watch.enabled);
    // Two of the five entries remain. Example.COM is stored in lower case, so the later
    // example.com is the same host and is not kept twice; 7 and the bad name are no hosts.
    ASSERT_EQ(watch.targets.size(), 2U);
    EXPECT_EQ(watch.targets[0].host, "example.com");
    EXPECT_EQ(watch.targets[1].host, "192.0.2.1");
    EXPECT_TRUE(watch.targets[1].every_hop);
    // A webhook address that is refused is left empty rather than kept, and its problem comes last
    // in the list.
    EXPECT_TRUE(watch.webhook_url.empty());
    ASSERT_EQ(watch.problems.size(), 3U) << ::testing::PrintToString(watch.problems);
    EXPECT_THAT(watch.problems[2], HasSubstr("https://"));
    // What is saved reads back the same.
    const WatchSettings again = watch_settings_from(Json{{"watch", watch_settings_json(watch)}});
    // Only accepted values are written out, so reading them back gives the same targets and
    // nothing to complain about.
    EXPECT_EQ(again.targets.size(), 2U);
    EXPECT_TRUE(again.problems.empty());
}

TEST(WatchSettingsTest, WebhookUrlsMustBeHttpsWithAHostAndNoCredentials)
{
    const std::pair<const char*, bool> cases[] = {
        {"https://hooks.example/alert", true},  {"https://hooks.example:8443", true},
        {"http://hooks.example/alert", false},  {"https://", false},
        {"https://user:pw@hooks.example/", false}, {"https://hooks.example/a b", false},
        {"file:///etc/passwd", false},
    };
    for (const auto& [url, good] : cases)
    {
        SCOPED_TRACE(url);
        // An empty problem text means the address is accepted. The refused cases each break one
        // rule: wrong scheme, no host, credentials or a space.
        EXPECT_EQ(webhook_url_problem(url).empty(), good);
    }
}

} // namespace
} // namespace hopwatch
