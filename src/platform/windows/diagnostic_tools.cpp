#include "platform/diagnostic_tools.h"

#include "platform/paths.h"
#include "platform/windows/wide_text.h"

#include <windows.h>

#include <system_error>

namespace hopwatch::platform
{

namespace fs = std::filesystem;

namespace
{

fs::path system_folder()
{
    wchar_t buffer[MAX_PATH];
    const UINT length = ::GetSystemDirectoryW(buffer, MAX_PATH);
    if (length == 0 || length >= MAX_PATH)
        return {};
    return fs::path(std::wstring(buffer, length));
}

bool is_file(const fs::path& path)
{
    std::error_code error;
    return fs::is_regular_file(path, error);
}

} // namespace

// A bare name is never looked up on the search path: Windows would try the working folder (and the
// program's own) before System32, so a planted curl.exe or tracert.exe would run instead of the tool.
// Names are taken from the system folder, PowerShell's folder below it, and the application folder.
std::optional<fs::path> find_program(const std::string& program)
{
    const fs::path given(widen(program));
    if (given.empty())
        return std::nullopt;
    if (given.has_parent_path() || given.has_root_name())
    {
        if (is_file(given))
            return given;
        return std::nullopt;
    }
    fs::path name = given;
    if (!name.has_extension())
        name += L".exe";
    const fs::path system = system_folder();
    std::vector<fs::path> folders;
    if (!system.empty())
    {
        folders.push_back(system);
        folders.push_back(system / L"WindowsPowerShell" / L"v1.0");
    }
    folders.push_back(executable_path().parent_path());
    for (const fs::path& folder : folders)
    {
        if (is_file(folder / name))
            return folder / name;
    }
    return std::nullopt;
}

// nslookup and tracert come with Windows itself.
std::string missing_programs_message(const std::vector<std::string>&)
{
    return {};
}

ToolSet native_tool_set()
{
    return ToolSet::windows;
}

bool uses_bundled_tracetcp()
{
    return true;
}

} // namespace hopwatch::platform
