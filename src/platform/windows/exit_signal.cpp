#include "platform/exit_signal.h"

#include "platform/windows/console_events.h"
#include "platform/windows/system_error.h"

#include <windows.h>

#include <atomic>
#include <mutex>
#include <stdexcept>

namespace hopwatch::platform
{

namespace
{

std::mutex current_mutex;
// The event of the living ExitSignal and its flag; empty while none exists.
std::shared_ptr<Event> current_event;
std::atomic<bool>* current_flag = nullptr;
// Set when the living ExitSignal goes, that is once its owner has stopped and saved its work.
HANDLE owner_done = nullptr;

} // namespace

// Windows calls this on a thread of its own, so it may take locks and wait. After a close, logoff or
// shutdown event, Windows ends the process as soon as the handler returns (and about 5 s after the
// event at the latest), so the handler returns only when the owner is done or that time is nearly up.
BOOL WINAPI on_console_event(DWORD kind)
{
    HANDLE done = nullptr;
    {
        std::lock_guard lock(current_mutex);
        if (!current_event)
            return FALSE;
        switch (kind)
        {
        case CTRL_C_EVENT:
        case CTRL_BREAK_EVENT:
            break;
        case CTRL_CLOSE_EVENT:
        case CTRL_LOGOFF_EVENT:
        case CTRL_SHUTDOWN_EVENT:
            if (!::DuplicateHandle(::GetCurrentProcess(), owner_done, ::GetCurrentProcess(), &done, SYNCHRONIZE, FALSE,
                                   0))
                done = nullptr;
            break;
        default:
            return FALSE;
        }
        *current_flag = true;
        current_event->set();
    }
    if (done != nullptr)
    {
        ::WaitForSingleObject(done, CONSOLE_END_WAIT_MS);
        ::CloseHandle(done);
    }
    return TRUE;
}

struct ExitSignal::State
{
    std::atomic<bool> requested{false};
    std::shared_ptr<Event> event;
    HANDLE exit_event = nullptr; // "Local\Hopwatch-Exit-{pid}", which the setup sets
    HANDLE wait = nullptr;
};

ExitSignal::ExitSignal(std::shared_ptr<Event> event) : state_(std::make_unique<State>())
{
    if (!event)
        throw std::invalid_argument("ExitSignal needs an event");
    state_->event = event;
    HANDLE done = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (done == nullptr)
        throw last_win32_error("CreateEventW");
    {
        std::lock_guard lock(current_mutex);
        if (current_event)
        {
            ::CloseHandle(done);
            throw std::logic_error("only one ExitSignal may exist at a time");
        }
        current_event = std::move(event);
        current_flag = &state_->requested;
        owner_done = done;
    }
    // Registered once and kept: without an owner the handler declines, and Windows' default ends the
    // process; taking it away while a handler still waits would end the process at once.
    static const DWORD registration = SetConsoleCtrlHandler(on_console_event, TRUE) ? 0 : GetLastError();
    if (registration != 0)
    {
        std::lock_guard lock(current_mutex);
        current_event.reset();
        current_flag = nullptr;
        ::CloseHandle(owner_done);
        owner_done = nullptr;
        throw win32_error(registration, "SetConsoleCtrlHandler");
    }
    // The event the setup sets to end a running copy (an existing one of that name is opened). Without
    // it the console requests still work.
    const std::wstring name = L"Local\\Hopwatch-Exit-" + std::to_wstring(GetCurrentProcessId());
    state_->exit_event = ::CreateEventW(nullptr, TRUE, FALSE, name.c_str());
    // On a thread pool thread once the setup has set the event: Windows' SIGTERM.
    const WAITORTIMERCALLBACK on_exit_event = [](void* context, BOOLEAN) {
        auto* state = static_cast<State*>(context);
        state->requested = true;
        state->event->set();
    };
    if (state_->exit_event != nullptr &&
        !::RegisterWaitForSingleObject(&state_->wait, state_->exit_event, on_exit_event, state_.get(), INFINITE,
                                       WT_EXECUTEONLYONCE))
        state_->wait = nullptr;
}

ExitSignal::~ExitSignal()
{
    // Waits for a callback that is running.
    if (state_->wait != nullptr)
        ::UnregisterWaitEx(state_->wait, INVALID_HANDLE_VALUE);
    if (state_->exit_event != nullptr)
        ::CloseHandle(state_->exit_event);
    std::lock_guard lock(current_mutex);
    current_event.reset();
    current_flag = nullptr;
    // A handler that waits keeps the process alive until now; it holds its own copy of the handle.
    ::SetEvent(owner_done);
    ::CloseHandle(owner_done);
    owner_done = nullptr;
}

bool ExitSignal::requested() const
{
    return state_->requested.load();
}

} // namespace hopwatch::platform
