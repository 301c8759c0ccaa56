// Saved files under a process that dies at any moment (SIGKILL) or whose writes fail: the file
// under its real name is always the old or the new complete content, never a piece of one.
#include "cloud/cloud_connection.h"
#include "history/history_store.h"
#include "platform/files.h"
#include "platform/secret_store.h"
#include "settings/settings.h"
#include "trace/report_files.h"

#include "../platform/env_guard.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace hopwatch
{
namespace
{

namespace fs = std::filesystem;

std::string read_bytes(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// HOPWATCH_KILL_TRIALS raises the number of random kills (1000 for a thorough run).
int kill_trials()
{
    const char* text = std::getenv("HOPWATCH_KILL_TRIALS");
    return text != nullptr && std::atoi(text) > 0 ? std::atoi(text) : 20;
}

// Runs `work` in a child process; its exit status is 0 when `work` returned.
pid_t start_child(const std::function<void()>& work)
{
    const pid_t pid = ::fork();
    if (pid == 0)
    {
        try
        {
            work();
            std::_Exit(0);
        }
        catch (...)
        {
            std::_Exit(3);
        }
    }
    return pid;
}

int wait_child(pid_t pid)
{
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR)
    {}
    return status;
}

// Kills the child after a random time up to `longest`, or lets it finish first.
void kill_at_random(pid_t pid, std::chrono::microseconds longest, std::mt19937& random)
{
    std::uniform_int_distribution<long> delay(0, longest.count());
    std::this_thread::sleep_for(std::chrono::microseconds(delay(random)));
    ::kill(pid, SIGKILL);
    wait_child(pid);
}

// The range of kill times. A run of one outcome widens it (all killed early) or narrows it (all done),
// so both keep occurring however fast this machine is at the moment, e.g. under a sanitizer and load.
class KillWindow
{
public:
    explicit KillWindow(std::chrono::microseconds longest) : longest_(longest) {}

    std::chrono::microseconds longest() const { return longest_; }

    void record(bool completed)
    {
        streak_ = completed == last_ ? streak_ + 1 : 1;
        last_ = completed;
        if (streak_ < 16)
            return;
        longest_ = completed ? std::max(longest_ / 2, std::chrono::microseconds(1)) : longest_ * 2;
        streak_ = 0;
    }

private:
    std::chrono::microseconds longest_;
    bool last_ = false;
    int streak_ = 0;
};

std::chrono::microseconds time_of(const std::function<void()>& work)
{
    const auto start = std::chrono::steady_clock::now();
    const pid_t pid = start_child(work);
    EXPECT_EQ(wait_child(pid), 0);
    return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start);
}

class CrashSafetyTest : public testing::Test
{
protected:
    void SetUp() override
    {
        std::random_device random;
        root_ = fs::temp_directory_path() / ("hopwatch-crash-" + std::to_string(random()));
        fs::create_directories(root_);
        env_.set("LOCALAPPDATA", root_.string());
    }

    void TearDown() override
    {
        std::error_code ignored;
        fs::remove_all(root_, ignored);
    }

    fs::path root_;
    EnvGuard env_;
};

TEST_F(CrashSafetyTest, SettingsKilledAtRandomAreAlwaysOldOrNew)
{
    // A large value makes each save take long enough for kills to land inside it.
    const std::string padding(256 * 1024, 'x');
    const auto save = [&](int trial) {
        return [&, trial] {
            save_settings("/reports", OptionFlags().with(OptionFlag::trace_all_ips, trial % 2 == 0),
                          Json{{"trial", trial}, {"padding", padding}});
        };
    };
    KillWindow window(time_of(save(0)) * 2);
    std::mt19937 random(12345);
    int completed = 0;
    for (int trial = 1; trial <= kill_trials(); ++trial)
    {
        SCOPED_TRACE("trial " + std::to_string(trial));
        kill_at_random(start_child(save(trial)), window.longest(), random);
        const Json stored = Json::parse(read_bytes(settings_path()), nullptr, false);
        ASSERT_TRUE(stored.is_object()) << "damaged settings file";
        ASSERT_EQ(stored.at("padding"), padding);
        const int found = stored.at("trial").get<int>();
        ASSERT_TRUE(found == trial || found == trial - 1) << found;
        EXPECT_EQ(load_settings(), stored);
        window.record(found == trial);
        if (found == trial)
            ++completed;
        else // the next trial starts from this one's content
            save(trial)();
    }
    // Some kills came before the move and some after, or the test proved nothing.
    RecordProperty("completed", completed);
    EXPECT_GT(completed, 0);
    EXPECT_LT(completed, kill_trials());
}

TEST_F(CrashSafetyTest, AccountKilledAtRandomIsAlwaysOldOrNewAndStaysLinked)
{
    // No session bus: the credentials go to the private file, whose bytes the test can read.
    env_.set("DBUS_SESSION_BUS_ADDRESS", std::nullopt);
    env_.set("XDG_RUNTIME_DIR", std::nullopt);
    const fs::path folder = root_ / "data";
    const std::string padding(256 * 1024, 'x');
    const auto credentials = [&](int trial) {
        return Json{{"token", "token-" + std::to_string(trial)},
                    {"device_id", "device-" + std::to_string(trial)},
                    {"share_key", "key"},
                    {"name", padding}};
    };
    const auto save = [&](int trial) {
        return [&, trial] {
            CloudOptions options;
            options.folder = folder;
            options.endpoint = {"https://127.0.0.1:9", {}}; // nothing listens: the job loop stays offline
            CloudConnection connection(std::move(options));
            if (!connection.save_credentials(credentials(trial)))
                std::_Exit(4);
            std::_Exit(0); // no offline notice: the child ends as a killed one would
        };
    };
    ASSERT_EQ(wait_child(start_child(save(0))), 0);
    KillWindow window(time_of(save(1)) * 2);
    std::mt19937 random(54321);
    int completed = 0;
    int previous = 1;
    for (int trial = 2; trial <= kill_trials() + 1; ++trial)
    {
        SCOPED_TRACE("trial " + std::to_string(trial));
        kill_at_random(start_child(save(trial)), window.longest(), random);
        // Sealed for this machine: a torn file would not open.
        Json stored;
        try
        {
            stored =
                Json::parse(platform::open_for_machine(read_bytes(folder / "account.bin"), platform::this_machine()),
                            nullptr, false);
        }
        catch (const platform::DataProtectionError&)
        {}
        ASSERT_TRUE(stored.is_object()) << "damaged account.bin";
        const std::string token = stored.value("token", std::string());
        ASSERT_TRUE(token == "token-" + std::to_string(trial) || token == "token-" + std::to_string(previous)) << token;
        EXPECT_EQ(stored.at("name"), padding);
        window.record(token == "token-" + std::to_string(trial));
        if (token == "token-" + std::to_string(trial))
        {
            ++completed;
            previous = trial;
        }
    }
    // A fresh start reads the link back.
    CloudOptions options;
    options.folder = folder;
    options.endpoint = {"https://127.0.0.1:9", {}};
    CloudConnection connection(std::move(options));
    EXPECT_TRUE(connection.linked());
    EXPECT_EQ(connection.device_id(), "device-" + std::to_string(previous));
    connection.shutdown();
    RecordProperty("completed", completed);
    EXPECT_GT(completed, 0);
    EXPECT_LT(completed, kill_trials());
}

TEST_F(CrashSafetyTest, ReportsKilledAtRandomAreCompleteOrAbsent)
{
    const fs::path folder = root_ / "reports";
    std::string content;
    for (int line = 0; content.size() < 2 * 1024 * 1024; ++line)
        content += "Hop " + std::to_string(line) + "  192.0.2.1  1.234 ms\n";
    std::string on_disk;
    for (const char c : content)
        on_disk += c == '\n' ? std::string("\r\n") : std::string(1, c);
    const auto write = [&](int trial) {
        return [&, trial] { write_report(folder, "report " + std::to_string(trial) + ".txt", content); };
    };
    KillWindow window(time_of(write(0)) * 2);
    std::mt19937 random(54321);
    int complete = 0;
    for (int trial = 1; trial <= kill_trials(); ++trial)
    {
        SCOPED_TRACE("trial " + std::to_string(trial));
        kill_at_random(start_child(write(trial)), window.longest(), random);
        const fs::path report = folder / ("report " + std::to_string(trial) + ".txt");
        window.record(fs::exists(report));
        if (!fs::exists(report))
            continue;
        ASSERT_EQ(fs::file_size(report), on_disk.size()) << "half-written report under its name";
        ASSERT_EQ(read_bytes(report), on_disk);
        ++complete;
    }
    RecordProperty("complete", complete);
    EXPECT_GT(complete, 0);
    EXPECT_LT(complete, kill_trials());
}

// The deterministic case of the one above: a writer killed halfway leaves no file under the name,
// and the name is still free for the next save.
TEST_F(CrashSafetyTest, WriterKilledHalfwayLeavesTheNameFree)
{
    const fs::path folder = root_ / "reports";
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t pid = start_child([&] {
        platform::write_new_file(folder, "trace.txt", [&](std::FILE* file, const fs::path&) {
            std::fputs("first half\r\n", file);
            std::fflush(file);
            [[maybe_unused]] const ssize_t sent = ::write(ready[1], "x", 1);
            ::pause();
        });
    });
    char byte = 0;
    ASSERT_EQ(::read(ready[0], &byte, 1), 1);
    ::kill(pid, SIGKILL);
    wait_child(pid);
    ::close(ready[0]);
    ::close(ready[1]);

    EXPECT_FALSE(fs::exists(folder / "trace.txt"));
    const fs::path saved = platform::write_new_file(
        folder, "trace.txt", [](std::FILE* file, const fs::path&) { std::fputs("complete\r\n", file); });
    EXPECT_EQ(saved, folder / "trace.txt");
    EXPECT_EQ(read_bytes(saved), "complete\r\n");
}

// A killed writer's hidden temporary file goes with the next save to the folder; one that a live
// writer still holds stays, however old.
TEST_F(CrashSafetyTest, NextSaveRemovesWhatKilledWritersLeft)
{
    const fs::path folder = root_ / "reports";
    const auto paused_writer = [&](const std::string& name, int ready) {
        return start_child([&, name, ready] {
            platform::write_new_file(folder, name, [&](std::FILE* file, const fs::path&) {
                std::fputs("first half\r\n", file);
                std::fflush(file);
                [[maybe_unused]] const ssize_t sent = ::write(ready, "x", 1);
                ::pause();
            });
        });
    };
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t killed = paused_writer("killed.txt", ready[1]);
    const pid_t live = paused_writer("live.txt", ready[1]);
    char bytes[2] = {};
    ASSERT_EQ(::read(ready[0], &bytes[0], 1), 1);
    ASSERT_EQ(::read(ready[0], &bytes[1], 1), 1);
    ::kill(killed, SIGKILL);
    wait_child(killed);

    // Both hidden files look old enough to be stale.
    std::vector<fs::path> hidden;
    for (const auto& entry : fs::directory_iterator(folder))
        hidden.push_back(entry.path());
    ASSERT_EQ(hidden.size(), 2u);
    for (const fs::path& path : hidden)
        fs::last_write_time(path, fs::file_time_type::clock::now() - std::chrono::minutes(5));
    // Other names, and a writer's file that is still fresh, stay.
    std::ofstream(folder / "notes.tmp") << "mine";
    std::ofstream(folder / ".fresh.txt.7.tmp") << "mine";
    fs::create_directory(folder / ".folder.1.tmp");
    fs::last_write_time(folder / "notes.tmp", fs::file_time_type::clock::now() - std::chrono::minutes(5));

    write_report(folder, "next.txt", "next\n");
    ::kill(live, SIGKILL);
    wait_child(live);
    ::close(ready[0]);
    ::close(ready[1]);

    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder))
        names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    ASSERT_EQ(names.size(), 5u);
    EXPECT_EQ(names[0], ".folder.1.tmp");
    EXPECT_EQ(names[1], ".fresh.txt.7.tmp");
    EXPECT_TRUE(names[2].starts_with(".live.txt.")) << names[2];
    EXPECT_EQ(names[3], "next.txt");
    EXPECT_EQ(names[4], "notes.tmp");
}

