#pragma once

#include "common/event.h"

#include <memory>

namespace hopwatch::platform
{

// While it lives, the requests to end the process (SIGINT, SIGTERM and SIGHUP; on Windows Ctrl+C,
// Ctrl+Break and closing the console) set `event` instead of ending it, so the owner can stop its
// work in order. The previous handling comes back on destruction. One may exist at a time.
class ExitSignal
{
public:
    // Throws std::system_error when the handlers cannot be installed, std::logic_error when one exists.
    explicit ExitSignal(std::shared_ptr<Event> event);
    ~ExitSignal();
    ExitSignal(const ExitSignal&) = delete;
    ExitSignal& operator=(const ExitSignal&) = delete;

    // True once a request arrived.
    bool requested() const;

private:
    struct State;
    std::unique_ptr<State> state_;
};

} // namespace hopwatch::platform
