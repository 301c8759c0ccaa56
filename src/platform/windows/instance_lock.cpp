#include "platform/instance_lock.h"

#include "platform/windows/wide_text.h"

#include <windows.h>

#include <algorithm>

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

// Windows has no runtime folder: a later start finds the ShowRequestWindow instead.
SocketHandle listen_local(const std::filesystem::path&)
{
    return NO_SOCKET;
}

bool send_local(const std::filesystem::path&, std::string_view, std::chrono::milliseconds)
{
    return false;
}

namespace
{

constexpr const wchar_t* SHOW_CLASS = L"Hopwatch.ShowRequest";
constexpr UINT SHOW_MESSAGE = WM_APP + 1;
constexpr LRESULT SHOW_TAKEN = 0x4877; // what the window answers, so that no other window passes as ours

std::wstring window_name(const std::string& user_key)
{
    return L"Hopwatch-" + widen(user_key);
}

LRESULT CALLBACK show_request_procedure(HWND window, UINT message, WPARAM wparam, LPARAM lparam)
{
    if (message == SHOW_MESSAGE)
    {
        auto* on_show = reinterpret_cast<std::function<void()>*>(GetWindowLongPtrW(window, GWLP_USERDATA));
        // Answered before the window shows, so that the later start is never kept waiting by it.
        ReplyMessage(SHOW_TAKEN);
        if (on_show != nullptr && *on_show)
            (*on_show)();
        return SHOW_TAKEN;
    }
    return DefWindowProcW(window, message, wparam, lparam);
}

} // namespace

struct ShowRequestWindow::State
{
    HWND window = nullptr;
    std::function<void()> on_show;
};

ShowRequestWindow::ShowRequestWindow(const std::string& user_key, std::function<void()> on_show)
    : state_(std::make_unique<State>())
{
    state_->on_show = std::move(on_show);
    WNDCLASSW window_class{};
    window_class.lpfnWndProc = show_request_procedure;
    window_class.hInstance = GetModuleHandleW(nullptr);
    window_class.lpszClassName = SHOW_CLASS;
    // A second ShowRequestWindow of the process finds the class registered already.
    if (RegisterClassW(&window_class) == 0 && GetLastError() != ERROR_CLASS_ALREADY_EXISTS)
        return;
    // Message-only: never shown, never in the task bar, and not among the top-level windows.
    state_->window = CreateWindowExW(0, SHOW_CLASS, window_name(user_key).c_str(), 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr,
                                     window_class.hInstance, nullptr);
    if (state_->window != nullptr)
        SetWindowLongPtrW(state_->window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(&state_->on_show));
}

ShowRequestWindow::~ShowRequestWindow()
{
    if (state_->window != nullptr)
        DestroyWindow(state_->window);
}

bool bring_window_forward(const std::string& user_key, std::chrono::milliseconds wait)
{
    HWND window = FindWindowExW(HWND_MESSAGE, nullptr, SHOW_CLASS, window_name(user_key).c_str());
    if (window == nullptr)
        return false;
    // The user started us, so we may take the foreground; the first instance may now take it from us.
    DWORD process = 0;
    GetWindowThreadProcessId(window, &process);
    if (process != 0)
        AllowSetForegroundWindow(process);
    DWORD_PTR answer = 0;
    const auto timeout = static_cast<UINT>(std::max<long long>(1, wait.count()));
    if (SendMessageTimeoutW(window, SHOW_MESSAGE, 0, 0, SMTO_ABORTIFHUNG | SMTO_ERRORONEXIT, timeout, &answer) == 0)
        return false;
    return answer == static_cast<DWORD_PTR>(SHOW_TAKEN);
}

} // namespace hopwatch::platform
