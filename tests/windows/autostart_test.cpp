#include "platform/autostart.h"

#include "support.h"

#include <gtest/gtest.h>

#include <windows.h>

namespace hopwatch::testing
{
namespace
{

using platform::AutostartEntry;

constexpr wchar_t RUN_KEY[] = L"Software\\Microsoft\\Windows\\CurrentVersion\\Run";

// What the registry holds under the name, read with the plain API: type and text.
std::optional<std::pair<DWORD, std::wstring>> raw_value(const std::wstring& name)
{
    HKEY key;
    if (RegOpenKeyExW(HKEY_CURRENT_USER, RUN_KEY, 0, KEY_QUERY_VALUE, &key) != ERROR_SUCCESS)
        return std::nullopt;
    wchar_t data[1024] = {};
    DWORD type = 0;
    DWORD size = sizeof data - sizeof(wchar_t);
    const LSTATUS status = RegQueryValueExW(key, name.c_str(), nullptr, &type, reinterpret_cast<BYTE*>(data), &size);
    RegCloseKey(key);
    if (status != ERROR_SUCCESS)
        return std::nullopt;
    return std::make_pair(type, std::wstring(data));
}

class AutostartTest : public ::testing::Test
{
protected:
    // A name of its own, so that a run on a real Windows never touches the program's value.
    const AutostartEntry entry{"Hopwatch test " + std::to_string(GetCurrentProcessId()), "unused.desktop"};
    const std::wstring wide_name{entry.name.begin(), entry.name.end()};

    void TearDown() override { platform::disable_autostart(entry); }
};

TEST_F(AutostartTest, TheRunValueIsWrittenReadBackAndDeleted)
{
    EXPECT_EQ(platform::hopwatch_autostart().name, "Hopwatch by vorn");
    EXPECT_EQ(platform::autostart_command(entry), std::nullopt);

    platform::enable_autostart(entry, {"C:\\Program Files\\Hopwatch by vorn\\hopwatch.exe", "--startup"});
    const std::string expected = "\"C:\\Program Files\\Hopwatch by vorn\\hopwatch.exe\" --startup";
    EXPECT_EQ(platform::autostart_command(entry), expected);
    const auto raw = raw_value(wide_name);
    ASSERT_TRUE(raw.has_value());
    EXPECT_EQ(raw->first, static_cast<DWORD>(REG_SZ));
    EXPECT_EQ(raw->second, std::wstring(expected.begin(), expected.end()));

    platform::disable_autostart(entry);
    EXPECT_EQ(platform::autostart_command(entry), std::nullopt);
    EXPECT_FALSE(raw_value(wide_name).has_value());
    // Deleting a value that is not there counts as deleted.
    EXPECT_NO_THROW(platform::disable_autostart(entry));
}

TEST_F(AutostartTest, TheCommandLineFollowsTheWindowsQuotingRules)
{
    struct Case
    {
        std::vector<std::string> args;
        std::string line;
    };
    const Case cases[] = {
        {{"C:\\Hopwatch\\hopwatch.exe", "--startup"}, "C:\\Hopwatch\\hopwatch.exe --startup"},
        {{"C:\\My Apps\\hopwatch.exe", "--startup"}, "\"C:\\My Apps\\hopwatch.exe\" --startup"},
        {{"C:\\Tab\there\\", ""}, "\"C:\\Tab\there\\\\\" \"\""},
        {{"C:\\a\\\"b"}, "C:\\a\\\\\\\"b"},
        {{"C:\\Gr\u00fc\u00dfe \u6771\u4eac\\hopwatch.exe"}, "\"C:\\Gr\u00fc\u00dfe \u6771\u4eac\\hopwatch.exe\""},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.line);
        platform::enable_autostart(entry, c.args);
        EXPECT_EQ(platform::autostart_command(entry), c.line);
    }
}

TEST_F(AutostartTest, TheStoredValueIsPutBackExactly)
{
    EXPECT_EQ(platform::stored_autostart(entry), std::nullopt);
    platform::restore_autostart(entry, std::nullopt); // nothing to delete: no error

    // A value written by hand comes back as it was, not rebuilt from a command line.
    const std::string by_hand = "C:\\Tools\\hopwatch.exe --startup --extra";
    platform::restore_autostart(entry, by_hand);
    const std::optional<std::string> stored = platform::stored_autostart(entry);
    EXPECT_EQ(stored, by_hand);
    platform::enable_autostart(entry, {"C:\\Other Place\\hopwatch.exe", "--startup"});
    platform::restore_autostart(entry, stored);
    EXPECT_EQ(platform::autostart_command(entry), by_hand);
    const auto raw = raw_value(wide_name);
    ASSERT_TRUE(raw.has_value());
    EXPECT_EQ(raw->first, static_cast<DWORD>(REG_SZ));

    platform::restore_autostart(entry, std::nullopt);
    EXPECT_FALSE(raw_value(wide_name).has_value());
}

TEST_F(AutostartTest, AValueOfAnotherTypeIsReportedNotRead)
{
    HKEY key;
    ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, RUN_KEY, 0, nullptr, 0, KEY_SET_VALUE, nullptr, &key, nullptr),
              ERROR_SUCCESS);
    const DWORD number = 1;
    RegSetValueExW(key, wide_name.c_str(), 0, REG_DWORD, reinterpret_cast<const BYTE*>(&number), sizeof number);
    RegCloseKey(key);
    EXPECT_THROW(platform::autostart_command(entry), std::system_error);
    platform::disable_autostart(entry);
    EXPECT_EQ(platform::autostart_command(entry), std::nullopt);
}

} // namespace
} // namespace hopwatch::testing
