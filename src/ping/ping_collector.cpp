#include "ping/ping_runner.h"

#include "trace/runner.h"

namespace hopwatch
{

namespace
{

class RunnerCollector : public PingCollector
{
public:
    RunnerCollector(TextSink emit, std::shared_ptr<Event> stop, DiagnosticCommands commands)
        : runner_(std::move(emit), std::move(stop), std::move(commands))
    {}

    void set_emit(TextSink emit) override { runner_.set_emit(std::move(emit)); }
    void local_network() override { runner_.local_network(); }
    void collect_public_ip(bool public_info) override { runner_.collect_public_ip(public_info); }
    std::string command(const std::vector<std::string>& args, int timeout_seconds) override
    {
        return runner_.command(args, timeout_seconds);
    }
    std::optional<std::string> gateway() const override { return runner_.gateway(); }
    std::optional<std::string> source_ip() const override { return runner_.source_ip(); }

private:
    Runner runner_;
};

} // namespace

CollectorFactory trace_collector_factory(DiagnosticCommands commands)
{
    return
        [commands = std::move(commands)](TextSink emit, std::shared_ptr<Event> stop) -> std::unique_ptr<PingCollector> {
            return std::make_unique<RunnerCollector>(std::move(emit), std::move(stop), commands);
        };
}

} // namespace hopwatch
