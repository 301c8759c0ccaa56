#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <system_error>

namespace hopwatch::platform
{

// A socket as the system names it: a descriptor here, a SOCKET on Windows (both fit, and -1 is
// neither a valid descriptor nor a valid SOCKET).
using SocketHandle = std::intptr_t;
inline constexpr SocketHandle NO_SOCKET = -1;

enum class SocketEvent
{
    readable,
    writable,
};

enum class IoStatus
{
    done,        // `count` bytes moved; a receive of 0 bytes means the peer closed its side
    would_block, // nothing to do until the socket is ready
    interrupted, // try again at once
    failed,      // `error` says why
};

struct IoResult
{
    IoStatus status = IoStatus::done;
    std::size_t count = 0;
    std::error_code error;
};

struct SendPart
{
    const void* data = nullptr;
    std::size_t size = 0;
};

// The peer of an accepted connection, in network byte order.
struct PeerAddress
{
    bool v6 = false;
    std::array<unsigned char, 16> bytes{}; // the first 4 for IPv4
    std::uint32_t scope = 0;
};

struct Accepted
{
    IoStatus status = IoStatus::done;
    SocketHandle socket = NO_SOCKET;
    PeerAddress peer;
    std::error_code error;
};

// Waits up to `timeout` for `event`; false when the time ran out. Also true when the socket has
// failed or was shut down, so that the call that follows reports it, and possibly before it is
// ready: the caller then tries its call again.
bool wait_socket(SocketHandle socket, SocketEvent event, std::chrono::milliseconds timeout);

// Raised by one thread to end another's wait_socket_or_wake at once. Here an eventfd; on
// Windows a flag that the wait looks at between slices of its poll.
class WakeSignal
{
public:
    // Throws std::system_error when the system has no handle to spare.
    WakeSignal();
    ~WakeSignal();
    WakeSignal(const WakeSignal&) = delete;
    WakeSignal& operator=(const WakeSignal&) = delete;

    // Stays raised: every wait from now on ends at once.
    void raise();
    bool raised() const { return raised_.load(); }
    std::intptr_t handle() const { return handle_; }

private:
    std::atomic<bool> raised_{false};
    std::intptr_t handle_ = -1;
};

enum class WaitResult
{
    ready,     // the socket may be ready: try the call
    woken,     // the signal was raised
    timed_out,
};

// Waits for `event` on `socket` (nothing for NO_SOCKET) until `wake` is raised, or until
// `timeout` has passed when there is one: an idle caller sleeps without waking up.
WaitResult wait_socket_or_wake(SocketHandle socket, SocketEvent event, const WakeSignal& wake,
                               std::optional<std::chrono::milliseconds> timeout = std::nullopt);

IoResult receive(SocketHandle socket, void* data, std::size_t size);

// Sends the parts in one call (at most 16 are taken); never raises a signal for a closed peer.
IoResult send_parts(SocketHandle socket, std::span<const SendPart> parts);

// Takes one waiting connection off a listening socket, non-blocking and not inherited by
// child processes.
Accepted accept_connection(SocketHandle listening);

// Sets up a listening socket for wait_and_accept.
void share_listener(SocketHandle listening);

// Waits for a connection on `listening` (set up with share_listener) and takes it as
// accept_connection does. Many threads may wait on one listener at once: each connection is handed
// to one of them, and a waiting thread never wakes for nothing. Once interrupt_accepts ran it
// returns at once, failed with std::errc::operation_canceled.
Accepted wait_and_accept(SocketHandle listening, const WakeSignal& wake);

// Raises `wake` and ends every wait_and_accept on `listening`, now and later: the listener takes no
// more connections. It must still be closed, once no thread can be in wait_and_accept on it.
void interrupt_accepts(SocketHandle listening, WakeSignal& wake);

// Bytes that arrived and were not read yet.
std::size_t pending_bytes(SocketHandle socket);

bool shutdown_send(SocketHandle socket);

// Ends both directions, so that a thread waiting on the socket wakes and sees it closed.
void shutdown_both(SocketHandle socket);

void close_socket(SocketHandle socket);

} // namespace hopwatch::platform
