#pragma once

#include "platform/icmp.h"

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>

namespace hopwatch
{

// One thread that sends every echo request of a run over one ICMP socket per IP version and
// matches the answers by sequence (and the quoted header of ICMP errors), with timers for the
// probes' schedule: a wake-up per batch of sends and per batch of answers, none in between.
class EchoLoop
{
public:
    using Clock = std::chrono::steady_clock;
    using Task = std::function<void()>;
    // What a probe came to: an answer, a failed send, or REQ_TIMED_OUT. `rtt_ms` is set for
    // every answer from the network (echo replies and ICMP errors alike).
    using Done = std::function<void(const platform::EchoResult& result)>;

    explicit EchoLoop(std::span<const std::uint8_t> payload);
    ~EchoLoop(); // as finish() and join(): timers are dropped, probes in flight still end
    EchoLoop(const EchoLoop&) = delete;
    EchoLoop& operator=(const EchoLoop&) = delete;

    // Any thread: runs `task` on the loop thread soon.
    void post(Task task);

    // Loop thread only, from here on.
    // Runs `task` at `when` (or at once when it is past).
    void at(Clock::time_point when, Task task);
    // The time the current batch of work started: tasks due together see the same time.
    Clock::time_point now() const;
    // Sends one echo request; `done` runs once, with its answer or when `timeout` passed. Throws
    // UserError when no ICMP socket of the target's version may be opened here.
    void send(const platform::IpAddress& target, std::optional<int> ttl, std::chrono::milliseconds timeout, Done done);

    // Any thread: the loop ends once every probe in flight got its answer or timed out; no timer
    // runs after this. `finished` runs on the loop thread then.
    void finish(Task finished);
    // Waits for the thread; after finish() it ends within the longest probe timeout.
    void join();

private:
    struct State;
    std::shared_ptr<State> state_;
};

} // namespace hopwatch
