/*
 * Gives the Windows build an IcmpSocket that cannot be constructed, and a LoopWaiter that is a
 * plain wake flag behind a mutex and a condition variable. icmp_socket_available answers false and
 * the constructor throws, so the other IcmpSocket methods just return fixed values or do nothing.
 * LoopWaiter::wait blocks until wake is called from another thread or the timeout passes.
 */
#include "platform/icmp_socket.h"

#include "common/user_error.h"

#include <condition_variable>
#include <mutex>

// Windows sends echo requests through its ICMP helper, one target at a time: no shared socket.
namespace hopwatch::platform
{

bool icmp_socket_available()
{
    return false;
}

std::string reverse_name(const std::string&)
{
    return {};
}

struct IcmpSocket::State
{
};

IcmpSocket::IcmpSocket(int, std::span<const std::uint8_t>)
{
    throw UserError("Shared ICMP sockets are not available on this system.");
}

IcmpSocket::~IcmpSocket() = default;

int IcmpSocket::version() const
{
    return 4;
}

int IcmpSocket::descriptor() const
{
    return -1;
}

bool IcmpSocket::uses_raw_socket() const
{
    return false;
}

std::uint16_t IcmpSocket::identifier() const
{
    return 0;
}

IcmpSent IcmpSocket::send(const IpAddress&, std::uint16_t, std::optional<int>)
{
    return {true, ip_status::GENERAL_FAILURE, 0};
}

void IcmpSocket::receive(std::vector<IcmpAnswer>&)
{}

struct LoopWaiter::State
{
    std::mutex lock;
    std::condition_variable changed;
    // Stays set until a wait clears it, so a wake that comes before the wait is not lost, and
    // several wakes in between count as one.
    bool woken = false;
};

LoopWaiter::LoopWaiter() : state_(std::make_unique<State>())
{}

LoopWaiter::~LoopWaiter() = default;

void LoopWaiter::wake()
{
    {
        std::lock_guard guard(state_->lock);
        state_->woken = true;
    }
    state_->changed.notify_all();
}

void LoopWaiter::wait(std::span<IcmpSocket* const>, std::optional<std::chrono::nanoseconds> timeout,
                      std::vector<IcmpSocket*>& ready)
{
    // No socket is watched here, so the list comes back empty.
    ready.clear();
    std::unique_lock guard(state_->lock);
    if (timeout)
        state_->changed.wait_for(guard, *timeout, [this] { return state_->woken; });
    else
        state_->changed.wait(guard, [this] { return state_->woken; });
    state_->woken = false;
}

} // namespace hopwatch::platform
