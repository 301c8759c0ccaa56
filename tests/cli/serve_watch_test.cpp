// `hopwatch serve` as the real program watching loopback targets inside a namespace of its own:
// killed mid-watch and started again, it resumes the same targets, and the history shows both runs.
#include "run_hopwatch.h"

#include "common/json.h"
#include "history/history_store.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>

namespace hopwatch
{
namespace
{

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using testing::HopwatchResult;
using testing::HopwatchRun;
using testing::run_hopwatch;

// A fixture builds a network namespace, a settings file and a data folder, and one test sends two
// server runs through them. serve() describes a run, run_hopwatch carries it out, and the
// on_trigger callback questions the live server with curl from inside the same namespace. Both
// runs share root_, so the second start finds the settings and the history the first one left.
// Once both have ended, the test reads the report files and the SQLite history directly and checks
// that they agree on when the watch ran.
constexpr int PORT = 7485;

// A file that cannot be opened gives an empty string, not an error.
std::string read_file(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Runs the command through the shell and keeps its standard output only. The exit status is
// dropped, so callers notice a failure as empty or unparsable text.
std::string capture(const std::string& command)
{
    std::string out;
    if (FILE* pipe = popen(command.c_str(), "r"))
    {
        char buffer[4096];
        std::size_t got = 0;
        while ((got = fread(buffer, 1, sizeof buffer, pipe)) > 0)
            out.append(buffer, got);
        pclose(pipe);
    }
    return out;
}

class ServeWatch : public ::testing::Test
{
protected:
    void SetUp() override
    {
        for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"})
            unsetenv(name);
        // GTEST_SKIP returns from here with netns_ and root_ still empty. TearDown runs even after
        // a skip and relies on that to know there is nothing to remove.
        if (::geteuid() != 0 || !fs::exists("/usr/bin/curl"))
            GTEST_SKIP() << "needs root, curl and network namespaces";
        // Set before the first `ip` command, so TearDown also deletes a namespace that was created
        // but whose loopback could not be raised. The process id keeps parallel test processes
        // apart.
        netns_ = "hwwatch" + std::to_string(::getpid());
        // The loopback device of a new namespace starts down; until it is up, neither the watched
        // targets nor the server can be reached.
        if (std::system(("ip netns add " + netns_ + " 2>/dev/null").c_str()) != 0 ||
            std::system(("ip -n " + netns_ + " link set lo up").c_str()) != 0)
            GTEST_SKIP() << "cannot make a network namespace here";
        root_ = fs::temp_directory_path() / ("hopwatch-serve-watch-" + std::to_string(::getpid()));
        fs::remove_all(root_);
        fs::create_directories(root_ / "Hopwatch by vorn");
        fs::create_directories(root_ / "run");
        ::chmod((root_ / "run").c_str(), 0700);
        // Both public IP lookups point at a loopback port and the update check is off, so the run
        // depends on nothing outside the namespace. PORT also appears in the trigger text and in
        // the curl calls, and all three must agree.
        const Json settings = {{"output_folder", (root_ / "out").string()},
                               {"public_ip_info_url", "http://127.0.0.1:9/json"},
                               {"public_ip_plain_url", "http://127.0.0.1:9/"},
                               {"check_updates", false},
                               {"webserver", {{"require_login", false}, {"https_port", PORT}}},
                               {"watch", {{"enabled", true}, {"targets", {"127.0.0.1", "127.0.0.2"}}}}};
        // The temporary stream is closed at the end of this statement, so the file is complete
        // before a server starts.
        std::ofstream(root_ / "Hopwatch by vorn" / "settings.json", std::ios::binary) << settings.dump(2);
    }

    void TearDown() override
    {
        if (!netns_.empty())
            std::system(("ip netns delete " + netns_ + " 2>/dev/null").c_str());
        if (!root_.empty())
            fs::remove_all(root_);
    }

    // Leaves signal and on_trigger to the caller, since the two runs differ just in how they end
    // and what happens while they are up.
    HopwatchRun serve() const
    {
        HopwatchRun run;
        run.args = {"serve"};
        const char* path = std::getenv("PATH");
        // The fixture folder comes first in PATH, so a program there is found before a system one
        // of the same name.
        run.env = {{"LOCALAPPDATA", root_.string()},
                   {"XDG_RUNTIME_DIR", (root_ / "run").string()},
                   {"PATH", std::string(HOPWATCH_FIXTURES) + "/cli/bin:" + (path != nullptr ? path : "/usr/bin:/bin")}};
        run.prefix = {"ip", "netns", "exec", netns_};
        // Contains "(no login)", so it matches only while the settings keep require_login off.
        run.trigger = "Serving on https://127.0.0.1:" + std::to_string(PORT) + " (no login)";
        run.timeout = std::chrono::seconds(90);
        return run;
    }

    // Without a body curl sends a GET, with one a POST. The JSON stands between single quotes in a
    // shell command, so it must not contain a single quote itself. -k accepts a certificate that
    // curl cannot verify.
    std::string request(const std::string& path, const std::optional<Json>& body = std::nullopt) const
    {
        std::string command = "ip netns exec " + netns_ + " /usr/bin/curl -sk --max-time 30";
        if (body)
            command += " -H 'X-Hopwatch: 1' -H 'Content-Type: application/json' --data-binary '" + body->dump() + "'";
        return capture(command + " 'https://127.0.0.1:" + std::to_string(PORT) + path + "'");
    }

    // Samples per host in the history, as the browser reads them.
    std::map<std::string, std::size_t> samples() const
    {
        const auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
                             std::chrono::system_clock::now().time_since_epoch())
                             .count();
        // With exceptions turned off, a bad or empty reply parses to a discarded value that is not
        // an object. The counts then stay empty and a polling caller simply tries again.
        const Json history =
            Json::parse(request("/api/history?from=" + std::to_string(now - HISTORY_DAY) +
                                "&to=" + std::to_string(now + HISTORY_DAY) + "&level=raw"),
                        nullptr, false);
        std::map<std::string, std::size_t> counts;
        if (history.is_object() && history.contains("series"))
            for (const auto& [host, rows] : history.at("series").items())
                counts[host] = rows.size();
        return counts;
    }

    // Polls `done` until it holds (40 s at most).
    static void wait_until(const std::function<bool()>& done, const char* what)
    {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(40);
        while (!done())
        {
            // Checked only after done() has failed, so the condition is tried at least once. The
            // failure is not fatal: the callback returns and the run can still be ended.
            if (std::chrono::steady_clock::now() > deadline)
            {
                ADD_FAILURE() << "never happened: " << what;
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
        }
    }

    std::string watch_state() const
    {
        const Json status = Json::parse(request("/api/watch"), nullptr, false);
        return status.is_object() ? status.value("state", "") : "";
    }

    fs::path root_;
    std::string netns_;
};

TEST_F(ServeWatch, KilledMidWatchItResumesTheSameTargetsAndTheHistoryShowsTheGap)
{
    std::map<std::string, std::size_t> first_counts;
    HopwatchRun first = serve();
    // SIGKILL cannot be caught, so the program gets no chance to close its run in the history.
    first.signal = SIGKILL;
    first.on_trigger = [&] {
        wait_until([&] {
            first_counts = samples();
            // operator[] counts a host that has no samples yet as 0, so the poll goes on until
            // both have three.
            return first_counts["127.0.0.1"] >= 3 && first_counts["127.0.0.2"] >= 3;
        }, "samples of the first run");
    };
    const HopwatchResult killed = run_hopwatch(first);
    EXPECT_THAT(killed.err, HasSubstr("Watching 127.0.0.1, 127.0.0.2"));

    HopwatchRun second = serve();
    second.signal = SIGTERM;
    std::string paused, resumed;
    second.on_trigger = [&] {
        wait_until([&] {
            const auto counts = samples();
            // The history is cumulative, so the first run's counts are the base: if 4 samples were
            // seen then, 7 are needed now.
            return counts.count("127.0.0.1") && counts.at("127.0.0.1") >= first_counts["127.0.0.1"] + 3 &&
                   counts.at("127.0.0.2") >= first_counts["127.0.0.2"] + 3;
        }, "samples of the second run");
        // A manual ping from the browser: the watch stands aside for it, then comes back.
        EXPECT_EQ(request("/api/start", Json{{"operation", "ping"}, {"destinations", "127.0.0.3"},
                                             {"public_info", false}, {"trace_all_ips", false},
                                             {"enable_tracert", true}, {"enable_tracetcp", false}}),
                  "{}");
        // The assignment inside the condition keeps the last state seen, which is checked again
        // after the run.
        wait_until([&] { return (paused = watch_state()) == "paused"; }, "the watch paused");
        EXPECT_EQ(request("/api/stop", Json::object()), "{}");
        wait_until([&] { return (resumed = watch_state()) == "watching"; }, "the watch resumed");
    };
    const HopwatchResult stopped = run_hopwatch(second);
    EXPECT_EQ(stopped.exit_code, 0) << stopped.err;
    EXPECT_THAT(stopped.err, HasSubstr("Watching 127.0.0.1, 127.0.0.2"));
    EXPECT_EQ(paused, "paused");
    EXPECT_EQ(resumed, "watching");

    // Two reports of the second start: the one paused for the manual ping, and the one SIGTERM ended.
    std::vector<std::string> reports;
    for (const auto& entry : fs::directory_iterator(root_ / "out" / "watch"))
        reports.push_back(read_file(entry.path()));
    ASSERT_EQ(reports.size(), 2U) << stopped.err;
    // Directory order is unspecified, so the reports are joined and searched as one text.
    const std::string all = reports[0] + reports[1];
    EXPECT_THAT(all, HasSubstr("[Watch paused for a manual ping; it resumes when that run ends.]"));
    EXPECT_THAT(all, HasSubstr("[Watch stopped: the program ended; it resumes at the next start.]"));
    EXPECT_THAT(all, HasSubstr("Reply from 127.0.0.2"));

    HistoryOptions reading;
    reading.read_only = true;
    const HistoryStore history(root_ / "Hopwatch by vorn" / "history.sqlite", reading);
    // The upper bound, in milliseconds, lies in the year 2096, so the range takes in every run
    // made here.
    const std::vector<HistoryRun> runs = history.runs(0, 4'000'000'000'000);
    // Two starts give three runs, because the manual ping splits the second start in two.
    ASSERT_EQ(runs.size(), 3U);
    EXPECT_EQ(runs[0].note, "ended without a stop"); // the killed one, closed at its last sample
    EXPECT_EQ(runs[1].note, "paused for a manual ping");
    EXPECT_EQ(runs[2].note, "the program ended");
    for (const HistoryRun& run : runs)
        ASSERT_TRUE(run.end);
    const HistoryRange range = history.read(0, 4'000'000'000'000, HistoryLevel::raw);
    for (const char* host : {"127.0.0.1", "127.0.0.2"})
    {
        SCOPED_TRACE(host);
        ASSERT_TRUE(range.hosts.count(host));
        std::vector<std::size_t> per_run(runs.size());
        for (const HistoryBucket& sample : range.hosts.at(host))
        {
            bool inside = false;
            // Both ends count as inside. The killed run is closed at its last sample, so an
            // exclusive end would put that sample in a gap.
            for (std::size_t i = 0; i < runs.size(); ++i)
                if (sample.time >= runs[i].start && sample.time <= *runs[i].end)
                {
                    ++per_run[i];
                    inside = true;
                }
            EXPECT_TRUE(inside) << "a sample in a gap, at " << sample.time;
            EXPECT_EQ(sample.lost, 0);
        }
        // The third run has no minimum, as SIGTERM may follow soon after the watch resumes.
        EXPECT_GE(per_run[0], 3U);
        EXPECT_GE(per_run[1], 3U);
    }
    // The restart left a gap: the second run began after the first one's last sample.
    EXPECT_GT(runs[1].start, *runs[0].end);
}

} // namespace
} // namespace hopwatch
