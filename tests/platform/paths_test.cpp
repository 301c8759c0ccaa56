/*
 * Checks how the per-user folders are derived from environment variables and the user-dirs.dirs
 * file. PathsTest builds a throwaway home folder, points HOME at it and clears the variables that
 * would override it, so a test starts from the fallbacks and adds one source at a time.
 */
#include "platform/paths.h"

#include "env_guard.h"

#include <gtest/gtest.h>

#include <fstream>

namespace hopwatch::platform
{
namespace
{

namespace fs = std::filesystem;

class PathsTest : public testing::Test
{
protected:
    void SetUp() override
    {
        home_ = fs::temp_directory_path() / ("hopwatch-paths-" + std::to_string(::getpid()));
        fs::create_directories(home_ / ".config");
        env_.set("HOME", home_.string());
        env_.set("XDG_CONFIG_HOME", std::nullopt);
        env_.set("XDG_DATA_HOME", std::nullopt);
        env_.set("LOCALAPPDATA", std::nullopt);
    }
    void TearDown() override { fs::remove_all(home_); }

    void write_user_dirs(const std::string& line)
    {
        std::ofstream(home_ / ".config" / "user-dirs.dirs") << "# written by xdg-user-dirs-update\n" << line << "\n";
    }

    fs::path home_;
    EnvGuard env_;
};

TEST_F(PathsTest, DataRootPrefersLocalAppData)
{
    EXPECT_EQ(local_data_root(), home_ / ".local" / "share");
    env_.set("XDG_DATA_HOME", "/srv/data");
    EXPECT_EQ(local_data_root(), fs::path("/srv/data"));
    env_.set("LOCALAPPDATA", "/srv/local");
    EXPECT_EQ(local_data_root(), fs::path("/srv/local"));
    // An empty variable counts as unset, so the result falls back to XDG_DATA_HOME.
    env_.set("LOCALAPPDATA", "");
    EXPECT_EQ(local_data_root(), fs::path("/srv/data"));
}

TEST_F(PathsTest, DocumentsFolderFromUserDirs)
{
    EXPECT_EQ(documents_folder(), std::nullopt);
    fs::create_directories(home_ / "Documents");
    EXPECT_EQ(documents_folder(), home_ / "Documents");
    write_user_dirs("XDG_DOCUMENTS_DIR=\"$HOME/Dokumente\"");
    // The entry in the file wins over the existing Documents folder, and Dokumente does not have
    // to exist.
    EXPECT_EQ(documents_folder(), home_ / "Dokumente");
    write_user_dirs("XDG_DOCUMENTS_DIR=\"/data/docs\"");
    EXPECT_EQ(documents_folder(), fs::path("/data/docs"));
    // An entry that is the home folder itself counts as no documents folder, although Documents
    // still exists.
    write_user_dirs("XDG_DOCUMENTS_DIR=\"$HOME/\"");
    EXPECT_EQ(documents_folder(), std::nullopt);
}

TEST_F(PathsTest, ExecutablePathIsThisTest)
{
    EXPECT_EQ(executable_path().filename(), "platform_tests");
}

} // namespace
} // namespace hopwatch::platform
