#include "platform/exit_signal.h"

#include <windows.h>

#include <atomic>
#include <mutex>
#include <stdexcept>
#include <system_error>

namespace hopwatch::platform
{

namespace
{

std::mutex current_mutex;
// The event of the living ExitSignal and its flag; empty while none exists.
std::shared_ptr<Event> current_event;
std::atomic<bool>* current_flag = nullptr;

// Windows calls this on a thread of its own, so it may take locks.
BOOL WINAPI on_console_event(DWORD kind)
{
    switch (kind)
    {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
    case CTRL_CLOSE_EVENT:
    {
        std::lock_guard lock(current_mutex);
        if (!current_event)
            return FALSE;
        *current_flag = true;
        current_event->set();
        return TRUE;
    }
    default:
        return FALSE;
    }
}

} // namespace

struct ExitSignal::State
{
    std::atomic<bool> requested{false};
};

ExitSignal::ExitSignal(std::shared_ptr<Event> event) : state_(std::make_unique<State>())
{
    if (!event)
        throw std::invalid_argument("ExitSignal needs an event");
    {
        std::lock_guard lock(current_mutex);
        if (current_event)
            throw std::logic_error("only one ExitSignal may exist at a time");
        current_event = std::move(event);
        current_flag = &state_->requested;
    }
    if (!SetConsoleCtrlHandler(on_console_event, TRUE))
    {
        const DWORD error = GetLastError();
        std::lock_guard lock(current_mutex);
        current_event.reset();
        current_flag = nullptr;
        throw std::system_error(static_cast<int>(error), std::system_category(), "SetConsoleCtrlHandler");
    }
}

ExitSignal::~ExitSignal()
{
    SetConsoleCtrlHandler(on_console_event, FALSE);
    std::lock_guard lock(current_mutex);
    current_event.reset();
    current_flag = nullptr;
}

bool ExitSignal::requested() const
{
    return state_->requested.load();
}

} // namespace hopwatch::platform
