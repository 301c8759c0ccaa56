#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace hopwatch::platform
{

// This process's id.
long current_process_id();

// A child process whose standard output and standard error share one pipe, in write
// order, with standard input from the null device and no console window. Its children
// are ended with it.
class Process
{
public:
    // Starts args[0] (looked up on the search path unless it holds a path).
    // Throws std::system_error carrying the system's text when it cannot start.
    explicit Process(const std::vector<std::string>& args);
    ~Process();
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;

    // Blocks until output is available and returns at most `max` bytes of it, or an
    // empty string at the end of the output (or after interrupt_read).
    std::string read_some(std::size_t max);

    // Makes a blocked or later read_some return the end of the output. Safe from any thread.
    void interrupt_read();

    // Kills the process and everything it started. Harmless once it has ended.
    void kill();

    // Waits for the process to end and returns its exit code (the negated signal
    // number when a signal ended it).
    int wait();

    // Like wait, but gives up after `timeout` and then returns nothing.
    std::optional<int> wait_for(std::chrono::milliseconds timeout);

private:
    struct State;
    std::unique_ptr<State> state_;
};

} // namespace hopwatch::platform
