// System error texts reach notes, statuses and JSON; they must be UTF-8 whatever the ANSI code page.
#include "common/event.h"
#include "common/utf8.h"
#include "platform/windows/system_error.h"
#include "platform/windows/wide_text.h"
#include "trace/command.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <windows.h>

#include <atomic>

namespace hopwatch
{
namespace
{

using ::testing::HasSubstr;

// Asks Windows directly for the wide text of an error code and narrows it, giving both tests an
// expected value that follows the system's display language instead of fixed English.
// IGNORE_INSERTS leaves placeholders such as %1 in place, as no arguments are passed for them.
std::string format_message_w(DWORD code)
{
    wchar_t text[512];
    DWORD length = FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code, 0, text,
                                  512, nullptr);
    // System messages end in a line break, so "Access is denied.\r\n" loses its last two
    // characters. The length check comes first so that a failed lookup, which returns 0, never
    // reads text[-1].
    while (length > 0 && (text[length - 1] == L'\r' || text[length - 1] == L'\n' || text[length - 1] == L' '))
        --length;
    return platform::narrow(std::wstring_view(text, length));
}

TEST(SystemErrorTest, TextsAreTheSystemsInUtf8)
{
    for (const DWORD code : {DWORD{ERROR_FILE_NOT_FOUND}, DWORD{ERROR_ACCESS_DENIED}, DWORD{ERROR_PATH_NOT_FOUND}})
    {
        SCOPED_TRACE(code);
        const std::string text = platform::win32_category().message(static_cast<int>(code));
        EXPECT_FALSE(text.empty());
        EXPECT_TRUE(decode_utf8(text).has_value()) << text;
        EXPECT_EQ(text, format_message_w(code));
        // Compared as the C++ library's own codes are.
        EXPECT_EQ(std::error_code(static_cast<int>(code), platform::win32_category()),
                  std::error_code(static_cast<int>(code), std::system_category()).default_error_condition());
    }
    // Comparing with std::errc goes through the category's mapping to portable conditions, so
    // equal numbers alone would not satisfy it.
    EXPECT_EQ(std::error_code(ERROR_FILE_NOT_FOUND, platform::win32_category()), std::errc::no_such_file_or_directory);
}

TEST(SystemErrorTest, AProgramThatCannotStartIsNotedInUtf8)
{
    Event stop;
    std::atomic<int> failures{0};
    // Few ANSI code pages hold both the German letters and the Chinese character in this path.
    const std::string note = run_command({"C:\\Ordner \u00e4\u00df\u6771\\fehlt.exe"}, 30, false, {}, stop, failures);
    EXPECT_THAT(note, HasSubstr("[Unable to run fehlt.exe: "));
    EXPECT_TRUE(decode_utf8(note).has_value()) << note;
    EXPECT_THAT(note, HasSubstr(format_message_w(ERROR_FILE_NOT_FOUND)));
}

} // namespace
} // namespace hopwatch
