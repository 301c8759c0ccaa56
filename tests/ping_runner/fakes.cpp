#include "fakes.h"

#include "common/user_error.h"

#include <algorithm>
#include <stdexcept>

namespace hopwatch::testing
{

namespace
{

constexpr auto PATIENCE = std::chrono::seconds(10);

class FakeProbe : public PingProbe
{
public:
    FakeProbe(FakeNet* net, std::string address) : net_(net), address_(std::move(address)) {}

    ProbeResult probe() override
    {
        const std::vector<Step>& script = net_->scripts.at(address_);
        ++calls_;
        net_->note("probe " + address_);
        const Step& step = script.at(std::min(calls_, script.size()) - 1);
        if (calls_ == script.size())
            net_->park();
        details_ = step.details;
        return {step.ms, step.status};
    }

    Json details() const override { return details_; }

    void close() override { net_->note("close " + address_); }

private:
    FakeNet* net_;
    std::string address_;
    std::size_t calls_ = 0;
    Json details_ = Json::object();
};

class FakeCollector : public PingCollector
{
public:
    FakeCollector(FakeNet* net, TextSink emit) : net_(net), emit_(std::move(emit)) {}

    void set_emit(TextSink emit) override { emit_ = std::move(emit); }

    void local_network() override
    {
        if (net_->local_network_waits_for_probe)
        {
            std::unique_lock lock(net_->mutex);
            net_->changed.wait_for(lock, PATIENCE, [this] {
                return std::any_of(net_->entries.begin(), net_->entries.end(),
                                   [](const std::string& entry) { return entry.rfind("probe ", 0) == 0; });
            });
        }
        net_->note("local_network");
        if (net_->local_network_throws)
            throw std::runtime_error("collector broke");
        emit_("Local Network\n-------------\nLocal IP : 10.0.0.2\nGateway IP : " +
              net_->gateway.value_or("Unavailable") + "\nDNS 1 : 192.0.2.53\n");
    }

    void collect_public_ip(bool public_info) override
    {
        if (!net_->stop->is_set())
        {
            if (public_info)
                emit_("\ncurl ipinfo.io\n--------------\n{\"ip\": \"198.51.100.7\"}\n\n");
            else
                emit_("\nPublic IP : 198.51.100.7\n\n");
            source_ip_ = "198.51.100.7";
        }
        net_->note(public_info ? "public_ip detailed" : "public_ip plain");
    }

    std::string command(const std::vector<std::string>& args, int timeout_seconds) override
    {
        std::string line = "command";
        for (const std::string& arg : args)
            line += " " + arg;
        net_->note(line + " " + std::to_string(timeout_seconds));
        const std::string output = "Server:  192.0.2.53\nName:    " + args.at(1) + "\n";
        emit_(output);
        return output;
    }

    std::optional<std::string> gateway() const override { return net_->gateway; }
    std::optional<std::string> source_ip() const override { return source_ip_; }

private:
    FakeNet* net_;
    TextSink emit_;
    std::optional<std::string> source_ip_;
};

} // namespace

Step reply(double ms, Json details)
{
    return Step{ms, "Reply", std::move(details)};
}

Step failure(const std::string& status)
{
    return Step{std::nullopt, status, Json::object()};
}

std::vector<std::string> FakeNet::log() const
{
    std::lock_guard lock(mutex);
    return entries;
}

int FakeNet::count(const std::string& entry) const
{
    std::lock_guard lock(mutex);
    return static_cast<int>(std::count(entries.begin(), entries.end(), entry));
}

void FakeNet::note(const std::string& entry)
{
    {
        std::lock_guard lock(mutex);
        entries.push_back(entry);
    }
    changed.notify_all();
}

bool FakeNet::wait_for(int wanted, const std::string& entry)
{
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, PATIENCE, [&] {
        return parked >= wanted && (entry.empty() || std::find(entries.begin(), entries.end(), entry) != entries.end());
    });
}

void FakeNet::park()
{
    {
        std::lock_guard lock(mutex);
        ++parked;
    }
    changed.notify_all();
    stop->wait();
}

ProbeFactory FakeNet::probe_factory()
{
    // The test keeps the net alive until every worker has ended.
    return [this](const std::string& address) -> std::unique_ptr<PingProbe> {
        note("open " + address);
        {
            std::lock_guard lock(mutex);
            int& failures = factory_failures[address];
            if (failures > 0)
            {
                --failures;
                throw std::runtime_error("ICMP unavailable");
            }
        }
        return std::make_unique<FakeProbe>(this, address);
    };
}

Resolver FakeNet::resolver()
{
    return [this](const std::string& host) -> std::string {
        note("resolve " + host);
        int call = 0;
        {
            std::lock_guard lock(mutex);
            call = ++resolve_calls[host];
        }
        if (const auto found = addresses.find(host); found != addresses.end())
            return found->second;
        if (scripts.count(host)) // an address resolves to itself
            return host;
        const auto failures = resolve_failures.find(host);
        if (failures == resolve_failures.end() || call > failures->second)
            park();
        throw UserError("No IP address found");
    };
}

CollectorFactory FakeNet::collector_factory()
{
    return [this](TextSink emit, std::shared_ptr<Event>) -> std::unique_ptr<PingCollector> {
        note("collector");
        return std::make_unique<FakeCollector>(this, std::move(emit));
    };
}

} // namespace hopwatch::testing
