#include "ping/ping_runner.h"

#include "../support/report_schema.h"
#include "fakes.h"
#include "trace/destinations.h"
#include "trace/report_files.h"

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <future>
#include <regex>
#include <sstream>
#include <sys/resource.h>
#include <thread>

namespace hopwatch
{
namespace
{

using namespace std::chrono_literals;
using testing::failure;
using testing::FakeNet;
using testing::reply;

using Events = std::vector<std::pair<std::string, Json>>;

Json optional_json(const auto& value)
{
    return value ? Json(*value) : Json();
}

// A sample as the (kind, value) pairs below have it: every field under its own name.
Json sample_json(const PingSample& sample)
{
    return Json{{"key", sample.key},
                {"host", sample.host},
                {"address", optional_json(sample.address)},
                {"sequence", sample.sequence},
                {"ms", optional_json(sample.ms)},
                {"status", sample.status},
                {"text", sample.text},
                {"report_text", sample.report_text},
                {"time", sample.time},
                {"short_time", sample.short_time},
                {"bytes", optional_json(sample.bytes)},
                {"ttl", optional_json(sample.ttl)},
                {"reply_address", optional_json(sample.reply_address)}};
}

// A typed event as (kind, value), the form these tables compare.
std::pair<std::string, Json> described(const PingEvent& event)
{
    if (const auto* text = std::get_if<LaneText>(&event))
        return {std::string(lane_name(text->lane)), text->text};
    if (const auto* status = std::get_if<PingStatus>(&event))
        return {"ping_status", status->text};
    if (const auto* gateway = std::get_if<PingGateway>(&event))
        return {"ping_gateway", gateway->address ? Json(*gateway->address) : Json()};
    if (const auto* sample = std::get_if<PingSample>(&event))
        return {"ping_sample", sample_json(*sample)};
    const auto& ended = std::get<PingHostEnded>(event);
    return {"ping_worker_ended", Json{{"key", ended.key}, {"host", ended.host}, {"error", ended.error}}};
}

PingEventSink as_pairs(std::function<void(const std::string&, const Json&)> sink)
{
    return [sink = std::move(sink)](const PingEvent& event) {
        const auto [kind, value] = described(event);
        sink(kind, value);
    };
}

// Times differ from run to run; the formats are checked separately.
std::string without_times(const std::string& report)
{
    std::string text = std::regex_replace(report, std::regex(R"(\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\])"), "[T]");
    text = std::regex_replace(text, std::regex(R"(Started: \S+)"), "Started: T");
    // Outage lines: "    {start} to {end or still down}, {n} s, {lost} probes lost"
    text = std::regex_replace(text, std::regex(R"((\n    )\d{4}-\d\d-\d\d \d\d:\d\d:\d\d)"), "$1T");
    text = std::regex_replace(text, std::regex(R"( to \d{4}-\d\d-\d\d \d\d:\d\d:\d\d)"), " to T");
    text = std::regex_replace(text, std::regex(R"(, \d+ s, )"), ", N s, ");
    return std::regex_replace(text, std::regex(R"(Ping stopped: \S+)"), "Ping stopped: T");
}

// The outage block at the end of a report: per target its title and lines, "None" when empty.
std::string outages(const std::vector<std::pair<std::string, std::vector<std::string>>>& targets)
{
    std::string text = target_heading("Outages");
    for (const auto& [title, lines] : targets)
    {
        text += title + ":\n";
        if (lines.empty())
            text += "    None\n";
        for (const std::string& line : lines)
            text += "    " + line + "\n";
    }
    return targets.empty() ? text + "None\n" : text;
}

std::string read_file(const std::filesystem::path& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// A runner on a fake network, run on its own thread like the window's control thread.
class Harness
{
public:
    explicit Harness(bool check_lock = false)
        : runner(stop, as_pairs([this, check_lock](const std::string& kind, const Json& value) {
                     if (check_lock)
                         expect_lock_free(kind);
                     std::lock_guard lock(mutex);
                     events.emplace_back(kind, value);
                 }),
                 net.probe_factory(), net.resolver())
    {}

    ~Harness()
    {
        stop->set();
        if (thread.joinable())
            thread.join();
    }

    void start(std::vector<std::string> hosts, PingRunOptions options)
    {
        options.collector_factory = net.collector_factory();
        thread = std::thread([this, hosts, options] {
            try
            {
                runner.run(hosts, options);
            }
            catch (const std::exception& error)
            {
                std::lock_guard lock(mutex);
                run_error = error.what();
            }
        });
    }

    void finish()
    {
        stop->set();
        thread.join();
    }

    Events all_events() const
    {
        std::lock_guard lock(mutex);
        return events;
    }

    Events events_of(const std::string& kind) const
    {
        Events found;
        for (const auto& event : all_events())
            if (event.first == kind)
                found.push_back(event);
        return found;
    }

    // Events other than samples, in order.
    Events control_events() const
    {
        Events found;
        for (const auto& event : all_events())
            if (event.first != "ping_sample")
                found.push_back(event);
        return found;
    }

    // Polls for at most 10 s.
    bool wait_for_events(const std::string& kind, std::size_t count)
    {
        for (int i = 0; i < 1000; ++i)
        {
            if (events_of(kind).size() >= count)
                return true;
            std::this_thread::sleep_for(10ms);
        }
        return false;
    }

    std::shared_ptr<Event> stop = std::make_shared<Event>();
    FakeNet net{stop};
    mutable std::mutex mutex;
    Events events;
    std::string run_error;
    std::vector<std::string> lock_held_during;
    PingRunner runner;
    std::thread thread;

private:
    // Another thread must be able to take the runner's lock while an event is emitted.
    void expect_lock_free(const std::string& kind)
    {
        std::promise<void> taken;
        auto future = taken.get_future();
        std::thread other([this, &taken] {
            std::lock_guard lock(runner.lock());
            taken.set_value();
        });
        if (future.wait_for(5s) != std::future_status::ready)
        {
            std::lock_guard lock(mutex);
            lock_held_during.push_back(kind);
            other.detach();
            return;
        }
        other.join();
    }
};

std::string block(const std::string& title, const std::string& host, const std::string& address,
                  const std::vector<std::string>& lines, const std::string& statistics)
{
    std::string text = target_heading(title) + "Pinging " + host + " [" + address + "] with 32 bytes of data:\n\n";
    for (const std::string& line : lines)
        text += "[T] " + line + "\n";
    return text + "\nPing statistics for " + address + ":\n" + statistics;
}

const Json A_DETAILS = {{"bytes", 32}, {"address", "192.0.2.1"}, {"ttl", 57}};

class PingRunTest : public ::testing::Test
{
protected:
    // Destinations with replies and losses, one that never resolves, one that never gets
    // a sample, one whose probe cannot be made at first, and a gateway.
    void SetUp() override
    {
        FakeNet& net = harness.net;
        net.addresses = {{"a.test", "192.0.2.1"}, {"b.test", "192.0.2.2"}, {"flaky.test", "192.0.2.5"}};
        net.resolve_failures = {{"never.test", 2}};
        net.factory_failures = {{"192.0.2.5", 1}};
        net.gateway = "192.0.2.254";
        net.scripts["192.0.2.1"] = {reply(14, A_DETAILS), reply(0, A_DETAILS),  failure("Request timed out"),
                                    reply(20, A_DETAILS), reply(10, A_DETAILS), reply(12, A_DETAILS),
                                    reply(16, A_DETAILS), reply(18, A_DETAILS)};
        net.scripts["192.0.2.2"] = {reply(1.5),
                                    failure("Request timed out"),
                                    reply(1.5),
                                    failure("General failure..."),
                                    reply(1.5),
                                    reply(1.5),
                                    failure("Destination host unreachable."),
                                    reply(1.5)};
        net.scripts["192.0.2.5"] = {reply(7, {{"bytes", 64}, {"address", "192.0.2.99"}})};
        net.scripts["192.0.2.254"] = {reply(3, {{"bytes", 32}, {"address", "192.0.2.254"}, {"ttl", 64}})};
    }

    const std::vector<std::string> hosts = {"a.test", "b.test", "never.test", "late.test", "flaky.test"};
    Harness harness{true};
};

TEST_F(PingRunTest, ReportHoldsEveryTargetBlockInOrderWithStatistics)
{
    PingRunOptions options;
    options.interval = 1ms;
    options.startup_delay = 0ms;
    harness.start(hosts, options);
    ASSERT_TRUE(harness.net.wait_for(6, "command nslookup flaky.test 35")) << "workers did not reach their last step";

    const std::string during = harness.runner.snapshot();
    EXPECT_EQ(during.find("Ping stopped"), std::string::npos);
    EXPECT_EQ(harness.runner.progress_summary("info"), "IP information / DNS Lookup");

    harness.finish();
    EXPECT_EQ(harness.run_error, "");
    const std::string report = harness.runner.snapshot();

    std::string expected = "Hopwatch continuous ping\n"
                           "Started: T\n"
                           "Interval: 1 second; timeout: 1000 ms\n"
                           "Ping destination : a.test\n"
                           "Ping destination : b.test\n"
                           "Ping destination : never.test\n"
                           "Ping destination : late.test\n"
                           "Ping destination : flaky.test\n"
                           "Include DNS Lookup : yes\n"
                           "Local Network\n-------------\nLocal IP : 10.0.0.2\nGateway IP : 192.0.2.254\n"
                           "DNS 1 : 192.0.2.53\n"
                           "\ncurl ipinfo.io\n--------------\n{\"ip\": \"198.51.100.7\"}\n\n"
                           "Ping gateway : 192.0.2.254\n";
    for (const std::string& host : hosts)
        expected += target_heading(host + " — DNS Lookup") + "Server:  192.0.2.53\nName:    " + host + "\n";
    expected +=
        block("a.test — Ping", "a.test", "192.0.2.1",
              {"Reply from 192.0.2.1: bytes=32 time=14ms TTL=57", "Reply from 192.0.2.1: bytes=32 time<1ms TTL=57",
               "Request timed out.", "Reply from 192.0.2.1: bytes=32 time=20ms TTL=57",
               "Reply from 192.0.2.1: bytes=32 time=10ms TTL=57", "Reply from 192.0.2.1: bytes=32 time=12ms TTL=57",
               "Reply from 192.0.2.1: bytes=32 time=16ms TTL=57", "Reply from 192.0.2.1: bytes=32 time=18ms TTL=57"},
              "    Packets: Sent = 8, Received = 7, Lost = 1 (12% loss),\n"
              "Approximate round trip times in milli-seconds:\n"
              "    Minimum = 0ms, Maximum = 20ms, Average = 12.9ms\n");
    expected += block("b.test — Ping", "b.test", "192.0.2.2",
                      {"Reply from 192.0.2.2: bytes=32 time=1.5ms", "Request timed out.",
                       "Reply from 192.0.2.2: bytes=32 time=1.5ms", "General failure.",
                       "Reply from 192.0.2.2: bytes=32 time=1.5ms", "Reply from 192.0.2.2: bytes=32 time=1.5ms",
                       "Destination host unreachable.", "Reply from 192.0.2.2: bytes=32 time=1.5ms"},
                      "    Packets: Sent = 8, Received = 5, Lost = 3 (38% loss),\n"
                      "Approximate round trip times in milli-seconds:\n"
                      "    Minimum = 1.5ms, Maximum = 1.5ms, Average = 1.5ms\n");
    expected += block("never.test — Ping", "never.test", "unresolved", {"No IP address found.", "No IP address found."},
                      "    Packets: Sent = 2, Received = 0, Lost = 2 (100% loss),\n");
    expected += block("flaky.test — Ping", "flaky.test", "192.0.2.5",
                      {"ICMP unavailable.", "Reply from 192.0.2.99: bytes=64 time=7ms"},
                      "    Packets: Sent = 2, Received = 1, Lost = 1 (50% loss),\n"
                      "Approximate round trip times in milli-seconds:\n"
                      "    Minimum = 7ms, Maximum = 7ms, Average = 7.0ms\n");
    expected += block("Gateway 192.0.2.254 — Ping", "192.0.2.254", "192.0.2.254",
                      {"Reply from 192.0.2.254: bytes=32 time=3ms TTL=64"},
                      "    Packets: Sent = 1, Received = 1, Lost = 0 (0% loss),\n"
                      "Approximate round trip times in milli-seconds:\n"
                      "    Minimum = 3ms, Maximum = 3ms, Average = 3.0ms\n");
    expected += "\nPing stopped: T\n";
    // Single losses are no outage; the two failed lookups of never.test are one that never ended.
    expected += outages({{"a.test", {}},
                         {"b.test", {}},
                         {"never.test", {"T to still down, N s, 2 probes lost"}},
                         {"flaky.test", {}},
                         {"Gateway 192.0.2.254", {}}});
    EXPECT_EQ(without_times(report), expected);

    EXPECT_TRUE(
        std::regex_search(report, std::regex(R"(\nStarted: \d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{6})?[+-]\d\d:\d\d\n)")));
    EXPECT_TRUE(std::regex_search(report, std::regex(R"(\n\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\] Request timed out\.\n)")));
    EXPECT_TRUE(
        std::regex_search(report, std::regex(R"(\nPing stopped: \d{4}-\d\d-\d\dT\d\d:\d\d:\d\d[+-]\d\d:\d\d\n\n-)")));
    EXPECT_EQ(report.find('\r'), std::string::npos);

    // The probe address is resolved once; a failed probe construction resolves again.
    EXPECT_EQ(harness.net.count("resolve a.test"), 1);
    EXPECT_EQ(harness.net.count("resolve flaky.test"), 2);
    EXPECT_EQ(harness.net.count("close 192.0.2.1"), 1);

    EXPECT_EQ(harness.runner.progress_summary("left"), "Stopped · 13/20 replies · 35% loss · 1 outage");
    EXPECT_EQ(harness.runner.progress_summary("right"), "Stopped · 1/1 replies · 0% loss");
    EXPECT_EQ(harness.runner.progress_summary("info"), "Stopped");
    // Per target: its own loss figure and outage count, for the host tabs.
    EXPECT_EQ(harness.runner.target_summary("a.test"), "7/8 replies · 12% loss · no outages");
    EXPECT_EQ(harness.runner.target_summary("never.test"), "0/2 replies · 100% loss · 1 outage");
    EXPECT_EQ(harness.runner.target_summary(std::string(GATEWAY)), "1/1 replies · 0% loss · no outages");
    EXPECT_EQ(harness.runner.target_summary("unknown.test"), "");
    EXPECT_EQ(harness.runner.source_ip(), "198.51.100.7");
    EXPECT_EQ(harness.runner.gateway(), "192.0.2.254");

    // A sample that arrives after the wind-down is dropped, not emitted.
    const std::size_t events = harness.all_events().size();
    harness.runner.sample("a.test", "a.test", "192.0.2.1", 9, 5.0, "Reply", Json::object());
    EXPECT_EQ(harness.runner.snapshot(), report);
    EXPECT_EQ(harness.all_events().size(), events);
}

TEST_F(PingRunTest, EventsComeInOrderAndNeverUnderTheLock)
{
    PingRunOptions options;
    options.interval = 1ms;
    options.startup_delay = 0ms;
    harness.start(hosts, options);
    ASSERT_TRUE(harness.net.wait_for(6, "command nslookup flaky.test 35"));
    harness.finish();

    Events expected = {
        {"info", "Local Network\n-------------\nLocal IP : 10.0.0.2\nGateway IP : 192.0.2.254\nDNS 1 : 192.0.2.53\n"},
        {"ping_status", "Collecting Public IP Info before ping starts…"},
        {"info", "\ncurl ipinfo.io\n--------------\n{\"ip\": \"198.51.100.7\"}\n\n"},
        {"ping_gateway", "192.0.2.254"},
    };
    for (const std::string& host : hosts)
    {
        expected.emplace_back("info", target_heading(host + " — DNS Lookup"));
        expected.emplace_back("info", "Server:  192.0.2.53\nName:    " + host + "\n");
    }
    EXPECT_EQ(harness.control_events(), expected);
    EXPECT_TRUE(harness.lock_held_during.empty()) << harness.lock_held_during.front();

    const Events samples = harness.events_of("ping_sample");
    ASSERT_EQ(samples.size(), 21u);
    std::map<std::string, std::vector<long long>> sequences;
    for (const auto& [kind, record] : samples)
        sequences[record["key"].get<std::string>()].push_back(record["sequence"].get<long long>());
    EXPECT_EQ(sequences["never.test"], (std::vector<long long>{1, 2}));
    EXPECT_EQ(sequences["flaky.test"], (std::vector<long long>{1, 2}));
    EXPECT_EQ(sequences["a.test"], (std::vector<long long>{1, 2, 3, 4, 5, 6, 7, 8}));
    EXPECT_EQ(sequences[std::string(GATEWAY)], (std::vector<long long>{1}));

    // The gateway is announced before its first sample.
    const Events all = harness.all_events();
    const auto announced =
        std::find_if(all.begin(), all.end(), [](const auto& e) { return e.first == "ping_gateway"; });
    const auto first_gateway_sample = std::find_if(
        all.begin(), all.end(), [](const auto& e) { return e.first == "ping_sample" && e.second["key"] == GATEWAY; });
    EXPECT_LT(announced - all.begin(), first_gateway_sample - all.begin());

    for (const auto& [kind, record] : samples)
    {
        if (record["key"] == "a.test" && record["sequence"] == 1)
        {
            std::vector<std::string> keys;
            for (const auto& item : record.items())
                keys.push_back(item.key());
            EXPECT_EQ(keys,
                      (std::vector<std::string>{"key", "host", "address", "sequence", "ms", "status", "text",
                                                "report_text", "time", "short_time", "bytes", "ttl", "reply_address"}));
            EXPECT_EQ(record["address"], "192.0.2.1");
            EXPECT_EQ(record["ms"], 14.0);
            EXPECT_EQ(record["status"], "Reply");
            EXPECT_EQ(record["bytes"], 32);
            EXPECT_EQ(record["ttl"], 57);
            EXPECT_EQ(record["reply_address"], "192.0.2.1");
            // One clock reading behind every time field.
            const std::string time = record["time"];
            const std::string date_time = time.substr(0, 10) + " " + time.substr(11, 8);
            EXPECT_EQ(record["short_time"], time.substr(11, 8));
            EXPECT_EQ(record["text"], "[" + time.substr(11, 8) + "] Reply from 192.0.2.1: bytes=32 time=14ms TTL=57\n");
            EXPECT_EQ(record["report_text"], "[" + date_time + "] Reply from 192.0.2.1: bytes=32 time=14ms TTL=57\n");
        }
        if (record["key"] == "never.test")
        {
            EXPECT_TRUE(record["address"].is_null());
            EXPECT_TRUE(record["ms"].is_null());
            EXPECT_EQ(record["status"], "No IP address found");
            EXPECT_TRUE(record["bytes"].is_null());
            EXPECT_TRUE(record["reply_address"].is_null());
        }
        if (record["key"] == GATEWAY)
        {
            EXPECT_EQ(record["host"], "192.0.2.254");
        }
    }
}

TEST(PingRunner, WithoutPublicInfoProbingStartsFirstYetTheReportKeepsItsOrder)
{
    Harness harness;
    harness.net.addresses = {{"a.test", "192.0.2.1"}};
    harness.net.scripts["192.0.2.1"] = {reply(5), reply(6)};
    harness.net.local_network_waits_for_probe = true; // fails the order check below if probing waits
    PingRunOptions options;
    options.public_info = false;
    options.include_nslookup = false;
    options.interval = 1ms;
    options.startup_delay = 0ms;
    harness.start({"a.test"}, options);
    ASSERT_TRUE(harness.net.wait_for(1, "public_ip plain"));
    harness.finish();

    const auto log = harness.net.log();
    const auto first_probe = std::find(log.begin(), log.end(), "probe 192.0.2.1");
    const auto local_network = std::find(log.begin(), log.end(), "local_network");
    EXPECT_LT(first_probe - log.begin(), local_network - log.begin());

    EXPECT_EQ(without_times(harness.runner.snapshot()),
              "Hopwatch continuous ping\nStarted: T\nInterval: 1 second; timeout: 1000 ms\n"
              "Ping destination : a.test\nInclude DNS Lookup : no\n"
              "Local Network\n-------------\nLocal IP : 10.0.0.2\nGateway IP : Unavailable\nDNS 1 : 192.0.2.53\n"
              "[Default IPv4 gateway unavailable; destination pings continue.]\n"
              "\nPublic IP : 198.51.100.7\n\n" +
                  block("a.test — Ping", "a.test", "192.0.2.1",
                        {"Reply from 192.0.2.1: bytes=32 time=5ms", "Reply from 192.0.2.1: bytes=32 time=6ms"},
                        "    Packets: Sent = 2, Received = 2, Lost = 0 (0% loss),\n"
                        "Approximate round trip times in milli-seconds:\n"
                        "    Minimum = 5ms, Maximum = 6ms, Average = 5.5ms\n") +
                  "\nPing stopped: T\n" + outages({{"a.test", {}}}));
    const Events gateway = harness.events_of("ping_gateway");
    ASSERT_EQ(gateway.size(), 1u);
    EXPECT_TRUE(gateway.front().second.is_null());
    EXPECT_TRUE(harness.events_of("ping_status").empty());
}

TEST(PingRunner, LocalInfoOffDropsItsTextButStillFindsTheGateway)
{
    Harness harness;
    harness.net.gateway = "192.0.2.254";
    harness.net.scripts["192.0.2.254"] = {reply(1)};
    PingRunOptions options;
    options.include_local_info = false;
    options.include_nslookup = false;
    options.interval = 1ms;
    options.startup_delay = 0ms;
    harness.start({}, options);
    ASSERT_TRUE(harness.net.wait_for(1));
    harness.finish();
    const std::string report = without_times(harness.runner.snapshot());
    EXPECT_EQ(report.find("Local Network"), std::string::npos);
    EXPECT_NE(report.find("Include DNS Lookup : no\n\ncurl ipinfo.io\n"), std::string::npos);
    EXPECT_NE(report.find("Ping gateway : 192.0.2.254\n"), std::string::npos);
    EXPECT_NE(report.find("Pinging 192.0.2.254 [192.0.2.254] with 32 bytes of data:"), std::string::npos);
}

TEST(PingRunner, StopDuringStartupDelayStartsNoWorker)
{
    Harness harness;
    harness.net.addresses = {{"a.test", "192.0.2.1"}};
    harness.net.gateway = "192.0.2.254";
    PingRunOptions options;
    options.include_nslookup = false;
    options.startup_delay = 60s;
    harness.start({"a.test"}, options);
    ASSERT_TRUE(harness.wait_for_events("ping_status", 2));
    EXPECT_EQ(harness.events_of("ping_status").back().second, "IP lookup complete. Ping starts in 60 seconds…");
    harness.finish();

    EXPECT_TRUE(harness.events_of("ping_sample").empty());
    EXPECT_TRUE(harness.events_of("ping_gateway").empty());
    EXPECT_EQ(harness.net.count("resolve a.test"), 0);
    EXPECT_EQ(without_times(harness.runner.snapshot()),
              "Hopwatch continuous ping\nStarted: T\nInterval: 1 second; timeout: 1000 ms\n"
              "Ping destination : a.test\nInclude DNS Lookup : no\n"
              "Local Network\n-------------\nLocal IP : 10.0.0.2\nGateway IP : 192.0.2.254\nDNS 1 : 192.0.2.53\n"
              "\ncurl ipinfo.io\n--------------\n{\"ip\": \"198.51.100.7\"}\n\n"
              "\nPing stopped: T\n" +
                  outages({}));
}

TEST(PingRunner, FailureInsideRunWindsDownAndPassesOut)
{
    Harness harness;
    harness.net.addresses = {{"a.test", "192.0.2.1"}};
    harness.net.scripts["192.0.2.1"] = {reply(5)};
    harness.net.local_network_waits_for_probe = true;
    harness.net.local_network_throws = true;
    PingRunOptions options;
    options.public_info = false;
    options.interval = 1ms;
    harness.start({"a.test"}, options);
    harness.thread.join();
    EXPECT_EQ(harness.run_error, "collector broke");
    EXPECT_TRUE(harness.stop->is_set());
    const std::string report = harness.runner.snapshot();
    EXPECT_NE(report.find("Reply from 192.0.2.1: bytes=32 time=5ms\n"), std::string::npos);
    EXPECT_NE(report.find("\nPing stopped: "), std::string::npos);
}

// Lines built by sample, without a run.
TEST(PingRunner, SampleLines)
{
    struct Case
    {
        std::optional<std::string> address;
        std::optional<double> ms;
        std::string status;
        Json details;
        std::string line;
    };
    const std::vector<Case> cases = {
        {"192.0.2.10",
         14.0,
         "Reply",
         {{"bytes", 32}, {"address", "192.0.2.10"}, {"ttl", 57}},
         "Reply from 192.0.2.10: bytes=32 time=14ms TTL=57"},
        {"2001:db8::1", 0.0, "Reply", Json::object(), "Reply from 2001:db8::1: bytes=32 time<1ms"},
        {"2001:db8::1",
         0.25,
         "Reply",
         {{"bytes", 32}, {"address", "2001:db8::1"}},
         "Reply from 2001:db8::1: bytes=32 time=0.25ms"},
        {"192.0.2.10", 123.456789, "Reply", Json(), "Reply from 192.0.2.10: bytes=32 time=123.457ms"},
        {"192.0.2.10", std::nullopt, "Request timed out", Json::object(), "Request timed out."},
        {"192.0.2.10", std::nullopt, "General failure...", Json::object(), "General failure."},
        {std::nullopt, std::nullopt, "No IP address found", Json::object(), "No IP address found."},
    };
    auto stop = std::make_shared<Event>();
    Events events;
    PingRunner runner(
        stop, as_pairs([&](const std::string& kind, const Json& value) { events.emplace_back(kind, value); }),
        [](const std::string&) -> std::unique_ptr<PingProbe> { return nullptr; },
        [](const std::string& host) { return host; });
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.line);
        events.clear();
        runner.sample("t", "t", c.address, 1, c.ms, c.status, c.details);
        ASSERT_EQ(events.size(), 1u);
        const Json& record = events.front().second;
        EXPECT_TRUE(std::regex_match(record["text"].get<std::string>(), std::regex(R"(\[\d\d:\d\d:\d\d\] (.*)\n)")));
        EXPECT_EQ(record["text"].get<std::string>().substr(11), c.line + "\n");
        EXPECT_EQ(record["report_text"].get<std::string>().substr(22), c.line + "\n");
        EXPECT_EQ(record["status"], c.status);
    }
    // An address, once recorded, stays when a later sample has none.
    EXPECT_NE(runner.snapshot().find("Pinging t [192.0.2.10] with 32 bytes of data:"), std::string::npos);
    EXPECT_NE(runner.snapshot().find("Minimum = 0ms, Maximum = 123.457ms, Average = 34.427ms"), std::string::npos);
}

// Runs of two or more lost probes are outages; a run still going on has no end.
TEST(PingRunner, OutagesAreRunsOfTwoOrMoreLostProbes)
{
    struct Case
    {
        std::string samples; // R reply, L lost, in order
        std::vector<long long> lost;
        bool last_open;
    };
    const std::vector<Case> cases = {
        {"", {}, false},
        {"RLRLR", {}, false},
        {"LLR", {2}, false},
        {"RLLLRLR", {3}, false},
        {"RLLRLLLRLL", {2, 3, 2}, true},
        {"LLLL", {4}, true},
        {"RL", {}, false},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.samples);
        PingRunner runner(
            std::make_shared<Event>(), nullptr,
            [](const std::string&) -> std::unique_ptr<PingProbe> { return nullptr; },
            [](const std::string& host) { return host; });
        runner.write("Hopwatch continuous ping\nPing destination : h.test\nInclude DNS Lookup : no\n");
        long long sequence = 0;
        for (const char sample : c.samples)
            runner.sample("h.test", "h.test", "192.0.2.1", ++sequence,
                          sample == 'R' ? std::optional<double>(5) : std::nullopt,
                          sample == 'R' ? "Reply" : "Request timed out", Json::object());
        const std::vector<PingOutage> outages = runner.outages("h.test");
        ASSERT_EQ(outages.size(), c.lost.size());
        EXPECT_EQ(runner.outage_total("h.test"), c.lost.size());
        for (std::size_t n = 0; n < outages.size(); ++n)
        {
            EXPECT_EQ(outages[n].lost, c.lost[n]);
            EXPECT_EQ(outages[n].end.has_value(), !(c.last_open && n + 1 == outages.size()));
            EXPECT_GE(outages[n].seconds, 0.0);
        }
        EXPECT_EQ(runner.outage_count("left"), 0) << "h.test is not a destination of a run";

        const std::string report = runner.snapshot();
        const std::string block = report.substr(report.find(target_heading("Outages")));
        EXPECT_EQ(report.rfind(target_heading("Outages")) + block.size(), report.size()) << "the block comes last";
        if (c.samples.empty())
            EXPECT_EQ(block, target_heading("Outages") + "None\n");
        else if (c.lost.empty())
            EXPECT_EQ(block, target_heading("Outages") + "h.test:\n    None\n");
        else
            EXPECT_EQ(std::count(block.begin(), block.end(), '\n') - 5, static_cast<long>(c.lost.size()) + 1);
        EXPECT_EQ(block.find("still down") != std::string::npos, c.last_open);

        // The block adds nothing the import reads, and the report still imports.
        if (!c.samples.empty())
        {
            const Json imported = import_report_settings(report);
            EXPECT_EQ(imported["destinations"], "h.test");
            EXPECT_EQ(imported["ping_report"], true);
            EXPECT_EQ(imported["include_nslookup"], false);
        }
    }
}

