#pragma once

#include <memory>

namespace hopwatch::platform
{

// Lets another local process ask the running window to quit. Windows: the manual-reset named event
// "Local\Hopwatch-Exit-{pid}" that the setup sets during an update. Elsewhere: SIGTERM, SIGINT and
// SIGHUP. Polled by the window thread; the program never raises it itself.
class ShutdownSignal
{
public:
    // Throws std::system_error when the event or the handlers cannot be set up.
    ShutdownSignal();
    ~ShutdownSignal();
    ShutdownSignal(const ShutdownSignal&) = delete;
    ShutdownSignal& operator=(const ShutdownSignal&) = delete;

    // True once the request came; never blocks. False after close.
    bool requested() const;

    // Gives the event or the handlers back. Calling it again does nothing.
    void close();

private:
    struct State;
    std::unique_ptr<State> state_;
};

} // namespace hopwatch::platform
