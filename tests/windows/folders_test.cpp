#include "platform/paths.h"
#include "settings/settings.h"

#include "support.h"

#include <gtest/gtest.h>

#include <shlobj.h>
#include <windows.h>

namespace hopwatch::testing
{
namespace
{

namespace fs = std::filesystem;

TEST(FoldersTest, TheDataFolderLiesInLocalAppDataWithAnyCharacters)
{
    TempFolder local(L"local");
    EnvGuard env;
    env.set(L"LOCALAPPDATA", local.path().wstring());
    EXPECT_EQ(platform::local_data_root(), local.path());
    EXPECT_EQ(settings_path(), local.path() / "Hopwatch by vorn" / "settings.json");

    // The first save makes the folder; what it wrote reads back, with CR LF and ASCII only.
    const fs::path output = local.path() / fs::path(u8"Ber\u00efchte");
    save_settings(output, OptionFlags().with(OptionFlag::trace_all_ips, true), Json{{"note", "gr\u00fc\u00df"}});
    const Json loaded = load_settings();
    EXPECT_EQ(loaded.value("output_folder", ""), reinterpret_cast<const char*>(output.u8string().c_str()));
    EXPECT_EQ(loaded.value("trace_all_ips", false), true);
    EXPECT_EQ(loaded.value("note", ""), "gr\u00fc\u00df");
    EXPECT_EQ(setting_output_folder(loaded), output);
}

TEST(FoldersTest, WithoutLocalAppDataTheHomeFolderServes)
{
    TempFolder home(L"home");
    EnvGuard env;
    env.set(L"LOCALAPPDATA", L"");
    env.set(L"USERPROFILE", home.path().wstring());
    EXPECT_EQ(platform::local_data_root(), home.path());
    EXPECT_EQ(platform::home_folder(), home.path());
    EXPECT_EQ(settings_path(), home.path() / "Hopwatch by vorn" / "settings.json");
}

TEST(FoldersTest, ReportsGoToTheDocumentsFolderOfShGetFolderPath)
{
    wchar_t personal[MAX_PATH];
    ASSERT_TRUE(SUCCEEDED(SHGetFolderPathW(nullptr, CSIDL_PERSONAL, nullptr, SHGFP_TYPE_CURRENT, personal)));
    const auto documents = platform::documents_folder();
    ASSERT_TRUE(documents.has_value());
    EXPECT_EQ(*documents, fs::path(personal));
    EXPECT_EQ(installed_reports_directory(), fs::path(personal) / "Hopwatch by vorn" / "reports");
}

TEST(FoldersTest, TheExecutablePathIsTheRunningProgram)
{
    const fs::path exe = platform::executable_path();
    EXPECT_TRUE(exe.is_absolute());
    EXPECT_EQ(exe.filename(), "windows_tests.exe");
}

} // namespace
} // namespace hopwatch::testing