// A per-hop run's report is the same report with the hop tables after it, and its document the same
// document with the hops of each destination added.
TEST(PingRunner, HopTablesAddToTheReportWithoutChangingABlock)
{
    PingRunner runner(
        std::make_shared<Event>(), nullptr, [](const std::string&) -> std::unique_ptr<PingProbe> { return nullptr; },
        [](const std::string& host) { return host; });
    runner.write("Hopwatch continuous ping\nPing destination : h.test\nInclude DNS Lookup : no\n");
    for (long long sequence = 1; sequence <= 3; ++sequence)
        runner.sample("h.test", "h.test", "192.0.2.9", sequence, 5.0, "Reply", Json::object());
    const std::string before = runner.snapshot();
    Json document = runner.document();

    const auto sent = std::chrono::system_clock::now();
    std::vector<HopProbe> round = {
        {1, 1, sent, std::string("192.0.2.1"), 1.0, "TTL expired", false},
        {2, 1, sent, std::nullopt, std::nullopt, "Request timed out", false},
        {3, 1, sent, std::string("192.0.2.9"), 5.0, "Reply", true},
    };
    runner.hop_round("h.test", "h.test", "192.0.2.9", round);
    const std::string after = runner.snapshot();
    ASSERT_EQ(after.substr(0, before.size()), before);
    const std::string added = after.substr(before.size());
    EXPECT_EQ(added.find(target_heading("h.test — Hops")), 0U) << added;
    EXPECT_NE(added.find("  1.|-- 192.0.2.1"), std::string::npos) << added;
    EXPECT_NE(added.find("  2.|-- no reply"), std::string::npos) << added;
    EXPECT_NE(added.find("  3.|-- 192.0.2.9"), std::string::npos) << added;
    EXPECT_NE(added.find("Path changes: none\n"), std::string::npos) << added;

    Json with_hops = runner.document();
    ASSERT_TRUE(with_hops["targets"][0].contains("hops"));
    EXPECT_EQ(with_hops["targets"][0]["hops"]["hops"].size(), 3U);
    with_hops["targets"][0].erase("hops");
    EXPECT_EQ(with_hops, document);
    // What run() fills in, so that the schema checks the hops.
    Json checked = runner.document();
    checked["started"] = checked["targets"][0]["samples"][0]["time"];
    checked["options"] = {{"destinations", {"h.test"}}, {"public_info", false},  {"include_local_info", false},
                          {"include_nslookup", false},  {"ping_gateway", false}, {"interval_ms", 1000},
                          {"every_hop", true}};
    EXPECT_MATCHES_REPORT_SCHEMA(checked.dump());
}