// Writes that fail (here: the file-size limit, as on a full disk) leave the old file as it was.
TEST_F(CrashSafetyTest, FailedWritesKeepTheOldFile)
{
    save_settings("/old", OptionFlags());
    const std::string old_settings = read_bytes(settings_path());
    const fs::path folder = root_ / "reports";
    const fs::path old_report = write_report(folder, "r.txt", "old report\n");

    const pid_t pid = start_child([&] {
        ::signal(SIGXFSZ, SIG_IGN);
        const rlimit limit{64, 64};
        ::setrlimit(RLIMIT_FSIZE, &limit);
        int failures = 0;
        try
        {
            save_settings("/new", OptionFlags().with(OptionFlag::trace_all_ips, true),
                          Json{{"padding", std::string(4096, 'y')}});
        }
        catch (const fs::filesystem_error&)
        {
            ++failures;
        }
        try
        {
            write_report(folder, "r.txt", std::string(4096, 'z'));
        }
        catch (const fs::filesystem_error&)
        {
            ++failures;
        }
        std::_Exit(failures == 2 ? 0 : 1);
    });
    EXPECT_EQ(wait_child(pid), 0) << "a write past the limit did not fail";

    EXPECT_EQ(read_bytes(settings_path()), old_settings);
    EXPECT_EQ(read_bytes(old_report), "old report\r\n");
    // Nothing else is left behind: no temporary file, no "r (2).txt".
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder))
        names.push_back(entry.path().filename().string());
    EXPECT_EQ(names, std::vector<std::string>{"r.txt"});
    EXPECT_FALSE(fs::exists(settings_path().parent_path() / "settings.tmp"));
}

