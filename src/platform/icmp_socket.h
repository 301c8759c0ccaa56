#pragma once

#include "platform/icmp.h"

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

// One ICMP socket per IP version shared by every target of a run, driven by one event loop:
// requests go out without waiting, and whatever answers arrived is read when the socket is ready.
namespace hopwatch::platform
{

// False where the system offers no such socket (then each target gets its own IcmpEcho).
bool icmp_socket_available();

// The reverse name of an address literal; empty when it has none or the lookup fails. Blocks.
std::string reverse_name(const std::string& address);

// One answer read from a shared socket: an echo reply, an ICMP error quoting one of our requests,
// or (datagram sockets) a local error the system queued for one.
struct IcmpAnswer
{
    bool reply = false;       // an echo reply; otherwise an error about a request
    bool send_failed = false; // the error arose here, not at a router: `code` as for a failed send
    std::uint32_t code = 0;   // IP status of an error (SUCCESS for replies)
    std::uint16_t identifier = 0;
    std::uint16_t sequence = 0;
    std::array<std::uint8_t, 16> target{}; // where the request went (errors) or who replied (replies)
    std::string from;                      // the host that sent the answer
    std::size_t bytes = 0;                 // replies: data size
    std::optional<int> ttl;                // IPv4 replies
    std::int64_t arrived_ns = 0;           // receive time on the wall clock, in ns
};

// What one send came to.
struct IcmpSent
{
    bool failed = false;
    std::uint32_t code = 0;   // as for a failed send
    std::int64_t sent_ns = 0; // wall clock right before the request left
};

class IcmpSocket
{
public:
    // Every request carries `payload`; replies that do not echo it are someone else's.
    // Throws UserError with the permission text when neither socket kind may be opened.
    IcmpSocket(int version, std::span<const std::uint8_t> payload);
    ~IcmpSocket();
    IcmpSocket(const IcmpSocket&) = delete;
    IcmpSocket& operator=(const IcmpSocket&) = delete;

    int version() const;
    // For poll: readable for answers, POLLERR for the datagram socket's error queue.
    int descriptor() const;
    bool uses_raw_socket() const;

    // One echo request; `ttl` unset: the system's default. Does not wait.
    IcmpSent send(const IpAddress& target, std::uint16_t sequence, std::optional<int> ttl);

    // Appends every answer queued now to `answers`, without waiting. Answers to requests of other
    // programs are left out; those to our requests are not checked against what is in flight.
    void receive(std::vector<IcmpAnswer>& answers);

    // The identifier our requests carry (the kernel's on datagram sockets, known after a send).
    std::uint16_t identifier() const;

private:
    struct State;
    std::unique_ptr<State> state_;
};

// Where a probe loop sleeps: until a socket has answers, another thread wakes it, or the time is up.
class LoopWaiter
{
public:
    LoopWaiter();
    ~LoopWaiter();
    LoopWaiter(const LoopWaiter&) = delete;
    LoopWaiter& operator=(const LoopWaiter&) = delete;

    // Any thread.
    void wake();
    // Fills `ready` with the sockets that have something to read; `timeout` unset: no limit.
    void wait(std::span<IcmpSocket* const> sockets, std::optional<std::chrono::nanoseconds> timeout,
              std::vector<IcmpSocket*>& ready);

private:
    struct State;
    std::unique_ptr<State> state_;
};

} // namespace hopwatch::platform