TEST_F(PingRunTest, DocumentHoldsSamplesStatisticsAndOutagesPerTarget)
{
    PingRunOptions options;
    options.interval = 1ms;
    options.startup_delay = 0ms;
    harness.start(hosts, options);
    ASSERT_TRUE(harness.net.wait_for(6, "command nslookup flaky.test 35"));
    harness.finish();

    const Json document = harness.runner.document();
    const std::string text = document.dump();
    EXPECT_EQ(text.substr(0, 45), R"({"format":"hopwatch-report","version":1,"oper)");
    EXPECT_EQ(document["operation"], "ping");
    EXPECT_EQ(document["gateway"], "192.0.2.254");
    EXPECT_EQ(document["public_ip"], "198.51.100.7");
    EXPECT_EQ(document["options"]["destinations"], Json(hosts));
    const Json& targets = document["targets"];
    ASSERT_EQ(targets.size(), 5u); // late.test never recorded a sample
    EXPECT_EQ(targets[0]["host"], "a.test");
    EXPECT_EQ(targets[0]["address"], "192.0.2.1");
    ASSERT_EQ(targets[0]["samples"].size(), 8u);
    EXPECT_EQ(targets[0]["samples"][0]["sequence"], 1);
    EXPECT_EQ(targets[0]["samples"][0]["rtt_ms"], 14.0);
    EXPECT_TRUE(targets[0]["samples"][2]["rtt_ms"].is_null());
    EXPECT_EQ(targets[0]["samples"][2]["status"], "Request timed out");
    EXPECT_TRUE(std::regex_match(targets[0]["samples"][0]["time"].get<std::string>(),
                                 std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d[+-]\d\d:\d\d)")));
    EXPECT_EQ(targets[0]["statistics"],
              Json::parse(R"({"sent":8,"received":7,"lost":1,"loss_percent":12,"minimum_ms":0.0,
                              "maximum_ms":20.0,"average_ms":12.857})"));
    EXPECT_EQ(targets[0]["outages"], Json::array());
    EXPECT_EQ(targets[2]["host"], "never.test");
    EXPECT_TRUE(targets[2]["address"].is_null());
    EXPECT_TRUE(targets[2]["statistics"]["average_ms"].is_null());
    ASSERT_EQ(targets[2]["outages"].size(), 1u);
    EXPECT_EQ(targets[2]["outages"][0]["probes_lost"], 2);
    EXPECT_EQ(targets[2]["outages"][0]["still_down"], true);
    EXPECT_TRUE(targets[2]["outages"][0]["end"].is_null());
    EXPECT_EQ(targets[4]["host"], "192.0.2.254");
    EXPECT_EQ(targets[4]["gateway"], true);
}

// Minimum, maximum and average share the times' precision, the average lies between the two,
// and a reply line, its record and the statistics show the same figure.
TEST(PingRunner, StatisticsShareTheTimesPrecision)
{
    struct Case
    {
        std::vector<double> times;
        std::string statistics;
    };
    const std::vector<Case> cases = {
        {{0.045, 0.062, 0.047}, "Minimum = 0.045ms, Maximum = 0.062ms, Average = 0.051ms"},
        {{0.062, 0.05, 0.048}, "Minimum = 0.048ms, Maximum = 0.062ms, Average = 0.053ms"},
        {{0.0456789, 0.0501}, "Minimum = 0.046ms, Maximum = 0.05ms, Average = 0.048ms"},
        {{0.041, 0.041, 0.041}, "Minimum = 0.041ms, Maximum = 0.041ms, Average = 0.041ms"},
        {{1.25, 1.5}, "Minimum = 1.25ms, Maximum = 1.5ms, Average = 1.38ms"},
        {{999.999, 1000.001}, "Minimum = 999.999ms, Maximum = 1000.001ms, Average = 1000ms"},
        {{11, 40, 12}, "Minimum = 11ms, Maximum = 40ms, Average = 21.0ms"},
        {{0, 0}, "Minimum = 0ms, Maximum = 0ms, Average = 0.0ms"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.statistics);
        Events events;
        PingRunner runner(
            std::make_shared<Event>(),
            as_pairs([&](const std::string& kind, const Json& value) { events.emplace_back(kind, value); }),
            [](const std::string&) -> std::unique_ptr<PingProbe> { return nullptr; },
            [](const std::string& host) { return host; });
        for (double ms : c.times)
            runner.sample("t", "t", "192.0.2.1", 1, ms, "Reply", Json::object());
        const auto statistics = runner.statistics();
        ASSERT_EQ(statistics.size(), 1u);
        EXPECT_NE(statistics.front().text.find("    " + c.statistics + "\n"), std::string::npos)
            << statistics.front().text;

        std::smatch figures;
        ASSERT_TRUE(std::regex_search(
            c.statistics, figures, std::regex(R"(Minimum = ([\d.]+)ms, Maximum = ([\d.]+)ms, Average = ([\d.]+)ms)")));
        EXPECT_LE(std::stod(figures[1]), std::stod(figures[3]));
        EXPECT_LE(std::stod(figures[3]), std::stod(figures[2]));
        for (const auto& [kind, record] : events)
        {
            const std::string text = record["text"];
            std::smatch time;
            if (!std::regex_search(text, time, std::regex(R"(time=([\d.]+)ms)")))
                continue;
            EXPECT_EQ(std::stod(time[1]), record["ms"].get<double>()) << text;
        }
    }
}

// A lookup that finds no name (every reverse lookup of an address without one) is a note in the
// report, not a failed run.
TEST(PingRunner, FailedCollectorCommandsAreNoFailures)
{
    Harness harness;
    harness.net.addresses = {{"a.test", "192.0.2.1"}};
    harness.net.scripts["192.0.2.1"] = {reply(5)};
    PingRunOptions options;
    options.public_info = false;
    options.interval = 1ms;
    harness.start({"a.test"}, options);
    ASSERT_TRUE(harness.net.wait_for(1, "command nslookup a.test 35"));
    harness.finish();
    EXPECT_EQ(harness.runner.failures(), 0);
}

// A worker that ends on a failure leaves a note in the report and where the run is watched,
// and counts, so a front end waiting for its samples learns that none will come.
TEST(PingRunner, WorkerEndingOnAFailureLeavesANoteAndCounts)
{
    auto stop = std::make_shared<Event>();
    FakeNet net(stop);
    net.addresses = {{"a.test", "192.0.2.1"}};
    net.scripts["192.0.2.1"] = {reply(5), reply(6)};
    std::mutex mutex;
    std::condition_variable changed;
    Events events;
    PingRunner runner(stop, as_pairs([&](const std::string& kind, const Json& value) {
                          if (kind == "ping_sample")
                              throw std::runtime_error("sink broke");
                          std::lock_guard lock(mutex);
                          events.emplace_back(kind, value);
                          changed.notify_all();
                      }),
                      net.probe_factory(), net.resolver());
    PingRunOptions options;
    options.public_info = false;
    options.include_nslookup = false;
    options.interval = 1ms;
    options.collector_factory = net.collector_factory();
    std::thread control([&] { runner.run({"a.test"}, options); });
    {
        std::unique_lock lock(mutex);
        ASSERT_TRUE(changed.wait_for(lock, 10s, [&] {
            return std::any_of(events.begin(), events.end(),
                               [](const auto& event) { return event.first == "ping_worker_ended"; });
        }));
    }
    stop->set();
    control.join();

    EXPECT_EQ(runner.failures(), 1);
    EXPECT_NE(runner.snapshot().find("[Ping of a.test ended: sink broke]\n"), std::string::npos);
    std::lock_guard lock(mutex);
    EXPECT_NE(std::find(events.begin(), events.end(),
                        std::make_pair(std::string("info"), Json("[Ping of a.test ended: sink broke]\n"))),
              events.end());
    const auto ended = std::find_if(events.begin(), events.end(),
                                    [](const auto& event) { return event.first == "ping_worker_ended"; });
    EXPECT_EQ(ended->second, (Json{{"key", "a.test"}, {"host", "a.test"}, {"error", "sink broke"}}));
}

// A worker stuck in a slow lookup when its run ends must never probe once the lookup returns,
// even when the stop signal it was given is cleared for the next run.
TEST(PingRunner, WorkerOutlivingItsRunNeverProbes)
{
    struct Released
    {
        explicit Released(std::shared_ptr<Event> event) : event(std::move(event)) {}
        Released(const Released&) = delete;
        Released& operator=(const Released&) = delete;
        ~Released() { event->set(); }
        std::shared_ptr<Event> event;
    };
    auto stop = std::make_shared<Event>();
    auto looking_up = std::make_shared<Event>();
    auto answer = std::make_shared<Event>();
    auto worker_gone = std::make_shared<Event>();
    auto factory_calls = std::make_shared<std::atomic<int>>(0);
    FakeNet net(stop);
    {
        PingRunner runner(
            stop, nullptr,
            [factory_calls](const std::string&) -> std::unique_ptr<PingProbe> {
                ++*factory_calls;
                return nullptr;
            },
            // The runner's state, and this resolver with it, goes when the last worker has ended.
            [looking_up, answer, gone = std::make_shared<Released>(worker_gone)](const std::string&) {
                looking_up->set();
                answer->wait();
                return std::string("192.0.2.1");
            });
        PingRunOptions options;
        options.public_info = false;
        options.include_nslookup = false;
        options.interval = 1ms;
        options.collector_factory = net.collector_factory();
        std::thread control([&] { runner.run({"slow.test"}, options); });
        ASSERT_TRUE(looking_up->wait_for(10s));
        stop->set();
        control.join(); // gives up on the stuck worker after its join deadline
        stop->clear();  // as a window that reuses one signal for its next run
    }
    answer->set();
    ASSERT_TRUE(worker_gone->wait_for(10s));
    EXPECT_EQ(factory_calls->load(), 0);
}

// Temporary files that the disk no longer takes cost lines, never the report: the snapshot and
// the save hold what could be kept and say where lines went missing.
// A long run of many targets: the report text goes to the temporary files as it arrives, so what
// stays in memory is a small piece per file, whatever the length of the run.
TEST(PingRunner, MemoryHeldForTheReportDoesNotGrowWithTheRun)
{
    auto stop = std::make_shared<Event>();
    PingRunner runner(
        stop, nullptr, [](const std::string&) -> std::unique_ptr<PingProbe> { return nullptr; },
        [](const std::string& host) { return host; });
    constexpr int HOSTS = 64;
    constexpr long long SAMPLES = 600; // ten minutes at one a second
    const std::size_t bound = (2 * HOSTS + 1) * 16 * 1024;
    for (long long sequence = 1; sequence <= SAMPLES; ++sequence)
    {
        for (int host = 0; host < HOSTS; ++host)
        {
            const std::string name = "198.51.100." + std::to_string(10 + host);
            runner.sample(name, name, name, sequence, sequence % 20 ? std::optional<double>(20.5) : std::nullopt,
                          sequence % 20 ? "Reply" : "Request timed out.", Json::object());
        }
        if (sequence % 100 == 0)
        {
            SCOPED_TRACE(sequence);
            EXPECT_LE(runner.held_in_memory(), bound);
        }
    }

    // Nothing written out went missing.
    const std::string report = runner.snapshot();
    long long lines = 0;
    for (std::size_t at = report.find("] Reply from"); at != std::string::npos;
         at = report.find("] Reply from", at + 1))
        ++lines;
    for (std::size_t at = report.find("] Request timed out."); at != std::string::npos;
         at = report.find("] Request timed out.", at + 1))
        ++lines;
    EXPECT_EQ(lines, HOSTS * SAMPLES);
    const Json document = runner.document();
    ASSERT_EQ(document["targets"].size(), static_cast<std::size_t>(HOSTS));
    for (const Json& target : document["targets"])
        EXPECT_EQ(target["samples"].size(), static_cast<std::size_t>(SAMPLES));
}

TEST(PingRunner, TemporaryFilesThatCannotBeWrittenStillGiveAReport)
{
    auto stop = std::make_shared<Event>();
    PingRunner runner(
        stop, nullptr, [](const std::string&) -> std::unique_ptr<PingProbe> { return nullptr; },
        [](const std::string& host) { return host; });
    runner.write("Hopwatch continuous ping\nfirst part\n");

    constexpr long long SAMPLES = 24000; // well beyond what is kept in memory
    const auto previous_handler = std::signal(SIGXFSZ, SIG_IGN);
    rlimit previous{};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &previous), 0);
    {
        rlimit small = previous;
        small.rlim_cur = 256 * 1024;
        ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    }
    std::string snapshot;
    std::string error;
    try
    {
        for (long long i = 1; i <= SAMPLES; ++i)
            runner.sample("x", "x", "192.0.2.1", i, 5.0, "Reply", Json::object());
        snapshot = runner.snapshot();
    }
    catch (const std::exception& failure)
    {
        error = failure.what();
    }
    ::setrlimit(RLIMIT_FSIZE, &previous);
    std::signal(SIGXFSZ, previous_handler);
    ASSERT_EQ(error, "");

    std::smatch lost;
    ASSERT_TRUE(std::regex_search(
        snapshot, lost,
        std::regex(R"(\n\[(\d+) report lines lost here: Cannot write a temporary file: File too large\]\n)")));
    long long replies = 0;
    for (std::size_t at = snapshot.find("] Reply from"); at != std::string::npos;
         at = snapshot.find("] Reply from", at + 1))
        ++replies;
    EXPECT_GT(replies, 0);
    EXPECT_EQ(replies + std::stoll(lost[1]), SAMPLES);
    EXPECT_NE(snapshot.find("Hopwatch continuous ping\nfirst part\n"), std::string::npos);
    EXPECT_NE(snapshot.find("Packets: Sent = " + std::to_string(SAMPLES) + ", Received = " + std::to_string(SAMPLES)),
              std::string::npos);

    const auto folder = std::filesystem::temp_directory_path() /
                        ("ping_runner_full_" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()));
    std::filesystem::remove_all(folder);
    const auto saved = runner.save(folder, "r.txt");
    EXPECT_EQ(read_file(saved), snapshot);
    std::filesystem::remove_all(folder);
}

