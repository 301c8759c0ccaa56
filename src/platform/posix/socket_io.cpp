#include "platform/socket_io.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>

namespace hopwatch::platform
{
namespace
{

int descriptor(SocketHandle socket)
{
    return static_cast<int>(socket);
}

IoResult failure(int code)
{
    if (code == EAGAIN || code == EWOULDBLOCK)
        return {IoStatus::would_block, 0, {}};
    if (code == EINTR)
        return {IoStatus::interrupted, 0, {}};
    return {IoStatus::failed, 0, std::error_code(code, std::system_category())};
}

} // namespace

bool wait_socket(SocketHandle socket, SocketEvent event, std::chrono::milliseconds timeout)
{
    pollfd ready{descriptor(socket), static_cast<short>(event == SocketEvent::readable ? POLLIN : POLLOUT), 0};
    const int result = ::poll(&ready, 1, static_cast<int>(std::clamp<std::int64_t>(timeout.count(), 0, 1 << 30)));
    // An interrupted or failed wait lets the caller look at the clock and the socket again.
    return result != 0;
}

WakeSignal::WakeSignal()
{
    const int event = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (event < 0)
        throw std::system_error(errno, std::system_category(), "eventfd");
    handle_ = event;
}

WakeSignal::~WakeSignal()
{
    ::close(static_cast<int>(handle_));
}

void WakeSignal::raise()
{
    raised_ = true;
    // Never read back, so the descriptor stays readable for every later wait.
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t written = ::write(static_cast<int>(handle_), &one, sizeof one);
}

WaitResult wait_socket_or_wake(SocketHandle socket, SocketEvent event, const WakeSignal& wake,
                               std::optional<std::chrono::milliseconds> timeout)
{
    if (wake.raised())
        return WaitResult::woken;
    std::array<pollfd, 2> ready{};
    ready[0] = pollfd{static_cast<int>(wake.handle()), POLLIN, 0};
    nfds_t count = 1;
    if (socket != NO_SOCKET)
        ready[count++] =
            pollfd{descriptor(socket), static_cast<short>(event == SocketEvent::readable ? POLLIN : POLLOUT), 0};
    const int wait = timeout ? static_cast<int>(std::clamp<std::int64_t>(timeout->count(), 0, 1 << 30)) : -1;
    const int result = ::poll(ready.data(), count, wait);
    if (wake.raised())
        return WaitResult::woken;
    // An interrupted or failed wait lets the caller try its call and look again.
    return result == 0 ? WaitResult::timed_out : WaitResult::ready;
}

IoResult receive(SocketHandle socket, void* data, std::size_t size)
{
    const ssize_t count = ::recv(descriptor(socket), data, size, 0);
    if (count >= 0)
        return {IoStatus::done, static_cast<std::size_t>(count), {}};
    return failure(errno);
}

IoResult send_parts(SocketHandle socket, std::span<const SendPart> parts)
{
    std::array<iovec, 16> vectors{};
    const std::size_t count = std::min(parts.size(), vectors.size());
    for (std::size_t i = 0; i < count; ++i)
        vectors[i] = iovec{const_cast<void*>(parts[i].data), parts[i].size};
    msghdr message{};
    message.msg_iov = vectors.data();
    message.msg_iovlen = count;
    const ssize_t sent = ::sendmsg(descriptor(socket), &message, MSG_NOSIGNAL);
    if (sent >= 0)
        return {IoStatus::done, static_cast<std::size_t>(sent), {}};
    return failure(errno);
}

Accepted accept_connection(SocketHandle listening)
{
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    // Blocks only on a listener in blocking mode (wait_and_accept's).
    const int socket =
        ::accept4(descriptor(listening), reinterpret_cast<sockaddr*>(&address), &length, SOCK_NONBLOCK | SOCK_CLOEXEC);
    Accepted accepted;
    if (socket < 0)
    {
        const int code = errno;
        // A connection the client gave up before it was taken is no failure of the listener.
        const IoResult result = failure(code == ECONNABORTED ? EINTR : code);
        accepted.status = result.status;
        accepted.error = result.error;
        return accepted;
    }
    accepted.socket = socket;
    if (address.ss_family == AF_INET)
    {
        const auto& v4 = reinterpret_cast<const sockaddr_in&>(address);
        std::memcpy(accepted.peer.bytes.data(), &v4.sin_addr.s_addr, 4);
    }
    else if (address.ss_family == AF_INET6)
    {
        const auto& v6 = reinterpret_cast<const sockaddr_in6&>(address);
        accepted.peer.v6 = true;
        std::memcpy(accepted.peer.bytes.data(), v6.sin6_addr.s6_addr, 16);
        accepted.peer.scope = v6.sin6_scope_id;
    }
    return accepted;
}

void share_listener(SocketHandle listening)
{
    // Threads blocked in accept wait exclusively: the kernel wakes one of them per connection,
    // where a poll on the listener would wake them all.
    const int flags = ::fcntl(descriptor(listening), F_GETFL);
    if (flags < 0 || ::fcntl(descriptor(listening), F_SETFL, flags & ~O_NONBLOCK) != 0)
        throw std::system_error(errno, std::system_category(), "fcntl");
    // A connection is handed over once its first bytes are there, so the thread that takes it
    // reads at once instead of sleeping a second time; a silent one comes after a second anyway.
    const int seconds = 1;
    if (::setsockopt(descriptor(listening), IPPROTO_TCP, TCP_DEFER_ACCEPT, &seconds, sizeof seconds) != 0)
        throw std::system_error(errno, std::system_category(), "setsockopt");
}

Accepted wait_and_accept(SocketHandle listening, const WakeSignal& wake)
{
    Accepted accepted;
    if (!wake.raised())
        accepted = accept_connection(listening);
    if (wake.raised())
    {
        if (accepted.socket != NO_SOCKET)
            ::close(descriptor(accepted.socket));
        accepted = Accepted{};
        accepted.status = IoStatus::failed;
        accepted.error = std::make_error_code(std::errc::operation_canceled);
    }
    return accepted;
}

void interrupt_accepts(SocketHandle listening, WakeSignal& wake)
{
    wake.raise();
    // A listener that is shut down wakes every thread blocked in accept, and fails later accepts.
    ::shutdown(descriptor(listening), SHUT_RDWR);
}

std::size_t pending_bytes(SocketHandle socket)
{
    int count = 0;
    return ::ioctl(descriptor(socket), FIONREAD, &count) == 0 && count > 0 ? static_cast<std::size_t>(count) : 0;
}

bool shutdown_send(SocketHandle socket)
{
    return ::shutdown(descriptor(socket), SHUT_WR) == 0;
}

void shutdown_both(SocketHandle socket)
{
    ::shutdown(descriptor(socket), SHUT_RDWR);
}

void close_socket(SocketHandle socket)
{
    ::close(descriptor(socket));
}

} // namespace hopwatch::platform
