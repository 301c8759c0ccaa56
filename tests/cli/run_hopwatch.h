#pragma once

// Runs the real hopwatch executable (HOPWATCH_EXECUTABLE) with its own environment, collecting
// standard output and standard error apart, and can signal it once its progress shows a text.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <vector>

extern char** environ;

namespace hopwatch::testing
{

struct HopwatchRun
{
    // Arguments after the executable; `prefix` comes before it (for example `ip netns exec NS`).
    std::vector<std::string> args;
    std::vector<std::string> prefix;
    // Set or replaced in the inherited environment.
    std::map<std::string, std::string> env;
    // When standard error first contains this text, on_trigger runs and then the signal is sent.
    std::string trigger;
    int signal = SIGINT;
    std::function<void()> on_trigger;
    std::chrono::seconds timeout{120};
    // Above 0: standard error is a terminal of this width instead of a pipe.
    int terminal_columns = 0;
};

struct HopwatchResult
{
    int exit_code = -1; // the negated signal number when a signal ended it
    std::string out;
    std::string err;
    bool signalled = false;
};

inline HopwatchResult run_hopwatch(const HopwatchRun& run)
{
    HopwatchResult result;
    std::vector<std::string> argv_text = run.prefix;
    argv_text.push_back(HOPWATCH_EXECUTABLE);
    argv_text.insert(argv_text.end(), run.args.begin(), run.args.end());
    std::vector<char*> argv;
    for (std::string& item : argv_text)
        argv.push_back(item.data());
    argv.push_back(nullptr);

    std::map<std::string, std::string> variables;
    for (char** entry = environ; *entry != nullptr; ++entry)
    {
        const std::string text = *entry;
        const auto equals = text.find('=');
        if (equals != std::string::npos)
            variables[text.substr(0, equals)] = text.substr(equals + 1);
    }
    for (const auto& [name, value] : run.env)
        variables[name] = value;
    std::vector<std::string> env_text;
    for (const auto& [name, value] : variables)
        env_text.push_back(name + "=" + value);
    std::vector<char*> envp;
    for (std::string& item : env_text)
        envp.push_back(item.data());
    envp.push_back(nullptr);

    int out_pipe[2], err_pipe[2];
    if (pipe2(out_pipe, O_CLOEXEC) != 0 || pipe2(err_pipe, O_CLOEXEC) != 0)
    {
        ADD_FAILURE() << "pipe: " << std::strerror(errno);
        return result;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
    std::string terminal_name;
    if (run.terminal_columns > 0)
    {
        // The child opens the terminal's other side itself, so it goes away when the child ends.
        const int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        winsize size{};
        size.ws_row = 24;
        size.ws_col = static_cast<unsigned short>(run.terminal_columns);
        if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0 || ioctl(master, TIOCSWINSZ, &size) != 0)
        {
            ADD_FAILURE() << "pseudo terminal: " << std::strerror(errno);
            return result;
        }
        terminal_name = ptsname(master);
        close(err_pipe[0]);
        err_pipe[0] = master;
        posix_spawn_file_actions_addopen(&actions, 2, terminal_name.c_str(), O_RDWR | O_NOCTTY, 0);
    }
    else
        posix_spawn_file_actions_adddup2(&actions, err_pipe[1], 2);
    pid_t pid = 0;
    const int spawned = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    close(out_pipe[1]);
    close(err_pipe[1]);
    if (spawned != 0)
    {
        close(out_pipe[0]);
        close(err_pipe[0]);
        ADD_FAILURE() << "cannot start " << argv[0] << ": " << std::strerror(spawned);
        return result;
    }

    const auto deadline = std::chrono::steady_clock::now() + run.timeout;
    pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
    int open_pipes = 2;
    while (open_pipes > 0)
    {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0)
        {
            ADD_FAILURE() << "hopwatch did not end in time; stderr so far:\n" << result.err;
            kill(pid, SIGKILL);
            break;
        }
        if (poll(fds, 2, static_cast<int>(std::min<long long>(left.count(), 500))) < 0 && errno != EINTR)
            break;
        for (int i = 0; i < 2; ++i)
        {
            if (fds[i].fd < 0 || (fds[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0)
                continue;
            char buffer[4096];
            const ssize_t got = read(fds[i].fd, buffer, sizeof buffer);
            if (got <= 0)
            {
                close(fds[i].fd);
                fds[i].fd = -1;
                --open_pipes;
                continue;
            }
            (i == 0 ? result.out : result.err).append(buffer, static_cast<std::size_t>(got));
        }
        if (!run.trigger.empty() && !result.signalled && result.err.find(run.trigger) != std::string::npos)
        {
            if (run.on_trigger)
                run.on_trigger();
            kill(pid, run.signal);
            result.signalled = true;
        }
    }
    for (const pollfd& fd : fds)
        if (fd.fd >= 0)
            close(fd.fd);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR)
    {}
    result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
    return result;
}

// The value of the last "Saved: PATH" line of standard error; empty when there is none.
inline std::string saved_path(const std::string& err)
{
    const std::string marker = "Saved: ";
    const auto at = err.rfind(marker);
    if (at == std::string::npos)
        return {};
    const auto end = err.find('\n', at);
    return err.substr(at + marker.size(), end == std::string::npos ? std::string::npos : end - at - marker.size());
}

} // namespace hopwatch::testing
