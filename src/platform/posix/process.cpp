#include "platform/process.h"
#include "platform/posix/unique_fd.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <system_error>
#include <thread>

extern char** environ;

namespace hopwatch::platform
{

long current_process_id()
{
    return static_cast<long>(getpid());
}

namespace
{

std::system_error system_error(int code, const char* what)
{
    return std::system_error(code, std::generic_category(), what);
}

// Close-on-exec, so that a command started at the same time on another thread never
// holds our pipe open.
void make_pipe(UniqueFd& read_end, UniqueFd& write_end)
{
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0)
        throw system_error(errno, "pipe");
    read_end.reset(fds[0]);
    write_end.reset(fds[1]);
}

class SpawnActions
{
public:
    SpawnActions()
    {
        if (int rc = posix_spawn_file_actions_init(&actions_); rc != 0)
            throw system_error(rc, "posix_spawn_file_actions_init");
    }
    ~SpawnActions() { posix_spawn_file_actions_destroy(&actions_); }
    SpawnActions(const SpawnActions&) = delete;
    SpawnActions& operator=(const SpawnActions&) = delete;
    posix_spawn_file_actions_t* get() { return &actions_; }

private:
    posix_spawn_file_actions_t actions_;
};

class SpawnAttributes
{
public:
    SpawnAttributes()
    {
        if (int rc = posix_spawnattr_init(&attributes_); rc != 0)
            throw system_error(rc, "posix_spawnattr_init");
    }
    ~SpawnAttributes() { posix_spawnattr_destroy(&attributes_); }
    SpawnAttributes(const SpawnAttributes&) = delete;
    SpawnAttributes& operator=(const SpawnAttributes&) = delete;
    posix_spawnattr_t* get() { return &attributes_; }

private:
    posix_spawnattr_t attributes_;
};

void check(int rc, const char* what)
{
    if (rc != 0)
        throw system_error(rc, what);
}

// Starts `args` (searched on PATH) with the given file actions and attributes; returns its pid.
pid_t spawn(const std::vector<std::string>& args, SpawnActions& actions, SpawnAttributes& attributes)
{
    std::vector<char*> argv;
    argv.reserve(args.size() + 1);
    for (const std::string& arg : args)
        argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    pid_t pid = -1;
    if (int rc = posix_spawnp(&pid, argv[0], actions.get(), attributes.get(), argv.data(), environ); rc != 0)
        throw system_error(rc, args.front().c_str());
    return pid;
}

} // namespace

void start_detached(const std::vector<std::string>& args)
{
    if (args.empty())
        throw system_error(EINVAL, "empty command");
    SpawnActions actions;
    check(posix_spawn_file_actions_addopen(actions.get(), STDIN_FILENO, "/dev/null", O_RDONLY, 0), "spawn");
    check(posix_spawn_file_actions_addclosefrom_np(actions.get(), 3), "spawn");
    SpawnAttributes attributes;
    check(posix_spawnattr_setflags(attributes.get(), POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK), "spawn");
    sigset_t signals;
    sigemptyset(&signals);
    check(posix_spawnattr_setsigmask(attributes.get(), &signals), "spawn");
    const pid_t pid = spawn(args, actions, attributes);
    // Reaped by whoever adopts it once this process has gone; until then a zombie costs nothing.
    std::thread([pid] { ::waitpid(pid, nullptr, 0); }).detach();
}

struct Process::State
{
    pid_t pid = -1;
    UniqueFd output;
    UniqueFd wake_read;
    UniqueFd wake_write;
    UniqueFd exit_watch; // pidfd: readable once the process has ended; unset where the kernel has none
    std::mutex mutex;    // guards exited and exit_code
    bool exited = false;
    int exit_code = 0;
};

