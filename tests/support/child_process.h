#pragma once

// A program started by a test, its output captured. posix_spawn keeps the parent's memory out of the
// child's hands: QProcess's vfork-style clone runs the child on the parent's thread state, after which
// ThreadSanitizer no longer sees the parent's main thread lock anything.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace hopwatch::test
{

// Reaps the child `pid` once it has ended, woken by its end (a pidfd), or gives up at `deadline`.
// Its wait status, or none when it still runs then.
inline std::optional<int> reap_by(pid_t pid, std::chrono::steady_clock::time_point deadline)
{
    int ended = -1; // opened only when there is something to wait for
    std::optional<int> result;
    for (;;)
    {
        int status = 0;
        if (::waitpid(pid, &status, WNOHANG) == pid)
        {
            result = status;
            break;
        }
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
        if (left <= 0)
            break;
        if (ended < 0 && (ended = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0))) < 0)
            break;
        pollfd fd{ended, POLLIN, 0};
        ::poll(&fd, 1, static_cast<int>(std::min<long long>(left, 60000)));
    }
    if (ended >= 0)
        ::close(ended);
    return result;
}

class ChildProcess
{
public:
    // Variables to set, or to remove when nullopt, over this process's environment.
    using Changes = std::map<std::string, std::optional<std::string>>;

    ChildProcess() = default;
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    ~ChildProcess()
    {
        if (running())
        {
            ::kill(pid_, SIGKILL);
            wait(5000);
        }
        stop_ = true;
        if (reader_.joinable())
            reader_.join();
    }

    // Starts `program`, looked up in PATH; throws when it cannot be run.
    void start(const std::string& program, const std::vector<std::string>& arguments, const Changes& changes = {})
    {
        if (pid_ > 0)
            throw std::logic_error("already started");
        std::map<std::string, std::string> variables;
        for (char** entry = environ; *entry; ++entry)
        {
            const std::string text = *entry;
            const auto equals = text.find('=');
            if (equals != std::string::npos)
                variables.emplace(text.substr(0, equals), text.substr(equals + 1));
        }
        for (const auto& [name, value] : changes)
        {
            if (value)
                variables[name] = *value;
            else
                variables.erase(name);
        }
        std::vector<std::string> environment;
        for (const auto& [name, value] : variables)
            environment.push_back(name + "=" + value);
        std::vector<std::string> words{program};
        words.insert(words.end(), arguments.begin(), arguments.end());

        int out[2], err[2];
        if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0)
            throw std::runtime_error("pipe failed");
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
        posix_spawn_file_actions_adddup2(&actions, err[1], STDERR_FILENO);
        const int rc = ::posix_spawnp(&pid_, program.c_str(), &actions, nullptr, pointers(words).data(),
                                      pointers(environment).data());
        posix_spawn_file_actions_destroy(&actions);
        ::close(out[1]);
        ::close(err[1]);
        if (rc != 0)
        {
            ::close(out[0]);
            ::close(err[0]);
            pid_ = -1;
            throw std::runtime_error("cannot run " + program + ": " + std::strerror(rc));
        }
        reader_ = std::thread([this, out = out[0], err = err[0]] { read(out, err); });
    }

    pid_t pid() const { return pid_; }

    // Reaps the child once it has ended; from then on its whole output is here.
    bool running()
    {
        if (pid_ <= 0 || status_)
            return false;
        const std::optional<int> status = reap_by(pid_, std::chrono::steady_clock::now());
        if (!status)
            return true;
        ended(*status);
        return false;
    }

    // Waits for the end without serving any event loop; false when it is still running.
    bool wait(int timeout_ms)
    {
        if (pid_ <= 0 || status_)
            return true;
        const std::optional<int> status =
            reap_by(pid_, std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms));
        if (!status)
            return false;
        ended(*status);
        return true;
    }

    void terminate() { signal(SIGTERM); }
    void kill() { signal(SIGKILL); }

    // The exit code; nullopt while running or when a signal ended it.
    std::optional<int> exit_code()
    {
        if (running() || !status_ || !WIFEXITED(*status_))
            return std::nullopt;
        return WEXITSTATUS(*status_);
    }

    std::string out() const
    {
        const std::scoped_lock lock(mutex_);
        return out_;
    }

    std::string err() const
    {
        const std::scoped_lock lock(mutex_);
        return err_;
    }

    // The complete lines written to standard output so far, without their line ends.
    std::vector<std::string> lines() const
    {
        std::vector<std::string> result;
        const std::string text = out();
        std::size_t start = 0;
        for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
        {
            std::string line = text.substr(start, end - start);
            if (!line.empty() && line.back() == '\r')
                line.pop_back();
            result.push_back(std::move(line));
        }
        return result;
    }

private:
    static std::vector<char*> pointers(std::vector<std::string>& words)
    {
        std::vector<char*> result;
        for (std::string& word : words)
            result.push_back(word.data());
        result.push_back(nullptr);
        return result;
    }

    void ended(int status)
    {
        status_ = status;
        // Its output ends when the last holder of the pipes goes, normally at once.
        std::unique_lock lock(mutex_);
        drained_.wait_for(lock, std::chrono::seconds(5), [this] { return done_; });
    }

    void signal(int number)
    {
        if (running())
            ::kill(pid_, number);
    }

    void read(int out, int err)
    {
        pollfd fds[2] = {{out, POLLIN, 0}, {err, POLLIN, 0}};
        int open = 2;
        char buffer[65536];
        while (open > 0 && !stop_)
        {
            if (::poll(fds, 2, 100) <= 0)
                continue;
            for (int n = 0; n < 2; ++n)
            {
                if (fds[n].fd < 0 || fds[n].revents == 0)
                    continue;
                const ssize_t got = ::read(fds[n].fd, buffer, sizeof buffer);
                if (got > 0)
                {
                    const std::scoped_lock lock(mutex_);
                    (n == 0 ? out_ : err_).append(buffer, static_cast<std::size_t>(got));
                    continue;
                }
                if (got < 0 && errno == EINTR)
                    continue;
                ::close(fds[n].fd);
                fds[n].fd = -1;
                --open;
            }
        }
        for (const pollfd& fd : fds)
            if (fd.fd >= 0)
                ::close(fd.fd);
        const std::scoped_lock lock(mutex_);
        done_ = true;
        drained_.notify_all();
    }

    pid_t pid_ = -1;
    std::optional<int> status_;
    std::atomic<bool> stop_ = false;
    std::thread reader_;
    mutable std::mutex mutex_;
    std::condition_variable drained_;
    bool done_ = false;
    std::string out_;
    std::string err_;
};

} // namespace hopwatch::test
