/*
 * Lets code outside the process ask it to exit through a named event that requested() polls. The
 * object owns the handle from construction until close() or destruction.
 */
#include "platform/shutdown_signal.h"

#include "platform/windows/system_error.h"

#include <windows.h>

#include <string>
#include <system_error>

namespace hopwatch::platform
{

struct ShutdownSignal::State
{
    HANDLE handle = nullptr;
};

ShutdownSignal::ShutdownSignal() : state_(std::make_unique<State>())
{
    // The process id keeps two running copies from sharing one event.
    const std::wstring name = L"Local\\Hopwatch-Exit-" + std::to_wstring(GetCurrentProcessId());
    // Manual reset, not set; an existing event of that name is simply opened.
    state_->handle = CreateEventW(nullptr, TRUE, FALSE, name.c_str());
    if (state_->handle == nullptr)
        throw std::system_error(static_cast<int>(GetLastError()), win32_category(), "CreateEventW");
}

ShutdownSignal::~ShutdownSignal()
{
    close();
}

bool ShutdownSignal::requested() const
{
    // A zero timeout polls without blocking; manual reset keeps later calls true too.
    return state_->handle != nullptr && WaitForSingleObject(state_->handle, 0) == WAIT_OBJECT_0;
}

void ShutdownSignal::close()
{
    if (state_->handle != nullptr)
    {
        CloseHandle(state_->handle);
        // Makes a second close harmless and requested() false afterwards.
        state_->handle = nullptr;
    }
}

} // namespace hopwatch::platform