Process::Process(const std::vector<std::string>& args) : state_(std::make_unique<State>())
{
    if (args.empty())
        throw system_error(EINVAL, "empty command");

    UniqueFd write_end;
    make_pipe(state_->output, write_end);
    make_pipe(state_->wake_read, state_->wake_write);

    SpawnActions actions;
    check(posix_spawn_file_actions_addopen(actions.get(), STDIN_FILENO, "/dev/null", O_RDONLY, 0), "spawn");
    check(posix_spawn_file_actions_adddup2(actions.get(), write_end.get(), STDOUT_FILENO), "spawn");
    check(posix_spawn_file_actions_adddup2(actions.get(), write_end.get(), STDERR_FILENO), "spawn");
    // Descriptors that some library opened without close-on-exec (a listening socket) stay here.
    check(posix_spawn_file_actions_addclosefrom_np(actions.get(), 3), "spawn");

    // A process group of its own lets kill() end the command's children too.
    SpawnAttributes attributes;
    check(posix_spawnattr_setflags(attributes.get(),
                                   POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF),
          "spawn");
    check(posix_spawnattr_setpgroup(attributes.get(), 0), "spawn");
    sigset_t signals;
    sigemptyset(&signals);
    check(posix_spawnattr_setsigmask(attributes.get(), &signals), "spawn");
    sigaddset(&signals, SIGPIPE);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGHUP);
    check(posix_spawnattr_setsigdefault(attributes.get(), &signals), "spawn");

    const pid_t pid = spawn(args, actions, attributes);
    state_->pid = pid;
    // Not reaped yet, so the pid cannot have been reused.
    // (Through syscall: Debian 12's <sys/pidfd.h> lacks the C linkage block.)
    state_->exit_watch.reset(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
}

Process::~Process()
{
    if (state_ == nullptr)
        return;
    kill();
    wait();
}

std::string Process::read_some(std::size_t max)
{
    std::string out(max, '\0');
    for (;;)
    {
        pollfd fds[2] = {{state_->output.get(), POLLIN, 0}, {state_->wake_read.get(), POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0)
        {
            if (errno == EINTR)
                continue;
            throw system_error(errno, "poll");
        }
        if (fds[1].revents != 0)
            return {};
        const ssize_t n = ::read(state_->output.get(), out.data(), max);
        if (n < 0)
        {
            if (errno == EINTR || errno == EAGAIN)
                continue;
            throw system_error(errno, "read");
        }
        out.resize(static_cast<std::size_t>(n));
        return out;
    }
}

void Process::interrupt_read()
{
    const char byte = 1;
    // A full wake pipe already wakes the reader, so a failed write changes nothing.
    [[maybe_unused]] ssize_t written = ::write(state_->wake_write.get(), &byte, 1);
}

void Process::kill()
{
    std::lock_guard lock(state_->mutex);
    // The group id is the child's pid; it is only safe to use while the child is not reaped.
    if (!state_->exited)
        ::kill(-state_->pid, SIGKILL);
}

int Process::wait()
{
    // Wait without reaping, so that kill() from another thread can still use the group id.
    siginfo_t info{};
    while (::waitid(P_PID, static_cast<id_t>(state_->pid), &info, WEXITED | WNOWAIT) < 0)
    {
        if (errno != EINTR)
            break; // already reaped by another caller
    }
    std::lock_guard lock(state_->mutex);
    if (state_->exited)
        return state_->exit_code;
    int status = 0;
    while (::waitpid(state_->pid, &status, 0) < 0)
    {
        if (errno != EINTR)
            throw system_error(errno, "waitpid");
    }
    state_->exited = true;
    if (WIFEXITED(status))
        state_->exit_code = WEXITSTATUS(status);
    else if (WIFSIGNALED(status))
        state_->exit_code = -WTERMSIG(status);
    return state_->exit_code;
}

std::optional<int> Process::wait_for(std::chrono::milliseconds timeout)
{
    {
        std::lock_guard lock(state_->mutex);
        if (state_->exited)
            return state_->exit_code;
    }
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    if (state_->exit_watch.get() >= 0)
    {
        pollfd fd{state_->exit_watch.get(), POLLIN, 0};
        const auto ms = std::max<long long>(0, timeout.count());
        const int ready = ::poll(&fd, 1, static_cast<int>(std::min<long long>(ms, 1'000'000)));
        if (ready <= 0)
            return std::nullopt; // time up, or a signal: the caller asks again
        return wait();
    }
    for (;;)
    {
        siginfo_t info{};
        const int rc = ::waitid(P_PID, static_cast<id_t>(state_->pid), &info, WEXITED | WNOHANG | WNOWAIT);
        if (rc != 0 && errno == EINTR)
            continue;
        if (rc != 0 || info.si_pid != 0)
            return wait(); // ended, or already reaped by another caller
        if (std::chrono::steady_clock::now() >= deadline)
            return std::nullopt;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

} // namespace hopwatch::platform
