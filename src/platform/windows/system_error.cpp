/*
 * Gives Win32 and Winsock codes an error category whose messages are UTF-8. win32_error() and
 * last_win32_error() wrap a code in an exception of that category.
 */
#include "platform/windows/system_error.h"

#include "platform/windows/wide_text.h"

#include <windows.h>

namespace hopwatch::platform
{

namespace
{

class Win32Category final : public std::error_category
{
public:
    const char* name() const noexcept override { return "win32"; }

    std::string message(int code) const override
    {
        // FormatMessageW allocates this buffer, so it is copied and then freed with LocalFree.
        wchar_t* text = nullptr;
        const DWORD length = ::FormatMessageW(
            FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
            static_cast<DWORD>(code), 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
        if (length == 0 || text == nullptr)
            return "error " + std::to_string(static_cast<unsigned long>(code));
        std::wstring wide(text, length);
        ::LocalFree(text);
        // System messages end in a line break, which would split the text they are put into.
        while (!wide.empty() && (wide.back() == L'\n' || wide.back() == L'\r' || wide.back() == L' '))
            wide.pop_back();
        return narrow(wide);
    }

    std::error_condition default_error_condition(int code) const noexcept override
    {
        return std::system_category().default_error_condition(code);
    }
};

} // namespace

const std::error_category& win32_category()
{
    // Categories compare by address, so there must be a single instance.
    static const Win32Category category;
    return category;
}

std::system_error win32_error(unsigned long code, const std::string& what)
{
    return std::system_error(static_cast<int>(code), win32_category(), what);
}

std::system_error last_win32_error(const std::string& what)
{
    // Call it right after the failed function: another Win32 call may replace the thread's code.
    return win32_error(::GetLastError(), what);
}

} // namespace hopwatch::platform
