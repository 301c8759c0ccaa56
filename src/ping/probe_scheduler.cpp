/*
 * Runs the probing of a set of hosts as chains of tasks and timers on one EchoLoop thread. A
 * launched target goes through tick, then a host lookup on a detached thread when no usable
 * address is held, then probe, and the echo's result leads through next to the following tick. A
 * target with per-hop rounds also starts a second chain, in which round re-arms its own timer.
 * Target data is touched on the loop thread alone, so it has no lock; other threads hand work over
 * through State::post. Reverse names travel through a locked queue to a separate thread.
 */
#include "ping/probe_scheduler.h"

#include "common/event.h"
#include "common/user_error.h"
#include "ping/echo_loop.h"
#include "ping/native_ping.h"
#include "platform/icmp.h"
#include "platform/icmp_socket.h"

#include <condition_variable>
#include <deque>
#include <list>
#include <mutex>
#include <set>
#include <thread>

namespace hopwatch
{

namespace
{

using Clock = EchoLoop::Clock;
using platform::EchoResult;
namespace ip_status = platform::ip_status;

} // namespace

// Owned through a shared_ptr because two kinds of thread can outlive the scheduler: the names
// thread holds a strong reference, while a host lookup holds a weak one and drops its answer when
// the state is gone.
struct ProbeScheduler::State : std::enable_shared_from_this<ProbeScheduler::State>
{
    struct Target
    {
        std::string key;
        std::string host;
        bool hops = false;
        std::optional<std::string> address;       // the lookup's answer, as the samples name it
        std::optional<platform::IpAddress> ready; // set once a probe could be made for it
        long long sequence = 0;
        bool busy = false; // a lookup or a probe is under way
        // Once set, tick returns at once and a late lookup answer is discarded. The entry stays in
        // the list, because timers and callbacks still hold references to it.
        bool ended = false;
        // Counted apart from `sequence`, so probe_count limits destination probes and rounds
        // separately.
        long long rounds = 0;
        bool rounds_started = false;
        bool rounds_ended = false;
        int rounds_in_flight = 0;
    };

    // Shared by the callbacks of all TTLs of one round; the callback that brings `outstanding` to
    // zero hands the probes over.
    struct Round
    {
        std::vector<HopProbe> probes;
        int outstanding = 0;
    };

    ProbeCallbacks callbacks;
    ProbeSchedule schedule;

    std::mutex loop_lock; // guards `loop` for threads other than the loop's
    std::unique_ptr<EchoLoop> loop;

    // Loop thread only.
    std::list<Target> targets;
    // Written by a task that stop posts, so it needs neither a lock nor an atomic.
    bool stopping = false;
    Event finished;

    // The reverse-name lookups, one at a time on a thread of their own.
    std::mutex names_lock;
    std::condition_variable names_changed;
    std::deque<std::string> names_queue;
    // Addresses are never removed from here, so each is queued at most once, even when its lookup
    // found no name.
    std::set<std::string> names_asked;
    bool names_quit = false;
    std::thread names_thread;

    // True on either signal: the scheduler's own stop or the caller's callback. The code asks
    // again after each wait, since a stop can arrive between arming a timer and its firing.
    bool stopped() const { return stopping || callbacks.stopped(); }

    // Once the destructor has taken the loop, the task is silently dropped; this is how a host
    // lookup that finishes too late comes to nothing.
    void post(EchoLoop::Task task)
    {
        std::lock_guard guard(loop_lock);
        if (loop)
            loop->post(std::move(task));
    }

    // Ends both chains of the target. A round timer that is already armed still fires, but finds
    // rounds_ended and does not re-arm.
    void fail(Target& target, const std::string& reason)
    {
        target.ended = true;
        target.rounds_ended = true;
        callbacks.ended(target.key, target.host, reason);
    }

    // A target's next cycle, at `due + interval`, or now when the last one took longer.
    void next(Target& target, Clock::time_point due)
    {
        target.busy = false;
        if (stopped() || (schedule.probe_count && target.sequence >= *schedule.probe_count))
        {
            target.ended = true;
            return;
        }
        // The interval counts from the start of the cycle, not from its answer. With an interval
        // of 1000 ms, an answer after 300 ms leaves 700 ms to wait; one after 1400 ms makes the
        // next tick due now, and the missed time is not made up by extra probes.
        loop->at(std::max(due + schedule.interval, Clock::now()), [this, &target] { tick(target); });
    }

