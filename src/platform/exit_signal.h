#pragma once

#include "common/event.h"

#include <memory>

namespace hopwatch::platform
{

// While it lives, the requests to end the process (SIGINT, SIGTERM and SIGHUP; on Windows Ctrl+C,
// Ctrl+Break, closing the console, signing off, shutting down, and the exit event
// "Local\Hopwatch-Exit-{pid}" that the setup sets) set `event` instead of ending it, so the owner can
// stop its work in order. On Windows, a close, sign-off or shutdown holds the process until the
// ExitSignal is destroyed (its owner is done) or Windows' time is nearly up. The previous handling
// comes back on destruction. One may exist at a time.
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
