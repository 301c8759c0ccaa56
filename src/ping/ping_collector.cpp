#include "ping/ping_runner.h"

#include "trace/network_facts.h"

namespace hopwatch
{

namespace
{

// The same local network and public IP blocks a trace report starts with.
class FactsCollector : public PingCollector
{
public:
    FactsCollector(TextSink emit, std::shared_ptr<Event> stop, DiagnosticCommands commands)
        : facts_(std::move(emit), std::move(stop), std::move(commands))
    {}

    void set_emit(TextSink emit) override { facts_.set_emit(std::move(emit)); }
    void local_network() override { facts_.local_network(); }
    void collect_public_ip(bool public_info) override { facts_.collect_public_ip(public_info); }
    std::string command(const std::vector<std::string>& args, int timeout_seconds) override
    {
        return facts_.command(args, timeout_seconds);
    }
    std::optional<std::string> gateway() const override { return facts_.gateway(); }
    std::optional<std::string> source_ip() const override { return facts_.source_ip(); }

private:
    NetworkFacts facts_;
};

} // namespace

CollectorFactory trace_collector_factory(DiagnosticCommands commands)
{
    return
        [commands = std::move(commands)](TextSink emit, std::shared_ptr<Event> stop) -> std::unique_ptr<PingCollector> {
            return std::make_unique<FactsCollector>(std::move(emit), std::move(stop), commands);
        };
}

} // namespace hopwatch