    void tick(Target& target)
    {
        if (target.ended)
            return;
        // With a probe_count of 3, ticks run with sequence 1, 2 and 3, and then 3 >= 3 ends the
        // target. A count of 0 ends it before the first probe, without a sample.
        if (stopped() || (schedule.probe_count && target.sequence >= *schedule.probe_count))
        {
            target.ended = true;
            return;
        }
        const Clock::time_point due = loop->now();
        const auto sent_at = std::chrono::system_clock::now();
        // Counted before the lookup, so a cycle whose lookup fails uses up one of probe_count too.
        ++target.sequence;
        target.busy = true;
        if (target.ready)
        {
            probe(target, due, sent_at);
            return;
        }
        // The lookup blocks, so it runs beside the loop; only its answer comes back here.
        std::thread([weak = weak_from_this(), &target, host = target.host, due, sent_at, resolve = callbacks.resolve] {
            std::optional<std::string> address;
            std::string error;
            try
            {
                address = resolve(host);
            }
            catch (const std::exception& failure)
            {
                error = failure.what();
            }
            if (const auto self = weak.lock())
                self->post([self = self.get(), &target, address, error, due, sent_at] {
                    self->resolved(target, address, error, due, sent_at);
                });
        }).detach();
    }

    // Turns an exception from a step, such as one thrown by a callback, into the end of this one
    // target, so that it does not escape into the loop that serves the others.
    void guarded(Target& target, const std::function<void()>& step)
    {
        try
        {
            step();
        }
        catch (const std::exception& error)
        {
            fail(target, error.what());
        }
        catch (...)
        {
            fail(target, "unknown error");
        }
    }

    void resolved(Target& target, const std::optional<std::string>& address, const std::string& error,
                  Clock::time_point due, std::chrono::system_clock::time_point sent_at)
    {
        if (target.ended)
            return;
        guarded(target, [&] {
            if (!address)
            {
                // After a stop, a target that never had an address reports nothing; one that had
                // an address still gets its failed sample, under the last address known.
                if (target.address || !stopped())
                    callbacks.sample(target.key, target.host, target.address, target.sequence, std::nullopt, error,
                                     Json::object(), sent_at);
                next(target, due);
                return;
            }
            target.address = address;
            // A slow lookup can outlast the run: nothing may be sent for it then.
            if (stopped())
            {
                target.ended = true;
                return;
            }
            // As a probe that cannot be made: the sample says why, the next cycle looks up again.
            const auto parsed = platform::parse_ip_address(*address);
            if (!parsed)
            {
                callbacks.sample(target.key, target.host, target.address, target.sequence, std::nullopt,
                                 "'" + *address + "' does not appear to be an IPv4 or IPv6 address", Json::object(),
                                 sent_at);
                next(target, due);
                return;
            }
            // From here on cycles skip the lookup and reuse this address, until a probe cannot be
            // made and probe clears it.
            target.ready = parsed;
            probe(target, due, sent_at);
        });
    }

    void probe(Target& target, Clock::time_point due, std::chrono::system_clock::time_point sent_at)
    {
        try
        {
            if (stopped())
            {
                target.ended = true;
                return;
            }
            const platform::IpAddress address = *target.ready;
            loop->send(address, std::nullopt, schedule.timeout,
                       [this, &target, address, due, sent_at](const EchoResult& result) {
                           guarded(target, [&] {
                               Json details;
                               const auto [ms, status] = describe_echo(result, address, details);
                               callbacks.sample(target.key, target.host, target.address, target.sequence, ms, status,
                                                details, sent_at);
                               next(target, due);
                           });
                       });
            // Rounds start once per target, after its first destination probe went out, without
            // waiting for the reply.
            if (target.hops && !target.rounds_started)
            {
                target.rounds_started = true;
                round(target);
            }
        }
        catch (const std::exception& error)
        {
            // No probe could be made (ICMP refused here): a sample says why, and the next cycle looks again.
            target.ready.reset();
            guarded(target, [&] {
                if (target.address || !stopped())
                    callbacks.sample(target.key, target.host, target.address, target.sequence, std::nullopt,
                                     error.what(), Json::object(), sent_at);
                next(target, due);
            });
        }
    }

