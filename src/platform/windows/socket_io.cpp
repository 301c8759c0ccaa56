/*
 * Wraps Winsock calls so that callers get a status and an error code instead of a thread-wide last
 * error. Reads, sends and accepts are meant to be tried first and waited for on would_block. A
 * WakeSignal cannot interrupt a poll, so waits are cut into slices of 100 ms and the flag is
 * looked at between them. wait_and_accept() joins that wait to accept_connection() until there is
 * a result other than would_block.
 */
#include "platform/socket_io.h"

#include "platform/windows/system_error.h"

#include <winsock2.h>
#include <ws2tcpip.h>

#include <algorithm>
#include <climits>
#include <cstring>

namespace hopwatch::platform
{
namespace
{

SOCKET native(SocketHandle socket)
{
    return static_cast<SOCKET>(socket);
}

// would_block and interrupted carry no error code, as the caller is to wait or call again; other
// codes are failures with their Win32 text.
IoResult failure(int code)
{
    if (code == WSAEWOULDBLOCK)
        return {IoStatus::would_block, 0, {}};
    if (code == WSAEINTR)
        return {IoStatus::interrupted, 0, {}};
    return {IoStatus::failed, 0, std::error_code(code, win32_category())};
}

} // namespace

// True means "try the call again", not "the socket is ready". With 250 ms the poll lasts at most
// 100 ms and the result is true either way; with 80 ms a quiet socket gives false. A negative
// timeout polls once without waiting.
bool wait_socket(SocketHandle socket, SocketEvent event, std::chrono::milliseconds timeout)
{
    // A poll in progress does not end when another thread shuts the socket down, so long waits
    // are cut short: the caller tries its call again, and on a shut-down socket that fails.
    constexpr std::chrono::milliseconds SLICE{100};
    WSAPOLLFD ready{};
    ready.fd = native(socket);
    ready.events = event == SocketEvent::readable ? POLLRDNORM : POLLWRNORM;
    const auto wait = std::clamp<std::int64_t>(timeout.count(), 0, SLICE.count());
    // Also true when the poll itself fails (-1): the caller's next call then reports the error.
    if (::WSAPoll(&ready, 1, static_cast<INT>(wait)) != 0)
        return true;
    return timeout > SLICE;
}

WakeSignal::WakeSignal() = default;

WakeSignal::~WakeSignal() = default;

void WakeSignal::raise()
{
    // Only sets the flag, so a waiter may notice it up to one slice later.
    raised_ = true;
}

WaitResult wait_socket_or_wake(SocketHandle socket, SocketEvent event, const WakeSignal& wake,
                               std::optional<std::chrono::milliseconds> timeout)
{
    // WSAPoll takes sockets only, so the signal is looked at between slices of the wait.
    constexpr std::chrono::milliseconds SLICE{100};
    // Fixed once, so that the slices together keep to the timeout; without one the wait has no end
    // of its own.
    const auto deadline = timeout ? std::optional(std::chrono::steady_clock::now() + *timeout) : std::nullopt;
    for (;;)
    {
        if (wake.raised())
            return WaitResult::woken;
        auto slice = SLICE;
        if (deadline)
        {
            // Rounded up: 0.4 ms left becomes a slice of 1 ms, where rounding down would report
            // the time-out early.
            const auto left =
                std::chrono::ceil<std::chrono::milliseconds>(*deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0)
                return WaitResult::timed_out;
            slice = std::min(slice, left);
        }
        // Without a socket this is a plain sleep that the signal can end.
        if (socket == NO_SOCKET)
        {
            ::Sleep(static_cast<DWORD>(slice.count()));
            continue;
        }
        WSAPOLLFD ready{};
        ready.fd = native(socket);
        ready.events = event == SocketEvent::readable ? POLLRDNORM : POLLWRNORM;
        // A signal raised during the poll wins over a ready socket. A poll error counts as ready,
        // so the caller's next call meets it.
        if (::WSAPoll(&ready, 1, static_cast<INT>(slice.count())) != 0)
            return wake.raised() ? WaitResult::woken : WaitResult::ready;
    }
}

IoResult receive(SocketHandle socket, void* data, std::size_t size)
{
    // recv takes an int length, so a larger buffer is filled in part. A count of 0 for a non-empty
    // buffer means the peer has finished sending.
    const int count =
        ::recv(native(socket), static_cast<char*>(data), static_cast<int>(std::min<std::size_t>(size, INT_MAX)), 0);
    if (count != SOCKET_ERROR)
        return {IoStatus::done, static_cast<std::size_t>(count), {}};
    return failure(::WSAGetLastError());
}

// Offers at most 16 parts in one call: of 20, the last 4 are left out. The caller has to go on
// from the returned byte count, which may also end inside a part.
IoResult send_parts(SocketHandle socket, std::span<const SendPart> parts)
{
    std::array<WSABUF, 16> buffers{};
    const std::size_t count = std::min(parts.size(), buffers.size());
    for (std::size_t i = 0; i < count; ++i)
    {
        // WSABUF has no const form; WSASend does not write to the buffers.
        buffers[i].buf = static_cast<CHAR*>(const_cast<void*>(parts[i].data));
        buffers[i].len = static_cast<ULONG>(std::min<std::size_t>(parts[i].size, ULONG_MAX));
    }
    DWORD sent = 0;
    if (::WSASend(native(socket), buffers.data(), static_cast<DWORD>(count), &sent, 0, nullptr, nullptr) == 0)
        return {IoStatus::done, sent, {}};
    return failure(::WSAGetLastError());
}

Accepted accept_connection(SocketHandle listening)
{
    sockaddr_storage address{};
    int length = sizeof address;
    const SOCKET socket = ::accept(native(listening), reinterpret_cast<sockaddr*>(&address), &length);
    Accepted accepted;
    if (socket == INVALID_SOCKET)
    {
        const int code = ::WSAGetLastError();
        // The peer dropped its connection while it was waiting to be accepted. The listener still
        // works, so this is reported as interrupted, not failed.
        const IoResult result = failure(code == WSAECONNRESET ? WSAEINTR : code);
        accepted.status = result.status;
        accepted.error = result.error;
        return accepted;
    }
    u_long non_blocking = 1;
    // A child process that inherited the handle would keep the connection open after it is closed
    // here.
    if (::ioctlsocket(socket, FIONBIO, &non_blocking) != 0 ||
        !::SetHandleInformation(reinterpret_cast<HANDLE>(socket), HANDLE_FLAG_INHERIT, 0))
    {
        // Read before closesocket, which may replace the code.
        const IoResult result = failure(static_cast<int>(::GetLastError()));
        ::closesocket(socket);
        // Set outright, because failure() gives some codes another status.
        accepted.status = IoStatus::failed;
        accepted.error = result.error;
        return accepted;
    }
    accepted.socket = static_cast<SocketHandle>(socket);
    // An IPv4 peer fills the first 4 bytes, an IPv6 peer all 16 and the scope.
    if (address.ss_family == AF_INET)
    {
        const auto& v4 = reinterpret_cast<const sockaddr_in&>(address);
        std::memcpy(accepted.peer.bytes.data(), &v4.sin_addr, 4);
    }
    else if (address.ss_family == AF_INET6)
    {
        const auto& v6 = reinterpret_cast<const sockaddr_in6&>(address);
        accepted.peer.v6 = true;
        std::memcpy(accepted.peer.bytes.data(), &v6.sin6_addr, 16);
        accepted.peer.scope = v6.sin6_scope_id;
    }
    return accepted;
}

void share_listener(SocketHandle)
{
    // The listener stays non-blocking: wait_and_accept polls it between looks at the signal.
}

Accepted wait_and_accept(SocketHandle listening, const WakeSignal& wake)
{
    for (;;)
    {
        if (wait_socket_or_wake(listening, SocketEvent::readable, wake) == WaitResult::woken)
        {
            Accepted canceled;
            canceled.status = IoStatus::failed;
            canceled.error = std::make_error_code(std::errc::operation_canceled);
            return canceled;
        }
        // Another waiting thread may have taken the connection.
        Accepted accepted = accept_connection(listening);
        if (accepted.status != IoStatus::would_block)
            return accepted;
    }
}

void interrupt_accepts(SocketHandle, WakeSignal& wake)
{
    wake.raise();
}

// A failed query also gives 0, so 0 does not prove that the socket is still usable.
std::size_t pending_bytes(SocketHandle socket)
{
    u_long count = 0;
    return ::ioctlsocket(native(socket), FIONREAD, &count) == 0 ? static_cast<std::size_t>(count) : 0;
}

bool shutdown_send(SocketHandle socket)
{
    return ::shutdown(native(socket), SD_SEND) == 0;
}

void shutdown_both(SocketHandle socket)
{
    ::shutdown(native(socket), SD_BOTH);
}

void close_socket(SocketHandle socket)
{
    ::closesocket(native(socket));
}

} // namespace hopwatch::platform
