#include "platform/elevated_launch.h"

#include "platform/windows/wide_text.h"

#include <windows.h>

#include <shellapi.h>

namespace hopwatch::platform
{

namespace
{

ElevatedRun system_failure(DWORD code)
{
    wchar_t* buffer = nullptr;
    const DWORD length =
        FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                       nullptr, code, 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
    std::wstring text = length > 0 && buffer != nullptr ? std::wstring(buffer, length) : std::wstring();
    if (buffer != nullptr)
        LocalFree(buffer);
    while (!text.empty() && (text.back() == L'\r' || text.back() == L'\n' || text.back() == L' '))
        text.pop_back();
    return {ElevatedRun::Result::failed, code, "[WinError " + std::to_string(code) + "] " + narrow(text)};
}

} // namespace

ElevatedRun run_elevated(const std::filesystem::path& installer, const std::string& parameters, const Event& cancel)
{
    const std::wstring file = installer.wstring();
    const std::wstring folder = installer.parent_path().wstring();
    const std::wstring arguments = widen(parameters);
    SHELLEXECUTEINFOW info{};
    info.cbSize = sizeof info;
    info.fMask = SEE_MASK_NOCLOSEPROCESS | SEE_MASK_NOASYNC;
    info.lpVerb = L"runas";
    info.lpFile = file.c_str();
    info.lpParameters = arguments.c_str();
    info.lpDirectory = folder.c_str();
    info.nShow = SW_SHOWNORMAL;
    if (!ShellExecuteExW(&info))
        return system_failure(GetLastError());
    if (info.hProcess == nullptr)
        return {ElevatedRun::Result::no_process, 0, {}};
    ElevatedRun outcome{ElevatedRun::Result::cancelled, 0, {}};
    while (!cancel.is_set())
    {
        const DWORD waited = WaitForSingleObject(info.hProcess, 250);
        if (waited == WAIT_OBJECT_0)
        {
            DWORD code = 0;
            outcome = GetExitCodeProcess(info.hProcess, &code) ? ElevatedRun{ElevatedRun::Result::exited, code, {}}
                                                               : system_failure(GetLastError());
            break;
        }
        if (waited != WAIT_TIMEOUT)
        {
            outcome = {ElevatedRun::Result::wait_failed, 0, {}};
            break;
        }
    }
    CloseHandle(info.hProcess);
    return outcome;
}

} // namespace hopwatch::platform