TEST_F(CrashSafetyTest, HistoryKilledDuringWritesStaysReadableWithWholeBatches)
{
    const fs::path path = root_ / "history.sqlite";
    constexpr int BATCH = 64;
    constexpr int BATCHES = 40;
    // Each child adds BATCHES batches after what is there, one transaction each.
    const auto write = [&] {
        HistoryStore store(path);
        if (!store.take_notice().empty())
            std::_Exit(5);
        const HistoryRange before = store.read(0, 4'000'000'000'000, HistoryLevel::minute);
        HistoryTime time = 1'800'000'000'000;
        for (const auto& [host, buckets] : before.hosts)
            time = std::max(time, buckets.back().time + HISTORY_MINUTE);
        for (int batch = 0; batch < BATCHES; ++batch)
        {
            std::vector<HistorySample> samples;
            for (int i = 0; i < BATCH; ++i)
                samples.push_back({"host-" + std::to_string(i) + ".example", time, i % 7 == 0 ? std::nullopt
                                                                                          : std::optional(1.0 + i)});
            time += 1000;
            if (!store.append(samples))
                std::_Exit(6);
        }
    };
    KillWindow window(time_of(write) * 2);
    std::mt19937 random(2027);
    int completed = 0;
    std::int64_t previous = BATCH * BATCHES; // the timing run's
    for (int trial = 1; trial <= kill_trials(); ++trial)
    {
        SCOPED_TRACE("trial " + std::to_string(trial));
        const pid_t child = start_child(write);
        std::uniform_int_distribution<long> delay(0, window.longest().count());
        std::this_thread::sleep_for(std::chrono::microseconds(delay(random)));
        ::kill(child, SIGKILL);
        const int status = wait_child(child);
        const bool finished = WIFEXITED(status);
        if (finished)
        {
            ASSERT_EQ(WEXITSTATUS(status), 0);
        }
        HistoryStore store(path);
        ASSERT_TRUE(store.take_notice().empty()) << "the database was damaged";
        std::int64_t raw = 0, rolled = 0, hourly = 0;
        for (const auto& [host, buckets] : store.read(0, 4'000'000'000'000, HistoryLevel::raw).hosts)
            raw += static_cast<std::int64_t>(buckets.size());
        for (const auto& [host, buckets] : store.read(0, 4'000'000'000'000, HistoryLevel::minute).hosts)
            for (const HistoryBucket& bucket : buckets)
                rolled += bucket.count;
        for (const auto& [host, buckets] : store.read(0, 4'000'000'000'000, HistoryLevel::hour).hosts)
            for (const HistoryBucket& bucket : buckets)
                hourly += bucket.count;
        // Whole batches only, the roll-ups in step with the samples, and nothing committed lost.
        EXPECT_EQ(raw % BATCH, 0);
        EXPECT_EQ(rolled, raw);
        EXPECT_EQ(hourly, raw);
        EXPECT_GE(raw, previous);
        if (finished)
        {
            EXPECT_EQ(raw, previous + BATCH * BATCHES);
        }
        previous = raw;
        window.record(finished);
        completed += finished ? 1 : 0;
    }
    RecordProperty("completed", completed);
    EXPECT_LT(completed, kill_trials());
}

} // namespace
} // namespace hopwatch
