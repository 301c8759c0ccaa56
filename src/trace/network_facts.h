#pragma once

#include "common/event.h"
#include "common/json.h"
#include "trace/command.h"
#include "trace/diagnostic_commands.h"

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace hopwatch
{

// The local network block and the public IP block at the top of a trace or ping report,
// with the commands behind them. The trace runner and the continuous ping share it.
class NetworkFacts
{
public:
    NetworkFacts(TextSink emit, std::shared_ptr<Event> stop, DiagnosticCommands commands);
    NetworkFacts(const NetworkFacts&) = delete;
    NetworkFacts& operator=(const NetworkFacts&) = delete;

    // Where text goes; may be replaced at any time, from any thread. Returns the sink it replaces.
    TextSink set_emit(TextSink emit);

    // Hands text to the current sink.
    void emit_text(const std::string& text) const;

    // Runs one outside command (see run_command), emitting through the current sink.
    std::string command(const std::vector<std::string>& args, int timeout_seconds = 180, bool stream = true);

    // Emits the local network block and sets gateway().
    void local_network();

    // Emits the public IP block and sets source_ip().
    void collect_public_ip(bool public_info);

    std::optional<std::string> source_ip() const;
    std::optional<std::string> gateway() const;
    // {"ip": [...], "gateway": "...", "dns": [...]} as read by local_network; none when unavailable.
    std::optional<Json> local_facts() const;

    // Failed commands and other failures counted so far.
    int failures() const { return failures_.load(); }
    void add_failure() { ++failures_; }

    const DiagnosticCommands& commands() const { return commands_; }

private:
    std::shared_ptr<Event> stop_;
    DiagnosticCommands commands_;
    std::atomic<int> failures_{0};

    mutable std::mutex emit_mutex_;
    TextSink emit_;

    mutable std::mutex facts_mutex_;
    std::optional<std::string> source_ip_;
    std::optional<std::string> gateway_;
    std::optional<Json> local_facts_;
};

} // namespace hopwatch
