/*
 * Drives echo probes from one thread: each pass runs posted tasks, ends probes whose time is up,
 * runs due timers, then sleeps until a socket has answers, the next due time comes or another
 * thread wakes it. Other threads hand work over under the lock and then wake the waiter; the maps
 * and sockets belong to the loop thread and need no lock. A sent probe sits in `pending` and
 * `deadlines` under one key, and its answer or its timeout, whichever comes first, removes both
 * entries and runs the callback.
 */
#include "ping/echo_loop.h"

#include "common/user_error.h"
#include "platform/icmp_packet.h"
#include "platform/icmp_socket.h"

#include <array>
#include <cerrno>
#include <map>
#include <mutex>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <vector>

namespace hopwatch
{

namespace
{

using platform::EchoResult;
namespace ip_status = platform::ip_status;

// Low 16 bits of the wall clock's tick count, so runs started at different moments seldom begin at
// the same sequence.
std::uint16_t first_sequence()
{
    return static_cast<std::uint16_t>(std::chrono::system_clock::now().time_since_epoch().count() & 0xffff);
}

} // namespace

struct EchoLoop::State
{
    struct Pending
    {
        std::array<std::uint8_t, 16> target{};
        std::int64_t sent_ns = 0;
        Clock::time_point sent;
        Done done;
        // Multimap iterators survive other inserts and erases, so this removes exactly the probe's
        // own entry even when several share a deadline.
        std::multimap<Clock::time_point, std::uint32_t>::iterator deadline;
    };

    std::vector<std::uint8_t> payload;
    platform::LoopWaiter waiter;
    std::thread thread;

    std::mutex lock; // guards `posted`, `finishing`, `finished`
    std::vector<Task> posted;
    bool finishing = false;
    Task finished;

    // Loop thread only.
    Clock::time_point batch_time = Clock::now();
    std::multimap<Clock::time_point, Task> timers;
    std::multimap<Clock::time_point, std::uint32_t> deadlines;    // probe keys by timeout
    std::unordered_map<std::uint32_t, Pending> pending;           // by version << 16 | sequence
    std::array<std::unique_ptr<platform::IcmpSocket>, 2> sockets; // IPv4, IPv6
    std::array<std::string, 2> socket_errors;
    std::array<std::uint16_t, 2> sequences{};
    std::vector<platform::IcmpAnswer> answers;
    // The loop thread's copy of `finishing`, taken in take_posted(), so at() and run_timers() can
    // read it without the lock.
    bool stopping = false;
    bool quit = false;

    static std::size_t slot(int version) { return version == 6 ? 1 : 0; }

    // Opens the socket on the first send of its IP version and seeds that version's sequence
    // counter then. A refusal is remembered as text and thrown again without another attempt to
    // open.
    platform::IcmpSocket& socket(int version)
    {
        const std::size_t index = slot(version);
        if (!sockets[index])
        {
            // Once refused, refused for the rest of the run: each probe says why.
            if (!socket_errors[index].empty())
                throw UserError(socket_errors[index]);
            try
            {
                sockets[index] = std::make_unique<platform::IcmpSocket>(version, payload);
            }
            catch (const UserError& error)
            {
                socket_errors[index] = error.what();
                throw;
            }
            sequences[index] = first_sequence();
        }
        return *sockets[index];
    }

    void wake_up() { waiter.wake(); }

    void complete(std::uint32_t key, const EchoResult& result)
    {
        auto found = pending.find(key);
        if (found == pending.end())
            return;
        // The callback is moved out and both entries are gone before it runs, because it may call
        // send() and change these maps. The deadline goes first: its iterator lives in the pending
        // entry.
        Done done = std::move(found->second.done);
        deadlines.erase(found->second.deadline);
        pending.erase(found);
        done(result);
    }

    void take_answers(platform::IcmpSocket& socket, const Clock::time_point woke)
    {
        answers.clear();
        socket.receive(answers);
        for (const platform::IcmpAnswer& answer : answers)
        {
            // IPv4 sequence 5 gives 0x40005 and IPv6 sequence 5 gives 0x60005, so the versions
            // never collide.
            const std::uint32_t key = static_cast<std::uint32_t>(socket.version()) << 16 | answer.sequence;
            const auto found = pending.find(key);
            if (found == pending.end())
                continue; // late, or not ours
            const Pending& probe = found->second;
            // An error must quote a request to this target; another target's with a reused sequence is not it.
            if (!answer.reply && !answer.send_failed && answer.target != probe.target)
                continue;
            EchoResult result;
            result.send_failed = answer.send_failed;
            result.code = answer.reply ? ip_status::SUCCESS : answer.code;
            result.bytes = answer.bytes;
            result.ttl = answer.ttl;
            result.reply_address = answer.from;
            result.identifier = answer.identifier;
            result.sequence = answer.sequence;
            if (!answer.send_failed)
                result.rtt_ms = platform::round_trip_ms(probe.sent_ns, answer.arrived_ns, woke - probe.sent);
            complete(key, result);
        }
    }

    // Each turn relies on complete() to erase the first deadline. A callback that sends again with
    // a positive timeout gets a deadline after `now`, so it cannot keep this loop going.
    void expire(Clock::time_point now)
    {
        while (!deadlines.empty() && deadlines.begin()->first <= now)
        {
            const std::uint32_t key = deadlines.begin()->second;
            EchoResult timed_out;
            timed_out.send_failed = true;
            timed_out.code = ip_status::REQ_TIMED_OUT;
            complete(key, timed_out);
        }
    }

