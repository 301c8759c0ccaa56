#include "platform/diagnostic_tools.h"

#include "platform/windows/wide_text.h"

#include <windows.h>

namespace hopwatch::platform
{

namespace fs = std::filesystem;

std::optional<fs::path> find_program(const std::string& program)
{
    const std::wstring name = widen(program);
    if (name.empty())
        return std::nullopt;
    wchar_t found[MAX_PATH];
    const DWORD length = SearchPathW(nullptr, name.c_str(), L".exe", MAX_PATH, found, nullptr);
    if (length == 0 || length >= MAX_PATH)
        return std::nullopt;
    return fs::path(std::wstring(found, length));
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
