#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace hopwatch::platform
{

// Where a program would be started from: a path is taken as given; a name is looked up on the search
// path, on Windows in the system folder (and PowerShell's) and the application folder only.
// Empty when no executable file is there.
std::optional<std::filesystem::path> find_program(const std::string& program);

// Empty when every program can be started here; else the user-facing message naming the missing
// programs and the packages that bring them.
std::string missing_programs_message(const std::vector<std::string>& programs);

// True where TCP traceroutes use the bundled tracetcp.exe (Windows).
bool uses_bundled_tracetcp();

// Which outside diagnostic programs this system brings: the Windows ones (tracert, nslookup,
// curl.exe, PowerShell) or the POSIX ones (traceroute, nslookup, curl).
enum class ToolSet
{
    windows,
    posix
};
ToolSet native_tool_set();

} // namespace hopwatch::platform
