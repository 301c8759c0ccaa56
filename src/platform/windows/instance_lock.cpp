#include "platform/instance_lock.h"

#include "platform/windows/wide_text.h"

#include <windows.h>

namespace hopwatch::platform
{

namespace fs = std::filesystem;

struct InstanceLock::State
{
    HANDLE mutex = nullptr;
    bool already_running = false;
    fs::path folder;
};

InstanceLock::InstanceLock(const std::string& user_key) : state_(std::make_unique<State>())
{
    const std::wstring name = L"Local\\Hopwatch-" + widen(user_key);
    state_->mutex = CreateMutexW(nullptr, FALSE, name.c_str());
    // Read at once: nothing may run between the call and the check.
    const DWORD error = GetLastError();
    state_->already_running = state_->mutex != nullptr && error == ERROR_ALREADY_EXISTS;
}

// The handle stays open for the life of the process; Windows releases it at exit.
InstanceLock::~InstanceLock() = default;

bool InstanceLock::already_running() const
{
    return state_->already_running;
}

const fs::path& InstanceLock::runtime_folder() const
{
    return state_->folder;
}

// Windows has no runtime folder: a later start finds the window by its title instead.
SocketHandle listen_local(const std::filesystem::path&)
{
    return NO_SOCKET;
}

bool send_local(const std::filesystem::path&, std::string_view, std::chrono::milliseconds)
{
    return false;
}

bool bring_window_forward(const std::string& title)
{
    const std::wstring wide = widen(title);
    HWND window = FindWindowW(nullptr, wide.c_str());
    if (window == nullptr)
        return false;
    ShowWindow(window, SW_RESTORE);
    SetForegroundWindow(window);
    return true;
}

} // namespace hopwatch::platform
