/*
 * Answers questions about the Windows session and supplies the platform's wording for texts shown
 * to the user.
 */
#include "platform/system_info.h"

#include "platform/windows/wide_text.h"

#include <shlobj.h>
#include <windows.h>

#include <cstdlib>
#include <string>

namespace hopwatch::platform
{

bool is_administrator()
{
    // False for an administrator whose process is not elevated.
    return IsUserAnAdmin() != FALSE;
}

std::string current_user_name()
{
    // The first variable that is set and not empty wins, so the environment goes before the
    // account name that Windows reports.
    for (const wchar_t* name : {L"LOGNAME", L"USER", L"LNAME", L"USERNAME"})
        if (const wchar_t* value = _wgetenv(name); value != nullptr && *value != L'\0')
            return narrow(value);
    wchar_t buffer[257];
    DWORD size = static_cast<DWORD>(std::size(buffer));
    // On success size counts the closing null: "anna" gives 5, of which 4 are kept, and 1 means an
    // empty name.
    if (GetUserNameW(buffer, &size) && size > 1)
        return narrow(std::wstring_view(buffer, size - 1));
    return "user";
}

bool has_display()
{
    return true; // a Windows session always has its desktop
}

const SystemWords& system_words()
{
    // The texts are matched to the fields of SystemWords by position, so their order must follow
    // its declaration.
    static const SystemWords words{"Explorer",
                                   "Windows ICMP traceroutes",
                                   "administrator rights and a compatible capture driver",
                                   "administrator",
                                   "Windows startup",
                                   "Windows app",
                                   "Start when I sign in to Windows",
                                   "Start for the current Windows user after sign-in. This is not a Windows service.",
                                   "Hide only when Windows starts Hopwatch automatically. Manual launches open the "
                                   "window; requires Run in system tray.",
                                   "Windows Firewall",
                                   "Downloads the full Windows installer and verifies its SHA-256.\n"
                                   "Setup closes Hopwatch and installs over the existing version.\n"
                                   "Reports and settings are kept; Windows asks for administrator approval."};
    return words;
}

} // namespace hopwatch::platform
