/*
 * Finds the folders and the executable path the program works with, and checks whether a text has
 * the form of an absolute folder. home_folder and local_data_root try an environment variable
 * before anything else, and home_folder is also the fallback of local_data_root.
 */
#include "platform/paths.h"

#include "platform/windows/system_error.h"

#include <shlobj.h>
#include <windows.h>

#include <cstdlib>
#include <string>
#include <system_error>

namespace hopwatch::platform
{

namespace fs = std::filesystem;

namespace
{

// An empty variable counts as unset, so callers go on to their fallback instead of using an empty
// path.
std::optional<fs::path> non_empty_env(const wchar_t* name)
{
    const wchar_t* value = _wgetenv(name);
    if (value == nullptr || *value == L'\0')
        return std::nullopt;
    return fs::path(value);
}

} // namespace

fs::path home_folder()
{
    if (auto profile = non_empty_env(L"USERPROFILE"))
        return *profile;
    wchar_t buffer[MAX_PATH];
    if (SUCCEEDED(SHGetFolderPathW(nullptr, CSIDL_PROFILE, nullptr, 0, buffer)))
        return fs::path(buffer);
    return fs::path(L"C:\\");
}

fs::path local_data_root()
{
    if (auto local = non_empty_env(L"LOCALAPPDATA"))
        return *local;
    return home_folder();
}

std::optional<fs::path> documents_folder()
{
    // CSIDL 5 (personal folder), current path, flags 0.
    wchar_t buffer[MAX_PATH];
    if (SUCCEEDED(SHGetFolderPathW(nullptr, CSIDL_PERSONAL, nullptr, SHGFP_TYPE_CURRENT, buffer)))
        return fs::path(buffer);
    return std::nullopt;
}

fs::path executable_path()
{
    std::wstring buffer(MAX_PATH, L'\0');
    for (;;)
    {
        const DWORD n = GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
        if (n == 0)
            throw std::system_error(static_cast<int>(GetLastError()), win32_category(), "executable path");
        // A result as long as the buffer means the path was cut off, so only a shorter one is
        // accepted. The buffer grows from 260 to 520 to 1040 characters and so on until the path
        // fits.
        if (n < buffer.size())
        {
            buffer.resize(n);
            return fs::path(buffer);
        }
        buffer.resize(buffer.size() * 2);
    }
}

bool is_absolute_folder_text(std::string_view text)
{
    const auto separator = [](char c) { return c == '\\' || c == '/'; };
    const bool drive = text.size() >= 3 && ((text[0] >= 'A' && text[0] <= 'Z') || (text[0] >= 'a' && text[0] <= 'z')) &&
                       text[1] == ':' && separator(text[2]);
    // \\server\share: two separators, then a server name.
    const bool unc = text.size() >= 3 && separator(text[0]) && separator(text[1]) && !separator(text[2]);
    return drive || unc;
}

} // namespace hopwatch::platform
