#pragma once

// What the Windows tests share: the helper program, temporary folders and environment changes.

#include "platform/paths.h"

#include <windows.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace hopwatch::testing
{

inline std::filesystem::path helper_path()
{
    return platform::executable_path().parent_path() / "windows_test_helper.exe";
}

// Runs the helper to its end and returns its exit code. Window messages of this thread are handled
// while it runs, so that it can show a window of ours.
inline DWORD run_helper(const std::vector<std::wstring>& args)
{
    std::wstring line = L"\"" + helper_path().wstring() + L"\"";
    for (const std::wstring& arg : args)
        line += L" \"" + arg + L"\"";
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION info{};
    if (!CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW, nullptr, nullptr, &startup,
                        &info))
        throw std::runtime_error("cannot start the helper: error " + std::to_string(GetLastError()));
    CloseHandle(info.hThread);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    for (;;)
    {
        const DWORD woke = MsgWaitForMultipleObjects(1, &info.hProcess, FALSE, 100, QS_ALLINPUT);
        if (woke == WAIT_OBJECT_0)
            break;
        MSG message;
        while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE))
            DispatchMessageW(&message);
        if (std::chrono::steady_clock::now() > deadline)
        {
            TerminateProcess(info.hProcess, 99);
            CloseHandle(info.hProcess);
            throw std::runtime_error("the helper did not end");
        }
    }
    DWORD code = 0;
    GetExitCodeProcess(info.hProcess, &code);
    CloseHandle(info.hProcess);
    return code;
}

// A fresh folder with non-ASCII characters in its name, removed again at the end.
class TempFolder
{
public:
    explicit TempFolder(const std::wstring& stem)
    {
        static int counter = 0;
        path_ = std::filesystem::temp_directory_path() /
                (stem + L" \u00e4\u00df\u6771-" + std::to_wstring(GetCurrentProcessId()) + L"-" +
                 std::to_wstring(++counter));
        std::filesystem::create_directories(path_);
    }
    ~TempFolder()
    {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

// Changes C runtime environment variables (what _wgetenv reads) for one test.
class EnvGuard
{
public:
    ~EnvGuard()
    {
        for (const auto& [name, value] : saved_)
            _wputenv_s(name.c_str(), value ? value->c_str() : L"");
    }
    // An empty value removes the variable, as on Windows.
    void set(const std::wstring& name, const std::wstring& value)
    {
        if (!saved_.count(name))
        {
            const wchar_t* old = _wgetenv(name.c_str());
            saved_[name] = old ? std::optional<std::wstring>(old) : std::nullopt;
        }
        _wputenv_s(name.c_str(), value.c_str());
    }

private:
    std::map<std::wstring, std::optional<std::wstring>> saved_;
};

} // namespace hopwatch::testing
