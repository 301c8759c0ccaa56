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

// Starts a program that outlives this one (a restart): its own session, standard input from the null
// device, standard output and error as this process has them, and no other descriptor of this process,
// so it can take over listening ports and files. Throws std::system_error when it cannot start.
void start_detached(const std::vector<std::string>& args);

// A child process whose standard output and standard error share one pipe, in write
// order, with standard input from the null device and no console window. Its children
// are ended with it. It inherits no other descriptor of this process.
class Process
{
public:
    // Starts args[0]: a path as given, a name where find_program finds it (never the working folder).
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
