#pragma once

#include "common/event.h"
#include "common/json.h"
#include "ping/ping_runner.h"

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace hopwatch::testing
{

// One scripted probe result.
struct Step
{
    std::optional<double> ms;
    std::string status;
    Json details = Json::object();
};

Step reply(double ms, Json details = Json::object());
Step failure(const std::string& status);

// Scripted network shared by the fake resolver, probes and collector. A target's last
// scripted call "parks": it blocks until the stop signal is set and only then returns,
// so every worker records exactly its script, whatever the scheduling.
struct FakeNet
{
    explicit FakeNet(std::shared_ptr<Event> stop) : stop(std::move(stop)) {}

    std::shared_ptr<Event> stop;

    // host -> address; a host without one fails "No IP address found" `resolve_failures`
    // times and then parks (and fails once more after the stop).
    std::map<std::string, std::string> addresses;
    std::map<std::string, int> resolve_failures;
    // address -> times the probe factory fails before it makes a probe
    std::map<std::string, int> factory_failures;
    std::map<std::string, std::vector<Step>> scripts; // by address

    std::optional<std::string> gateway;
    bool local_network_waits_for_probe = false;
    bool local_network_throws = false;

    std::vector<std::string> log() const;
    int count(const std::string& entry) const;
    void note(const std::string& entry);
    // Waits (at most 10 s) until `parked` calls are blocked and `entry` was logged.
    bool wait_for(int parked, const std::string& entry = {});
    void park();

    ProbeFactory probe_factory();
    Resolver resolver();
    CollectorFactory collector_factory();

    mutable std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::string> entries;
    std::map<std::string, int> resolve_calls;
    int parked = 0;
};

} // namespace hopwatch::testing
