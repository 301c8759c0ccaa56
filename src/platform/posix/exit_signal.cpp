#include "platform/exit_signal.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <stdexcept>
#include <system_error>
#include <thread>

namespace hopwatch::platform
{

namespace
{

constexpr std::array<int, 3> SIGNALS = {SIGINT, SIGTERM, SIGHUP};
constexpr char WAKE_TO_QUIT = 0;

// Write end of the pipe the handler reports into; -1 while no ExitSignal exists.
std::atomic<int> signal_pipe{-1};
static_assert(std::atomic<int>::is_always_lock_free);

// Only async-signal-safe work here: one byte into the pipe; the watcher thread does the rest.
extern "C" void on_signal(int number)
{
    const int saved_errno = errno;
    const int fd = signal_pipe.load();
    if (fd >= 0)
    {
        const char byte = static_cast<char>(number);
        // A full pipe already holds a wake-up, so a lost byte loses nothing.
        [[maybe_unused]] const ssize_t written = write(fd, &byte, 1);
    }
    errno = saved_errno;
}

[[noreturn]] void throw_errno(const char* what)
{
    throw std::system_error(errno, std::generic_category(), what);
}

} // namespace

struct ExitSignal::State
{
    std::shared_ptr<Event> event;
    int read_fd = -1;
    int write_fd = -1;
    std::array<struct sigaction, SIGNALS.size()> previous{};
    std::size_t installed = 0;
    std::atomic<bool> requested{false};
    std::thread watcher;

    void restore()
    {
        while (installed > 0)
        {
            --installed;
            sigaction(SIGNALS[installed], &previous[installed], nullptr);
        }
        signal_pipe.store(-1);
    }

    void close_pipe()
    {
        for (int* fd : {&read_fd, &write_fd})
            if (*fd >= 0)
            {
                close(*fd);
                *fd = -1;
            }
    }

    void watch()
    {
        for (;;)
        {
            char byte = 0;
            const ssize_t got = read(read_fd, &byte, 1);
            if (got < 0 && errno == EINTR)
                continue;
            if (got <= 0 || byte == WAKE_TO_QUIT)
                return;
            requested = true;
            event->set();
        }
    }
};

ExitSignal::ExitSignal(std::shared_ptr<Event> event) : state_(std::make_unique<State>())
{
    if (!event)
        throw std::invalid_argument("ExitSignal needs an event");
    state_->event = std::move(event);
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0)
        throw_errno("cannot create the exit signal pipe");
    state_->read_fd = fds[0];
    state_->write_fd = fds[1];
    // The handler must never block on a full pipe.
    if (fcntl(state_->write_fd, F_SETFL, O_NONBLOCK) != 0)
    {
        const int saved = errno;
        state_->close_pipe();
        throw std::system_error(saved, std::generic_category(), "cannot set up the exit signal pipe");
    }
    int expected = -1;
    if (!signal_pipe.compare_exchange_strong(expected, state_->write_fd))
    {
        state_->close_pipe();
        throw std::logic_error("only one ExitSignal may exist at a time");
    }

    struct sigaction action{};
    action.sa_handler = on_signal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (const int number : SIGNALS)
    {
        if (sigaction(number, &action, &state_->previous[state_->installed]) != 0)
        {
            const int saved = errno;
            state_->restore();
            state_->close_pipe();
            throw std::system_error(saved, std::generic_category(), "cannot install the exit signal handler");
        }
        ++state_->installed;
    }
    state_->watcher = std::thread([state = state_.get()] { state->watch(); });
}

ExitSignal::~ExitSignal()
{
    state_->restore();
    const char byte = WAKE_TO_QUIT;
    // The pipe is empty enough unless a flood of signals filled it; then closing the write end
    // ends the read just the same.
    if (write(state_->write_fd, &byte, 1) != 1)
    {
        close(state_->write_fd);
        state_->write_fd = -1;
    }
    state_->watcher.join();
    state_->close_pipe();
}

bool ExitSignal::requested() const
{
    return state_->requested.load();
}

} // namespace hopwatch::platform
