/*
 * Runs a ProbeScheduler against loopback addresses and checks what it reports through its
 * callbacks. The fixture's callbacks store samples, ended targets and hop rounds under one mutex
 * and set an event once enough have arrived. A test launches its targets, waits for the event
 * without holding the mutex, stops the scheduler and only then takes the mutex to compare. The
 * callbacks hold a pointer to the fixture, so a scheduler must not outlive the test.
 */
#include "common/event.h"
#include "ping/probe_scheduler.h"
#include "platform/icmp.h"
#include "platform/icmp_socket.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace hopwatch
{
namespace
{

using namespace std::chrono_literals;

// One call of the sample callback, without the host and the time.
struct Recorded
{
    std::string key;
    std::optional<std::string> address;
    long long sequence = 0;
    std::optional<double> ms;
    std::string status;
    Json details;
};

// Probes over loopback only; what the scheduler reports, collected.
class SchedulerTest : public ::testing::Test
{
protected:
    // Skips the tests where the system lacks ICMP sockets or something the echo needs, since real
    // echoes are sent.
    void SetUp() override
    {
        if (!platform::icmp_socket_available())
            GTEST_SKIP() << "no shared ICMP sockets on this system";
        if (const std::string missing = platform::icmp_echo_missing(); !missing.empty())
            GTEST_SKIP() << missing;
    }

    ProbeCallbacks callbacks()
    {
        ProbeCallbacks c;
        c.stopped = [this] { return stop.is_set(); };
        c.resolve = [this](const std::string& host) {
            // The counter moves for this host only, because the name is compared first. Lookup 1
            // throws and later ones return 127.0.0.1.
            if (host == "unknown.test" && lookups++ < 1)
                throw std::runtime_error("No IP address found");
            return host == "unknown.test" ? std::string("127.0.0.1") : host;
        };
        c.sample = [this](const std::string& key, const std::string&, const std::optional<std::string>& address,
                          long long sequence, std::optional<double> ms, const std::string& status, const Json& details,
                          std::chrono::system_clock::time_point) {
            std::lock_guard guard(lock);
            samples.push_back({key, address, sequence, ms, status, details});
            // Counts samples of all keys together, unlike done, which needs the expected number
            // from each key.
            if (samples.size() == 3)
                three.set();
            // A key counts as finished again with every sample beyond expected, so a test that
            // waits for done must set probe_count to expected. With 3 keys of 3 samples, done is
            // set by the ninth sample.
            if (++per_key[key] >= expected)
                if (++finished_keys == keys)
                    done.set();
        };
        c.ended = [this](const std::string& key, const std::string&, const std::string& reason) {
            std::lock_guard guard(lock);
            ended.push_back(key + ": " + reason);
        };
        // Every round probes hops 1 to 3, whatever the length of the real path.
        c.hops_to_probe = [](const std::string&) { return 3; };
        c.hop_round = [this](const std::string&, const std::string&, const std::string&, std::vector<HopProbe> round) {
            std::lock_guard guard(lock);
            rounds.push_back(std::move(round));
            if (static_cast<long long>(rounds.size()) == expected)
                rounds_done.set();
        };
        c.named = [](const std::string&, const std::string&) {};
        return c;
    }

    Event stop;
    Event done;
    Event rounds_done;
    Event three;
    std::mutex lock;
    std::vector<Recorded> samples;
    std::vector<std::string> ended;
    std::vector<std::vector<HopProbe>> rounds;
    std::map<std::string, long long> per_key;
    // Change expected and keys before the scheduler is launched: the callbacks read them while it
    // runs.
    long long expected = 3;
    int keys = 1;
    int finished_keys = 0;
    std::atomic<int> lookups{0};
};

TEST_F(SchedulerTest, EveryTargetGetsItsCountOfProbesInOrder)
{
    keys = 3;
    ProbeSchedule schedule;
    schedule.interval = 20ms;
    schedule.probe_count = expected;
    ProbeScheduler scheduler(callbacks(), schedule);
    scheduler.launch("a", "127.0.0.1", false);
    scheduler.launch("b", "::1", false);
    // Its first lookup fails: a sample says so, and the next cycle looks it up again.
    scheduler.launch("c", "unknown.test", false);
    // Wait before taking the lock; the sample callback needs the mutex to record and would never
    // get to set done.
    ASSERT_TRUE(done.wait_for(10s));
    scheduler.stop(2s);

    std::lock_guard guard(lock);
    EXPECT_TRUE(ended.empty());
    std::map<std::string, std::vector<Recorded>> by_key;
    for (const Recorded& sample : samples)
        by_key[sample.key].push_back(sample);
    ASSERT_EQ(by_key.size(), 3U);
    for (const auto& [key, list] : by_key)
    {
        SCOPED_TRACE(key);
        ASSERT_EQ(list.size(), 3U);
        // The failed lookup of c uses up sequence 1, so its list also runs 1, 2, 3 without a gap.
        for (std::size_t i = 0; i < list.size(); ++i)
            EXPECT_EQ(list[i].sequence, static_cast<long long>(i + 1));
    }
    for (const Recorded& sample : by_key["a"])
    {
        EXPECT_EQ(sample.status, "Reply");
        ASSERT_TRUE(sample.ms);
        EXPECT_GE(*sample.ms, 0.0);
        EXPECT_EQ(sample.details["bytes"], 32);
        EXPECT_EQ(sample.details["address"], "127.0.0.1");
        EXPECT_TRUE(sample.details.contains("ttl"));
    }
    EXPECT_EQ(by_key["b"][0].details["address"], "::1");
    // The IPv6 reply carries no ttl in its details, while the IPv4 replies above do.
    EXPECT_FALSE(by_key["b"][0].details.contains("ttl"));
    EXPECT_EQ(by_key["c"][0].status, "No IP address found");
    // No address is known yet when the lookup fails, so the sample has none; the second sample has
    // the one found by the next lookup.
    EXPECT_FALSE(by_key["c"][0].address);
    EXPECT_EQ(by_key["c"][1].status, "Reply");
    EXPECT_EQ(by_key["c"][1].address, "127.0.0.1");
}

TEST_F(SchedulerTest, HopRoundsEndWhereTheTargetAnswers)
{
    ProbeSchedule schedule;
    schedule.interval = 20ms;
    schedule.probe_count = expected;
    schedule.every_hop = true;
    schedule.reverse_names = false;
    ProbeScheduler scheduler(callbacks(), schedule);
    scheduler.launch("a", "127.0.0.1", true);
    // Rounds and plain samples arrive through separate callbacks, so both events are needed before
    // the stop.
    ASSERT_TRUE(rounds_done.wait_for(10s));
    ASSERT_TRUE(done.wait_for(10s));
    scheduler.stop(2s);

    std::lock_guard guard(lock);
    ASSERT_EQ(rounds.size(), 3U);
    for (std::size_t i = 0; i < rounds.size(); ++i)
    {
        ASSERT_EQ(rounds[i].size(), 3U);
        for (int hop = 1; hop <= 3; ++hop)
        {
            // Hops count from 1 and the round is in hop order, so hop 1 is at index 0.
            const HopProbe& probe = rounds[i][static_cast<std::size_t>(hop - 1)];
            EXPECT_EQ(probe.hop, hop);
            EXPECT_EQ(probe.sequence, static_cast<long long>(i + 1));
            // Loopback is one hop: the target answers every TTL.
            EXPECT_EQ(probe.address, "127.0.0.1");
            EXPECT_TRUE(probe.reached);
            EXPECT_EQ(probe.status, "Reply");
        }
    }
}

TEST_F(SchedulerTest, NothingIsReportedAfterTheStopReturns)
{
    expected = 1'000'000; // never done: the stop ends it
    ProbeSchedule schedule;
    schedule.interval = 5ms;
    // Held by pointer so that the test can destroy the scheduler before the last comparison.
    auto scheduler = std::make_unique<ProbeScheduler>(callbacks(), schedule);
    scheduler->launch("a", "127.0.0.1", false);
    ASSERT_TRUE(three.wait_for(10s));
    // Makes the stopped callback answer true before the scheduler itself is told to stop.
    stop.set();
    scheduler->stop(2s);
    std::size_t at_stop = 0;
    {
        // The lock ends with this block. If it were held during the reset below, a late sample
        // would wait for the mutex while the reset waits for the loop.
        std::lock_guard guard(lock);
        at_stop = samples.size();
        ASSERT_GE(at_stop, 3U);
    }
    scheduler.reset(); // joins the loop: a sample still due would be reported before this returns
    std::lock_guard guard(lock);
    EXPECT_EQ(samples.size(), at_stop);
}

} // namespace
} // namespace hopwatch
