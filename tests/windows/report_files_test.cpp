#include "trace/report_files.h"

#include "support.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <fstream>
#include <iterator>

namespace hopwatch::testing
{
namespace
{

namespace fs = std::filesystem;

std::string file_bytes(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// The name as Windows lists it, in UTF-8.
std::string listed_name(const fs::path& folder, const fs::path& file)
{
    WIN32_FIND_DATAW found{};
    HANDLE search = FindFirstFileW((folder / file.filename()).c_str(), &found);
    if (search == INVALID_HANDLE_VALUE)
        return "(not found)";
    FindClose(search);
    const std::u8string name = fs::path(found.cFileName).u8string();
    return std::string(name.begin(), name.end());
}

const std::string REPORT = "--------\nm\u00fcnchen.example\n--------\n> tracert -w 1000 -d 192.0.2.7\nline\n";

TEST(ReportFilesTest, NonAsciiNamesAreWrittenThroughWideFileNames)
{
    TempFolder folder(L"reports");
    const fs::path nested = folder.path() / fs::path(u8"Z\u00fcrich \u6771\u4eac") / "reports";
    const std::string name = report_filename("203.0.113.9", "m\u00fcnchen.example");
    EXPECT_EQ(name, "203.0.113.9 m\u00fcnchen.example.txt");

    const fs::path first = write_report(nested, name, REPORT);
    const fs::path second = write_report(nested, name, REPORT);
    const fs::path third = write_report(nested, name, REPORT);
    EXPECT_EQ(listed_name(nested, first), "203.0.113.9 m\u00fcnchen.example.txt");
    EXPECT_EQ(listed_name(nested, second), "203.0.113.9 m\u00fcnchen.example (2).txt");
    EXPECT_EQ(listed_name(nested, third), "203.0.113.9 m\u00fcnchen.example (3).txt");

    // UTF-8 without a byte order mark, CR LF line ends, and the import reads it back.
    std::string expected;
    for (char c : REPORT)
        expected += c == '\n' ? std::string("\r\n") : std::string(1, c);
    EXPECT_EQ(file_bytes(first), expected);
    const Json imported = read_report_settings(second);
    EXPECT_EQ(imported.value("destinations", ""), "192.0.2.7");
    EXPECT_TRUE(imported.value("enable_tracert", false));
}

TEST(ReportFilesTest, CharactersWindowsForbidsBecomeUnderscores)
{
    TempFolder folder(L"forbidden");
    const std::string name = report_filename("2001:db8::1", "a<b>c|d?e*f\"g/h\\i");
    EXPECT_EQ(name, "2001_db8__1 a_b_c_d_e_f_g_h_i.txt");
    const fs::path written = write_report(folder.path(), name, "x\n");
    EXPECT_EQ(listed_name(folder.path(), written), name);
}

TEST(ReportFilesTest, AnOversizedReportIsRefusedBeforeReading)
{
    TempFolder folder(L"oversized");
    const fs::path file = folder.path() / fs::path(u8"gro\u00df.txt");
    {
        std::ofstream out(file, std::ios::binary);
        out.seekp(static_cast<std::streamoff>(MAX_REPORT_BYTES));
        out.put('x');
    }
    try
    {
        read_report_settings(file);
        ADD_FAILURE() << "read";
    }
    catch (const std::exception& error)
    {
        EXPECT_STREQ(error.what(), "This report is larger than the 16 MB import limit.");
    }
    EXPECT_THROW(read_report_settings(folder.path() / "missing.txt"), std::exception);
}

} // namespace
} // namespace hopwatch::testing