    void run_timers(Clock::time_point now)
    {
        while (!stopping && !timers.empty() && timers.begin()->first <= now)
        {
            // Taken out of the map before it runs, since the task may add timers itself. One it
            // adds for a time not after `now` still runs in this call.
            Task task = std::move(timers.begin()->second);
            timers.erase(timers.begin());
            task();
        }
    }

    void take_posted()
    {
        std::vector<Task> tasks;
        {
            std::lock_guard guard(lock);
            // Swapping keeps the lock short and lets a task call post() without deadlock; what it
            // posts waits for the next pass. Tasks posted before finish() are in this batch or an
            // earlier one, so they still run.
            tasks.swap(posted);
            if (finishing)
                stopping = true;
        }
        if (stopping)
            timers.clear();
        for (Task& task : tasks)
            task();
        if (stopping)
            timers.clear();
    }

    void run()
    {
        std::vector<platform::IcmpSocket*> open;
        std::vector<platform::IcmpSocket*> ready;
        while (!quit)
        {
            batch_time = Clock::now();
            take_posted();
            expire(batch_time);
            run_timers(batch_time);
            if (stopping && pending.empty())
                break;

            // The earlier of the first timer and the first deadline: with a timer in 800 ms and a
            // deadline in 300 ms the wait is 300 ms. With neither, only an answer or a wake-up
            // ends it.
            std::optional<Clock::time_point> next;
            if (!timers.empty())
                next = timers.begin()->first;
            if (!deadlines.empty() && (!next || deadlines.begin()->first < *next))
                next = deadlines.begin()->first;
            // Rebuilt each pass because a task may just have opened a socket.
            open.clear();
            for (const auto& socket : sockets)
                if (socket)
                    open.push_back(socket.get());
            std::optional<std::chrono::nanoseconds> timeout;
            if (next)
                timeout = std::chrono::duration_cast<std::chrono::nanoseconds>(*next - Clock::now());
            waiter.wait(open, timeout, ready);
            // Read once before any callback runs, so slow callbacks do not lengthen the measured
            // times. Answers are taken before the next expire(), so one that is already here wins
            // over a deadline that has just passed.
            const Clock::time_point woke = Clock::now();
            batch_time = woke;
            for (platform::IcmpSocket* socket : ready)
                take_answers(*socket, woke);
        }
        Task last;
        {
            std::lock_guard guard(lock);
            last = std::move(finished);
        }
        if (last)
            last();
    }
};

EchoLoop::EchoLoop(std::span<const std::uint8_t> payload) : state_(std::make_shared<State>())
{
    state_->payload.assign(payload.begin(), payload.end());
    // The thread holds its own share of the state, which therefore lives as long as the loop runs.
    state_->thread = std::thread([state = state_] {
        try
        {
            state->run();
        }
        catch (...)
        {
            // A poll failure ends the loop; the probes in flight get no answer.
        }
    });
}

EchoLoop::~EchoLoop()
{
    {
        std::lock_guard guard(state_->lock);
        state_->finishing = true;
    }
    // Without the wake-up a loop with nothing due would sleep on and join() would wait for it.
    state_->wake_up();
    join();
}

void EchoLoop::post(Task task)
{
    {
        std::lock_guard guard(state_->lock);
        state_->posted.push_back(std::move(task));
    }
    state_->wake_up();
}

void EchoLoop::at(Clock::time_point when, Task task)
{
    if (state_->stopping)
        return;
    // Timers with equal times run in the order they were added.
    state_->timers.emplace(when, std::move(task));
}

EchoLoop::Clock::time_point EchoLoop::now() const
{
    return state_->batch_time;
}

void EchoLoop::send(const platform::IpAddress& target, std::optional<int> ttl, std::chrono::milliseconds timeout,
                    Done done)
{
    State& s = *state_;
    platform::IcmpSocket& socket = s.socket(target.version);
    const std::size_t index = State::slot(target.version);
    // Skip sequences still waiting for an answer, so two probes in flight never share one.
    std::uint32_t key = 0;
    for (int tries = 0; tries < 65536; ++tries)
    {
        // The 16-bit counter wraps from 65535 to 0, and the version bits stay untouched.
        key = static_cast<std::uint32_t>(target.version) << 16 | ++s.sequences[index];
        if (!s.pending.count(key))
            break;
    }
    const auto started = Clock::now();
    const platform::IcmpSent sent = socket.send(target, static_cast<std::uint16_t>(key & 0xffff), ttl);
    // A failed send runs `done` before send() returns and registers nothing, so callers must be
    // ready for the callback inside this call.
    if (sent.failed)
    {
        EchoResult failed;
        failed.send_failed = true;
        failed.code = sent.code;
        done(failed);
        return;
    }
    // Registering after the send loses no answer, because answers are read later on this same
    // thread.
    State::Pending probe;
    probe.target = target.bytes;
    probe.sent_ns = sent.sent_ns;
    probe.sent = started;
    probe.done = std::move(done);
    probe.deadline = s.deadlines.emplace(started + timeout, key);
    s.pending.emplace(key, std::move(probe));
}

void EchoLoop::finish(Task finished)
{
    {
        std::lock_guard guard(state_->lock);
        state_->finishing = true;
        state_->finished = std::move(finished);
    }
    state_->wake_up();
}

void EchoLoop::join()
{
    // A thread cannot join itself, so a call from the loop thread returns at once; so does a
    // repeated call after the join.
    if (state_->thread.joinable() && state_->thread.get_id() != std::this_thread::get_id())
        state_->thread.join();
}

} // namespace hopwatch
