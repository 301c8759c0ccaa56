#include "platform/diagnostic_tools.h"

#include <windows.h>

namespace hopwatch::platform
{

namespace fs = std::filesystem;

namespace
{

std::wstring widen(const std::string& text)
{
    if (text.empty())
        return {};
    const int size = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
    std::wstring out(static_cast<std::size_t>(size), L'\0');
    if (MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), size) != size)
        return {};
    return out;
}

} // namespace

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
