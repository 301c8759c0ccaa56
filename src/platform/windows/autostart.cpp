#include "platform/autostart.h"

#include "platform/windows/system_error.h"
#include "platform/windows/wide_text.h"

#include <windows.h>

#include <system_error>

namespace hopwatch::platform
{

namespace
{

constexpr wchar_t RUN_KEY[] = L"Software\\Microsoft\\Windows\\CurrentVersion\\Run";

[[noreturn]] void fail(LSTATUS status, const char* what)
{
    throw std::system_error(static_cast<int>(status), win32_category(), what);
}

class Key
{
public:
    Key() = default;
    ~Key()
    {
        if (key_ != nullptr)
            RegCloseKey(key_);
    }
    Key(const Key&) = delete;
    Key& operator=(const Key&) = delete;
    HKEY* out() { return &key_; }
    HKEY get() const { return key_; }

private:
    HKEY key_ = nullptr;
};

// The Windows command-line rules: an argument with a blank or a tab, or an empty one, goes in quotes;
// backslashes are doubled only where a quote follows them (an inner one or the closing one).
std::wstring command_line(const std::vector<std::string>& args)
{
    std::wstring line;
    for (const std::string& arg : args)
    {
        if (!line.empty())
            line += L' ';
        const std::wstring wide = widen(arg);
        const bool quote = wide.empty() || wide.find_first_of(L" \t") != std::wstring::npos;
        if (quote)
            line += L'"';
        std::size_t backslashes = 0;
        for (wchar_t c : wide)
        {
            if (c == L'\\')
            {
                ++backslashes;
                continue;
            }
            if (c == L'"')
                line.append(backslashes * 2 + 1, L'\\');
            else
                line.append(backslashes, L'\\');
            backslashes = 0;
            line += c;
        }
        line.append(quote ? backslashes * 2 : backslashes, L'\\');
        if (quote)
            line += L'"';
    }
    return line;
}

void open_for_writing(Key& key)
{
    const LSTATUS status = RegCreateKeyExW(HKEY_CURRENT_USER, RUN_KEY, 0, nullptr, REG_OPTION_NON_VOLATILE,
                                           KEY_SET_VALUE, nullptr, key.out(), nullptr);
    if (status != ERROR_SUCCESS)
        fail(status, "Run key");
}

void write_value(const AutostartEntry& entry, const std::wstring& data)
{
    Key key;
    open_for_writing(key);
    const auto bytes = static_cast<DWORD>((data.size() + 1) * sizeof(wchar_t));
    const LSTATUS status = RegSetValueExW(key.get(), widen(entry.name).c_str(), 0, REG_SZ,
                                          reinterpret_cast<const BYTE*>(data.c_str()), bytes);
    if (status != ERROR_SUCCESS)
        fail(status, "Run value");
}

} // namespace

AutostartEntry hopwatch_autostart()
{
    return {"Hopwatch by vorn", "hopwatch.desktop"};
}

void enable_autostart(const AutostartEntry& entry, const std::vector<std::string>& command)
{
    write_value(entry, command_line(command));
}

void disable_autostart(const AutostartEntry& entry)
{
    Key key;
    open_for_writing(key);
    const LSTATUS status = RegDeleteValueW(key.get(), widen(entry.name).c_str());
    if (status != ERROR_SUCCESS && status != ERROR_FILE_NOT_FOUND)
        fail(status, "Run value");
}

std::optional<std::string> autostart_command(const AutostartEntry& entry)
{
    Key key;
    LSTATUS status = RegOpenKeyExW(HKEY_CURRENT_USER, RUN_KEY, 0, KEY_QUERY_VALUE, key.out());
    if (status == ERROR_FILE_NOT_FOUND)
        return std::nullopt;
    if (status != ERROR_SUCCESS)
        fail(status, "Run key");
    const std::wstring name = widen(entry.name);
    for (;;)
    {
        DWORD bytes = 0;
        // Only REG_SZ is ours: anything else under the name is reported, not read as text.
        status = RegGetValueW(key.get(), nullptr, name.c_str(), RRF_RT_REG_SZ, nullptr, nullptr, &bytes);
        if (status == ERROR_FILE_NOT_FOUND)
            return std::nullopt;
        if (status != ERROR_SUCCESS)
            fail(status, "Run value");
        std::wstring data(bytes / sizeof(wchar_t) + 1, L'\0');
        bytes = static_cast<DWORD>(data.size() * sizeof(wchar_t));
        status = RegGetValueW(key.get(), nullptr, name.c_str(), RRF_RT_REG_SZ, nullptr, data.data(), &bytes);
        if (status == ERROR_MORE_DATA)
            continue; // changed between the two calls
        if (status != ERROR_SUCCESS)
            fail(status, "Run value");
        data.resize(wcsnlen(data.c_str(), data.size()));
        return narrow(data);
    }
}

std::optional<std::string> stored_autostart(const AutostartEntry& entry)
{
    return autostart_command(entry);
}

void restore_autostart(const AutostartEntry& entry, const std::optional<std::string>& stored)
{
    if (stored)
        write_value(entry, widen(*stored));
    else
        disable_autostart(entry);
}

} // namespace hopwatch::platform
