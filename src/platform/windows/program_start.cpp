#include "platform/program_start.h"

#include "platform/windows/wide_text.h"

// clang-format off
#include <windows.h>
#include <shellapi.h>
// clang-format on

#include <cstdio>
#include <cstdlib>

namespace hopwatch::platform
{

namespace
{

UINT saved_output_page = 0;
UINT saved_input_page = 0;

// The console belongs to the shell that started us; it gets its code pages back.
void restore_console_pages()
{
    if (saved_output_page != 0)
        ::SetConsoleOutputCP(saved_output_page);
    if (saved_input_page != 0)
        ::SetConsoleCP(saved_input_page);
}

bool is_window_program()
{
    const auto* image = reinterpret_cast<const unsigned char*>(::GetModuleHandleW(nullptr));
    const auto* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(image);
    const auto* nt = reinterpret_cast<const IMAGE_NT_HEADERS*>(image + dos->e_lfanew);
    return nt->OptionalHeader.Subsystem == IMAGE_SUBSYSTEM_WINDOWS_GUI;
}

bool handle_is_usable(DWORD which)
{
    const HANDLE handle = ::GetStdHandle(which);
    return handle != nullptr && handle != INVALID_HANDLE_VALUE;
}

} // namespace

std::vector<std::string> start_program(int argc, char**)
{
    // A window program has no console; with arguments it runs a command, whose output belongs in the
    // console it was started from. Redirected output stays where it was sent.
    if (argc > 1 && is_window_program() && ::GetConsoleWindow() == nullptr && ::AttachConsole(ATTACH_PARENT_PROCESS))
    {
        FILE* ignored = nullptr;
        if (!handle_is_usable(STD_OUTPUT_HANDLE))
            (void)_wfreopen_s(&ignored, L"CONOUT$", L"w", stdout);
        if (!handle_is_usable(STD_ERROR_HANDLE))
            (void)_wfreopen_s(&ignored, L"CONOUT$", L"w", stderr);
    }
    // Both calls give 0 without a console.
    const UINT output = ::GetConsoleOutputCP();
    const UINT input = ::GetConsoleCP();
    if (output != 0 && output != CP_UTF8 && ::SetConsoleOutputCP(CP_UTF8))
        saved_output_page = output;
    if (input != 0 && input != CP_UTF8 && ::SetConsoleCP(CP_UTF8))
        saved_input_page = input;
    if (saved_output_page != 0 || saved_input_page != 0)
        std::atexit(restore_console_pages);

    std::vector<std::string> args;
    int count = 0;
    wchar_t** wide = ::CommandLineToArgvW(::GetCommandLineW(), &count);
    if (wide == nullptr)
        return args;
    for (int i = 1; i < count; ++i)
        args.push_back(narrow(wide[i]));
    ::LocalFree(wide);
    return args;
}

} // namespace hopwatch::platform
