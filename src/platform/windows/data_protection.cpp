#include "platform/data_protection.h"

#include "platform/private_file.h"
#include "platform/windows/system_error.h"
#include "platform/windows/wide_text.h"

// clang-format off
#include <windows.h>
#include <dpapi.h>
// clang-format on

#include <system_error>

namespace hopwatch::platform
{

namespace
{

std::string windows_error(DWORD code)
{
    return win32_category().message(static_cast<int>(code));
}

// CryptProtectData or CryptUnprotectData for the current user: no description, no entropy,
// no prompt (CRYPTPROTECT_UI_FORBIDDEN).
std::string transform(std::string_view input, bool protect)
{
    DATA_BLOB in{static_cast<DWORD>(input.size()), reinterpret_cast<BYTE*>(const_cast<char*>(input.data()))};
    DATA_BLOB out{};
    const BOOL ok = protect
                        ? CryptProtectData(&in, nullptr, nullptr, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN, &out)
                        : CryptUnprotectData(&in, nullptr, nullptr, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN, &out);
    if (!ok)
        throw DataProtectionError(windows_error(GetLastError()));
    struct Release
    {
        BYTE* data;
        ~Release() { LocalFree(data); }
    } release{out.pbData};
    return std::string(reinterpret_cast<const char*>(out.pbData), out.cbData);
}

[[noreturn]] void fail(DWORD error, const std::filesystem::path& path)
{
    throw std::system_error(static_cast<int>(error), win32_category(), narrow(path.native()));
}

} // namespace

void write_protected_file(const std::filesystem::path& path, std::string_view bytes)
{
    write_private_file(path, transform(bytes, true));
}

std::string read_protected_file(const std::filesystem::path& path)
{
    HANDLE file = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        fail(GetLastError(), path);
    struct Close
    {
        HANDLE handle;
        ~Close() { CloseHandle(handle); }
    } close{file};
    std::string content;
    char buffer[65536];
    for (;;)
    {
        DWORD count = 0;
        if (!ReadFile(file, buffer, sizeof buffer, &count, nullptr))
            fail(GetLastError(), path);
        if (count == 0)
            break;
        content.append(buffer, count);
    }
    return transform(content, false);
}

} // namespace hopwatch::platform
