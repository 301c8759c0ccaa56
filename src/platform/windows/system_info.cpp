#include "platform/system_info.h"

#include <shlobj.h>
#include <windows.h>

#include <cstdlib>
#include <string>

namespace hopwatch::platform
{

namespace
{

std::string to_utf8(const wchar_t* text, int length)
{
    const int size = WideCharToMultiByte(CP_UTF8, 0, text, length, nullptr, 0, nullptr, nullptr);
    std::string out(static_cast<std::size_t>(size > 0 ? size : 0), '\0');
    if (size > 0)
        WideCharToMultiByte(CP_UTF8, 0, text, length, out.data(), size, nullptr, nullptr);
    return out;
}

} // namespace

bool is_administrator()
{
    return IsUserAnAdmin() != FALSE;
}

std::string current_user_name()
{
    for (const wchar_t* name : {L"LOGNAME", L"USER", L"LNAME", L"USERNAME"})
        if (const wchar_t* value = _wgetenv(name); value != nullptr && *value != L'\0')
            return to_utf8(value, static_cast<int>(wcslen(value)));
    wchar_t buffer[257];
    DWORD size = static_cast<DWORD>(std::size(buffer));
    if (GetUserNameW(buffer, &size) && size > 1)
        return to_utf8(buffer, static_cast<int>(size - 1));
    return "user";
}

bool has_display()
{
    return true; // a Windows session always has its desktop
}

const SystemWords& system_words()
{
    static const SystemWords words{"Explorer", "Windows ICMP traceroutes",
                                   "administrator rights and a compatible capture driver", "administrator",
                                   "Windows startup"};
    return words;
}

} // namespace hopwatch::platform
