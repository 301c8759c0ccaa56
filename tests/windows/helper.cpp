// Stand-in for the other processes the Windows layer meets: a second instance, the setup that sets
// the exit event, and outside commands. Usage: windows_test_helper MODE [ARG]. Copied under a tool's
// name into the working folder, it stands for a planted program.
#include "platform/instance_lock.h"

#include <windows.h>
// clang-format off
#include <tlhelp32.h>
// clang-format on

#include <chrono>
#include <cstdlib>
#include <string>

namespace
{

void write_out(HANDLE to, const std::string& bytes)
{
    DWORD written = 0;
    WriteFile(to, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr);
}

// Started under another name (a curl.exe planted in the working folder): says so, whatever it was asked.
bool runs_under_another_name()
{
    wchar_t path[MAX_PATH];
    const DWORD length = GetModuleFileNameW(nullptr, path, MAX_PATH);
    const std::wstring name(path, length);
    const std::wstring own = L"windows_test_helper.exe";
    return name.size() < own.size() || _wcsicmp(name.c_str() + name.size() - own.size(), own.c_str()) != 0;
}

int run(int argc, char** argv)
{
    if (runs_under_another_name())
    {
        write_out(GetStdHandle(STD_OUTPUT_HANDLE), "PLANTED PROGRAM RAN\r\n");
        return 0;
    }
    const std::string mode = argc > 1 ? argv[1] : "";
    const std::string arg = argc > 2 ? argv[2] : "";
    HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
    HANDLE err = GetStdHandle(STD_ERROR_HANDLE);

    // A second start with the user key `arg`: 3 when the first instance holds the mutex, 0 otherwise.
    // With "show" as third argument, 4 when the first instance took the request to show its window.
    if (mode == "instance")
    {
        hopwatch::platform::InstanceLock lock(arg);
        if (!lock.already_running())
            return 0;
        if (argc > 3 && std::string(argv[3]) == "show" &&
            hopwatch::platform::bring_window_forward(arg, std::chrono::milliseconds(2000)))
            return 4;
        return 3;
    }
    // A first instance with the user key `arg` that runs until killed; 3 when another one came first.
    if (mode == "hold")
    {
        hopwatch::platform::InstanceLock lock(arg);
        if (lock.already_running())
            return 3;
        write_out(out, "holding\r\n");
        Sleep(INFINITE);
    }
    // The setup's side of the exit signal: set the event of process `arg`; 2 when there is none.
    if (mode == "set-exit")
    {
        const std::wstring name = L"Local\\Hopwatch-Exit-" + std::wstring(arg.begin(), arg.end());
        HANDLE event = OpenEventW(EVENT_MODIFY_STATE, FALSE, name.c_str());
        if (event == nullptr)
            return 2;
        const BOOL set = SetEvent(event);
        CloseHandle(event);
        return set ? 0 : 1;
    }
    // The same for every running process whose program file is named `arg`; 2 when there is none.
    if (mode == "set-exit-named")
    {
        HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
        if (snapshot == INVALID_HANDLE_VALUE)
            return 1;
        PROCESSENTRY32W entry{};
        entry.dwSize = sizeof entry;
        const std::wstring wanted(arg.begin(), arg.end());
        int found = 0;
        for (BOOL more = Process32FirstW(snapshot, &entry); more; more = Process32NextW(snapshot, &entry))
        {
            if (_wcsicmp(entry.szExeFile, wanted.c_str()) != 0)
                continue;
            const std::wstring name = L"Local\\Hopwatch-Exit-" + std::to_wstring(entry.th32ProcessID);
            if (HANDLE event = OpenEventW(EVENT_MODIFY_STATE, FALSE, name.c_str()))
            {
                found += SetEvent(event) ? 1 : 0;
                CloseHandle(event);
            }
        }
        CloseHandle(snapshot);
        return found > 0 ? 0 : 2;
    }
    // German tracert output in code page 850, CR LF line ends, and one line on standard error
    // between two on standard output.
    if (mode == "cp850")
    {
        write_out(out, "Routenverfolgung zu \x84\x94\x81\xE1 \x9B\xD0\r\n");
        write_out(err, "Zeit\x81"
                       "berschreitung\r\n");
        write_out(out, "Ablaufverfolgung beendet.\r\n");
        return 0;
    }
    if (mode == "exit")
    {
        write_out(out, "leaving\r\n");
        return std::atoi(arg.c_str());
    }
    // Prints a line, then runs until killed.
    if (mode == "hang")
    {
        write_out(out, "started\r\n");
        Sleep(INFINITE);
    }
    // Starts a child that hangs, prints its process id and hangs itself, so that a kill must end both.
    if (mode == "hang-with-child")
    {
        wchar_t self[MAX_PATH];
        GetModuleFileNameW(nullptr, self, MAX_PATH);
        std::wstring line = L"\"" + std::wstring(self) + L"\" hang";
        STARTUPINFOW startup{};
        startup.cb = sizeof startup;
        startup.dwFlags = STARTF_USESTDHANDLES;
        startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
        startup.hStdOutput = CreateFileW(L"NUL", GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
        startup.hStdError = startup.hStdOutput;
        PROCESS_INFORMATION info{};
        if (!CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &info))
            return 1;
        write_out(out, "child " + std::to_string(info.dwProcessId) + "\r\n");
        Sleep(INFINITE);
    }
    write_out(err, "unknown mode\r\n");
    return 64;
}

} // namespace

int main(int argc, char** argv)
{
    return run(argc, argv);
}