    // One per-hop round: TTL 1 to the destination's hop (or the most there are) at once.
    void round(Target& target)
    {
        if (target.rounds_ended || !target.ready)
            return;
        if (stopped() || (schedule.probe_count && target.rounds >= *schedule.probe_count))
        {
            target.rounds_ended = true;
            return;
        }
        const Clock::time_point due = loop->now();
        ++target.rounds;
        // The callback is asked again for each round, so the number of TTLs can change while the
        // run goes on. The clamp keeps at least one probe, without which no callback would ever
        // complete the round.
        const int hops = std::clamp(callbacks.hops_to_probe(target.key), 1, MAX_HOPS);
        auto current = std::make_shared<Round>();
        current->probes.resize(static_cast<std::size_t>(hops));
        // Set to the full number before the first send, because a send that throws calls `done`
        // right inside the loop below. With 3 hops and TTL 1 failing, it drops to 2 and the round
        // stays open for the others.
        current->outstanding = hops;
        ++target.rounds_in_flight;
        const auto sent_at = std::chrono::system_clock::now();
        const platform::IpAddress address = *target.ready;
        for (int ttl = 1; ttl <= hops; ++ttl)
        {
            HopProbe& slot = current->probes[static_cast<std::size_t>(ttl - 1)];
            slot.hop = ttl;
            slot.sequence = target.rounds;
            slot.sent = sent_at;
            auto done = [this, &target, current, ttl, address](const EchoResult& result) {
                HopProbe& probe = current->probes[static_cast<std::size_t>(ttl - 1)];
                if (!result.send_failed)
                {
                    // A result without a reply address is put down to the destination itself.
                    probe.address = result.reply_address.empty() ? address.text : result.reply_address;
                    probe.ms = result.rtt_ms;
                    probe.status = result.code == ip_status::SUCCESS ? "Reply" : status_text(result.code, false);
                    // The target's reply, or a router saying it cannot go on: the path ends at this hop.
                    probe.reached = result.code != ip_status::TTL_EXPIRED_TRANSIT;
                    ask_name(*probe.address);
                }
                else
                {
                    probe.status = status_text(result.code, true);
                }
                if (--current->outstanding == 0)
                {
                    --target.rounds_in_flight;
                    guarded(target, [&] {
                        callbacks.hop_round(target.key, target.host, address.text, std::move(current->probes));
                    });
                }
            };
            try
            {
                loop->send(address, ttl, schedule.timeout, done);
            }
            catch (const std::exception&)
            {
                EchoResult failed;
                failed.send_failed = true;
                failed.code = ip_status::GENERAL_FAILURE;
                // A failed send still has to count down, or the round would never reach zero and
                // never be reported.
                done(failed);
            }
        }
        // Armed without waiting for replies, unlike next. With an interval of 1000 ms and a
        // timeout of 3000 ms, several rounds of one target can be in flight together.
        loop->at(due + schedule.interval, [this, &target] { round(target); });
    }

    void ask_name(const std::string& address)
    {
        if (!schedule.reverse_names)
            return;
        {
            std::lock_guard guard(names_lock);
            if (!names_asked.insert(address).second)
                return;
            names_queue.push_back(address);
        }
        names_changed.notify_one();
    }

    void look_up_names()
    {
        for (;;)
        {
            std::string address;
            {
                std::unique_lock guard(names_lock);
                names_changed.wait(guard, [this] { return names_quit || !names_queue.empty(); });
                if (names_quit)
                    return;
                address = std::move(names_queue.front());
                names_queue.pop_front();
            }
            // Looked up without the lock, so that ask_name on the loop thread is not held up by a
            // slow answer.
            const std::string name = platform::reverse_name(address);
            if (!name.empty() && name != address)
            {
                std::lock_guard guard(names_lock);
                // Checked again because the lookup may have outlasted the scheduler. The
                // destructor sets names_quit under the same lock, which is also held during the
                // callback, so `named` is not called once the destructor has passed that point.
                if (names_quit)
                    return;
                callbacks.named(address, name);
            }
        }
    }
};

ProbeScheduler::ProbeScheduler(ProbeCallbacks callbacks, ProbeSchedule schedule) : state_(std::make_shared<State>())
{
    state_->callbacks = std::move(callbacks);
    state_->schedule = schedule;
    state_->loop = std::make_unique<EchoLoop>(echo_payload());
    // Started last, since the thread reads the callbacks set above. Only per-hop rounds queue
    // names, so without every_hop the thread would have nothing to do.
    if (schedule.every_hop && schedule.reverse_names)
        state_->names_thread = std::thread([state = state_] { state->look_up_names(); });
}

ProbeScheduler::~ProbeScheduler()
{
    stop(std::chrono::milliseconds(0));
    std::unique_ptr<EchoLoop> loop;
    {
        std::lock_guard guard(state_->loop_lock);
        loop = std::move(state_->loop);
    }
    loop.reset(); // joins the loop thread: no task of it runs after this
    {
        std::lock_guard guard(state_->names_lock);
        state_->names_quit = true;
    }
    state_->names_changed.notify_all();
    // A reverse lookup can hang for long; the thread only touches the state it shares.
    if (state_->names_thread.joinable())
        state_->names_thread.detach();
}

void ProbeScheduler::launch(const std::string& key, const std::string& host, bool hops)
{
    state_->post([state = state_.get(), key, host, hops] {
        // A std::list keeps its elements in place as it grows, which the references held by timers
        // and callbacks rely on; a vector would break them.
        State::Target& target = state->targets.emplace_back();
        target.key = key;
        target.host = host;
        target.hops = hops && state->schedule.every_hop;
        state->tick(target);
    });
}

void ProbeScheduler::stop(std::chrono::milliseconds deadline)
{
    State& state = *state_;
    {
        std::lock_guard guard(state.loop_lock);
        if (!state.loop)
            return;
        // Calls the loop directly, as State::post would lock the same non-recursive mutex again.
        // The flag is posted before finish is requested, and the wait comes after the lock is
        // released, so other threads can still post meanwhile.
        state.loop->post([&state] { state.stopping = true; });
        state.loop->finish([&state] { state.finished.set(); });
    }
    (void)state.finished.wait_for(deadline);
}

} // namespace hopwatch
