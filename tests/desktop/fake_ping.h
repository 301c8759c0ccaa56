#pragma once

// A stand-in network for continuous pings in the window: probes, name resolution and the collector.

#include "desktop/app.h"

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace hopwatch::test
{

// A stand-in network: every host resolves to a documentation address; the probe of an address
// ending in ".3" loses every fourth echo, the others answer with a wandering round trip.
class FakeProbe : public PingProbe
{
public:
    explicit FakeProbe(std::string address) : address_(std::move(address)) {}

    ProbeResult probe() override
    {
        ++count_;
        const bool lossy = address_.size() > 2 && address_.compare(address_.size() - 2, 2, ".3") == 0;
        if (lossy && count_ % 4 == 0)
            return {std::nullopt, "Request timed out."};
        const double base = lossy ? 28 : address_.back() == '2' ? 16 : 8;
        return {base + static_cast<double>((count_ * 7) % 11) * 0.9, "Reply"};
    }

    Json details() const override { return Json{{"bytes", 32}, {"address", address_}, {"ttl", 57}}; }
    void close() override {}

private:
    std::string address_;
    int count_ = 0;
};

struct FakeNetwork
{
    std::optional<std::string> gateway = "192.0.2.254";
    std::shared_ptr<Event> gateway_known = std::make_shared<Event>();
    bool collector_throws = false;

    FakeNetwork() { gateway_known->set(); }
};

class FakeCollector : public PingCollector
{
public:
    FakeCollector(const FakeNetwork& net, TextSink sink, std::shared_ptr<Event> stop)
        : net_(net), emit_(std::move(sink)), stop_(std::move(stop))
    {}

    void set_emit(TextSink sink) override { emit_ = std::move(sink); }
    void local_network() override
    {
        if (net_.collector_throws)
            throw std::runtime_error("collector broke");
        emit_("Local Network\n-------------\nLocal IP : 192.0.2.20\n");
    }
    void collect_public_ip(bool) override { emit_("\nPublic IP : 198.51.100.7\n\n"); }
    std::string command(const std::vector<std::string>&, int) override { return {}; }
    std::optional<std::string> gateway() const override
    {
        // Held back until the test lets the gateway become known (or the run stops).
        while (!net_.gateway_known->wait_for(std::chrono::milliseconds(20)))
            if (stop_->is_set())
                return std::nullopt;
        return net_.gateway;
    }
    std::optional<std::string> source_ip() const override { return "198.51.100.7"; }

private:
    FakeNetwork net_;
    TextSink emit_;
    std::shared_ptr<Event> stop_;
};

// Points the window's pings at the stand-in network `net`, which must outlive the window.
inline void use_fake_ping(AppOptions& options, const FakeNetwork& net, std::chrono::milliseconds interval)
{
    options.probe_factory = [](const std::string& address) { return std::make_unique<FakeProbe>(address); };
    options.resolver = [](const std::string& host) {
        if (host.rfind("192.0.2.", 0) == 0)
            return host;
        return "198.51.100." + std::to_string(std::hash<std::string>{}(host) % 200 + 1);
    };
    options.ping_collector = [&net](TextSink sink, std::shared_ptr<Event> stop) -> std::unique_ptr<PingCollector> {
        return std::make_unique<FakeCollector>(net, std::move(sink), std::move(stop));
    };
    options.ping_interval = interval;
}

} // namespace hopwatch::test