TEST(PingRunner, LossRoundsHalvesToEven)
{
    const std::vector<std::tuple<long long, long long, long long>> cases = {
        {8, 7, 12}, {8, 5, 38}, {0, 0, 0}, {60, 58, 3}, {3, 0, 100}, {3, 2, 33}, {200, 199, 0}, {200, 197, 2}};
    for (const auto& [sent, received, loss] : cases)
    {
        SCOPED_TRACE(std::to_string(sent) + "/" + std::to_string(received));
        EXPECT_EQ(loss_percent(sent, received), loss);
    }
}

TEST(PingRunner, SavesUnderFreeNamesWithLineFeeds)
{
    auto stop = std::make_shared<Event>();
    PingRunner runner(
        stop, nullptr, [](const std::string&) -> std::unique_ptr<PingProbe> { return nullptr; },
        [](const std::string& host) { return host; });
    runner.write("Hopwatch continuous ping\nfirst part\n");
    runner.sample("x", "x", "192.0.2.1", 1, 2.0, "Reply", Json::object());
    const auto folder = std::filesystem::temp_directory_path() /
                        ("ping_runner_test_" + std::to_string(::testing::UnitTest::GetInstance()->random_seed())) /
                        "nested";
    std::filesystem::remove_all(folder.parent_path());

    const auto first = runner.save(folder, "Hopwatch 198.51.100.7.txt");
    const auto second = runner.save(folder, "Hopwatch 198.51.100.7.txt");
    const auto third = runner.save(folder, "Hopwatch 198.51.100.7.txt");
    EXPECT_EQ(first.filename(), "Hopwatch 198.51.100.7.txt");
    EXPECT_EQ(second.filename(), "Hopwatch 198.51.100.7 (2).txt");
    EXPECT_EQ(third.filename(), "Hopwatch 198.51.100.7 (3).txt");
    EXPECT_EQ(read_file(first), runner.snapshot());
    EXPECT_EQ(read_file(third), runner.snapshot());
    EXPECT_EQ(read_file(first).find('\r'), std::string::npos);

    // A folder that cannot be made fails with the system's error.
    EXPECT_THROW(runner.save(first / "below a file", "r.txt"), std::filesystem::filesystem_error);
    std::filesystem::remove_all(folder.parent_path());

    runner.close();
    runner.close();
}

} // namespace
} // namespace hopwatch
