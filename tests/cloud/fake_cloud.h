#pragma once

// Runs fake_cloud.py with Debian's Python on loopback with certificates made for the run, and talks to it over its
// stdin and stdout.
#include "cloud/cloud_connection.h"
#include "common/json.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "common/user_error.h"

namespace hopwatch::test
{

// A fresh folder per test, removed at the end.
class TempFolder
{
public:
    TempFolder()
    {
        std::string pattern = (std::filesystem::temp_directory_path() / "hopwatch-cloud-XXXXXX").string();
        if (!::mkdtemp(pattern.data()))
            throw std::runtime_error("mkdtemp failed");
        path_ = pattern;
    }
    ~TempFolder()
    {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

// A child process with a pipe each way: `to` is its standard input, `from` its standard output. Only the
// child's own ends survive its exec, so other children never hold these pipes open.
struct PipedChild
{
    pid_t pid = -1;
    int to = -1;
    int from = -1;
};

inline PipedChild spawn_piped(std::vector<std::string> words)
{
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0)
        throw std::runtime_error("pipe failed");
    std::vector<char*> arguments;
    for (std::string& word : words)
        arguments.push_back(word.data());
    arguments.push_back(nullptr);
    const pid_t pid = ::fork();
    if (pid == 0)
    {
        ::dup2(in[0], 0);
        ::dup2(out[1], 1);
        ::execvp(arguments[0], arguments.data());
        ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    return {pid, in[1], out[0]};
}

class FakeCloud
{
public:
    // `certificate` is "service" (localhost and 127.0.0.1) or "other" (a name nobody asks for).
    explicit FakeCloud(const std::filesystem::path& certs, const std::string& certificate = "service")
        : FakeCloud(certs, certificate, {})
    {}

    // `launcher` runs it elsewhere (e.g. {"ip", "netns", "exec", NAME}); `listen` adds its --bind and --port.
    FakeCloud(const std::filesystem::path& certs, const std::string& certificate,
              const std::vector<std::string>& launcher, const std::vector<std::string>& listen = {})
    {
        const std::string script = std::string(HOPWATCH_CLOUD_TESTS) + "/fake_cloud.py";
        const std::string cert = (certs / (certificate + ".pem")).string();
        const std::string key = (certs / (certificate + ".key")).string();
        std::vector<std::string> words = launcher;
        for (const std::string& word :
             {std::string("/usr/bin/python3"), script, std::string("--cert"), cert, std::string("--key"), key})
            words.push_back(word);
        words.insert(words.end(), listen.begin(), listen.end());
        const PipedChild child = spawn_piped(std::move(words));
        pid_ = child.pid;
        to_ = ::fdopen(child.to, "w");
        from_ = ::fdopen(child.from, "r");
        const std::string first = line();
        if (!first.starts_with("PORT "))
            throw std::runtime_error("fake cloud did not start: " + first);
        port_ = std::stoi(first.substr(5));
    }

    ~FakeCloud()
    {
        std::fclose(to_);
        ::kill(pid_, SIGTERM);
        ::waitpid(pid_, nullptr, 0);
        std::fclose(from_);
    }

    FakeCloud(const FakeCloud&) = delete;
    FakeCloud& operator=(const FakeCloud&) = delete;

    std::string origin() const { return "https://localhost:" + std::to_string(port_); }

    Json command(const Json& order)
    {
        const std::string text = order.dump() + "\n";
        std::fputs(text.c_str(), to_);
        std::fflush(to_);
        return Json::parse(line());
    }

    Json requests(const std::string& path = "") { return command({{"cmd", "requests"}, {"path", path}})["requests"]; }
    // Waits until `count` requests to paths starting with `path` have arrived; returns them.
    Json wait(const std::string& path, std::size_t count, int seconds = 20)
    {
        const Json answer = command({{"cmd", "wait"}, {"path", path}, {"count", count}, {"timeout", seconds}});
        EXPECT_TRUE(answer.at("ok").get<bool>()) << "waiting for " << count << " requests to " << path;
        return answer.at("requests");
    }
    void misbehave(const Json& rule) { command({{"cmd", "misbehave"}, {"rule", rule}}); }
    void set(const std::string& key, const Json& value) { command({{"cmd", "set"}, {"key", key}, {"value", value}}); }

private:
    std::string line()
    {
        std::string text;
        char buffer[65536];
        while (std::fgets(buffer, sizeof buffer, from_))
        {
            text += buffer;
            if (!text.empty() && text.back() == '\n')
            {
                text.pop_back();
                return text;
            }
        }
        return text;
    }

    pid_t pid_ = -1;
    int port_ = 0;
    FILE* to_ = nullptr;
    FILE* from_ = nullptr;
};

// Certificates made once per test program.
inline const std::filesystem::path& test_certificates()
{
    static TempFolder folder;
    static const bool made = [] {
        const std::string command =
            std::string(HOPWATCH_CLOUD_TESTS) + "/make_certs.sh '" + folder.path().string() + "' localhost";
        return std::system(command.c_str()) == 0;
    }();
    if (!made)
        throw std::runtime_error("could not make the test certificates");
    return folder.path();
}

// Time for the job loop that moves only when the test lets it: every wait is recorded and, once granted,
// moves the clock on by its length.
class StepClock : public CloudClock
{
public:
    double now() override
    {
        const std::scoped_lock guard(lock_);
        return now_;
    }

    // Time that passes during the loop's work, such as a request.
    void advance(double seconds)
    {
        const std::scoped_lock guard(lock_);
        now_ += seconds;
    }

    void wait(Event& stop, double seconds) override
    {
        std::unique_lock guard(lock_);
        waits_.push_back(seconds);
        changed_.notify_all();
        // The stop flag has no hook of its own here, so it is looked at often.
        while (budget_ == 0 && !stop.is_set())
            changed_.wait_for(guard, std::chrono::milliseconds(5));
        if (stop.is_set())
            return;
        --budget_;
        now_ += seconds;
    }

    // Lets the loop finish `cycles` more waits.
    void allow(int cycles)
    {
        const std::scoped_lock guard(lock_);
        budget_ += cycles;
        changed_.notify_all();
    }

    // Until the loop has asked for `count` waits in all; true when it did.
    bool wait_for_waits(std::size_t count, std::chrono::seconds timeout = std::chrono::seconds(20))
    {
        std::unique_lock guard(lock_);
        return changed_.wait_for(guard, timeout, [&] { return waits_.size() >= count; });
    }

    std::vector<double> waits()
    {
        const std::scoped_lock guard(lock_);
        return waits_;
    }

private:
    std::mutex lock_;
    std::condition_variable changed_;
    double now_ = 1000;
    int budget_ = 0;
    std::vector<double> waits_;
};

// The desktop side of the bridge: a state snapshot to read and a record of the actions asked for.
struct FakeBridge
{
    std::mutex lock;
    Json state = Json{{"running", false}, {"npcap_installed", true}, {"operation", "trace"}};
    std::vector<std::pair<std::string, Json>> calls;
    std::string refuse_start;
    std::string fail_state;
    // Runs on every action, before it is answered.
    std::function<void(const std::string& action)> on_call;

    static Bridge function(const std::shared_ptr<FakeBridge>& bridge)
    {
        return [bridge](const std::string& action, const Json& data) -> Json {
            const std::scoped_lock guard(bridge->lock);
            bridge->calls.emplace_back(action, data);
            if (bridge->on_call)
                bridge->on_call(action);
            if (action == "state" && !bridge->fail_state.empty())
                throw UserError(bridge->fail_state);
            if (action == "state")
                return bridge->state;
            if (action == "cloud_start" && !bridge->refuse_start.empty())
                throw UserError(bridge->refuse_start);
            return Json::object();
        };
    }

    std::vector<Json> calls_of(const std::string& action)
    {
        const std::scoped_lock guard(lock);
        std::vector<Json> found;
        for (const auto& [name, data] : calls)
            if (name == action)
                found.push_back(data);
        return found;
    }
};

// Polls `condition` until it holds or 20 seconds pass; for outcomes of background threads.
inline bool eventually(const std::function<bool()>& condition)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!condition())
    {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

} // namespace hopwatch::test
