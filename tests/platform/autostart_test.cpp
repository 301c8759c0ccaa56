#include "platform/autostart.h"

#include "env_guard.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace hopwatch::platform
{
namespace
{

namespace fs = std::filesystem;

class AutostartTest : public testing::Test
{
protected:
    void SetUp() override
    {
        root_ = fs::temp_directory_path() / ("hopwatch-autostart-" + std::to_string(::getpid()));
        env_.set("HOME", (root_ / "home").string());
        env_.set("XDG_CONFIG_HOME", (root_ / "config").string());
    }
    void TearDown() override { fs::remove_all(root_); }

    std::string entry_text() const
    {
        std::ifstream in(root_ / "config" / "autostart" / "hopwatch.desktop");
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }

    fs::path root_;
    EnvGuard env_;
};

TEST_F(AutostartTest, WritesReadsAndRemovesTheDesktopEntry)
{
    const AutostartEntry entry = hopwatch_autostart();
    EXPECT_EQ(autostart_command(entry), std::nullopt);
    disable_autostart(entry); // nothing there yet: no error

    enable_autostart(entry, {"/opt/hop watch/hopwatch", "--startup"});
    EXPECT_EQ(autostart_command(entry), "\"/opt/hop watch/hopwatch\" --startup");
    const std::string text = entry_text();
    EXPECT_EQ(text.rfind("[Desktop Entry]\n", 0), 0u);
    EXPECT_NE(text.find("\nType=Application\n"), std::string::npos);
    EXPECT_NE(text.find("\nName=Hopwatch by vorn\n"), std::string::npos);

    enable_autostart(entry, {"/usr/bin/hopwatch", "--startup"});
    EXPECT_EQ(autostart_command(entry), "/usr/bin/hopwatch --startup");

    disable_autostart(entry);
    EXPECT_EQ(autostart_command(entry), std::nullopt);
    EXPECT_FALSE(fs::exists(root_ / "config" / "autostart" / "hopwatch.desktop"));
    disable_autostart(entry);
}

TEST_F(AutostartTest, QuotesReservedCharactersByTheDesktopEntryRules)
{
    struct Case
    {
        std::string arg;
        std::string exec;
    };
    const Case cases[] = {
        {"/bin/plain", "/bin/plain"},           {"", "\"\""},
        {"/a b/$HOME", "\"/a b/\\\\$HOME\""},   {"/x\\y", "\"/x\\\\\\\\y\""},
        {"say\"hi\"", "\"say\\\\\"hi\\\\\"\""}, {"100%", "100%%"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.arg);
        enable_autostart(hopwatch_autostart(), {c.arg});
        EXPECT_EQ(autostart_command(hopwatch_autostart()), c.exec);
    }
}

// The entry as a desktop reads it: desktop-file-validate checks the keys and the Exec quoting.
TEST_F(AutostartTest, EntriesForAwkwardPathsPassTheDesktopEntryValidator)
{
    if (std::system("command -v desktop-file-validate >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "desktop-file-validate is missing (scripts/bootstrap installs desktop-file-utils)";
    const std::string paths[] = {
        "/usr/bin/hopwatch",
        "/opt/Hop Watch/bin/hopwatch",
        "/home/o'brien/say \"hi\"/hopwatch",
        "/home/j\u00fcrgen/\u6771\u4eac/\u00e9t\u00e9 $HOME `x` 100%/hop\\watch",
        "/tmp/tab\there/new\nline;&|<>~*?#()/hopwatch",
    };
    const fs::path file = root_ / "config" / "autostart" / "hopwatch.desktop";
    for (const std::string& path : paths)
    {
        SCOPED_TRACE(path);
        enable_autostart(hopwatch_autostart(), {path, "--startup"});
        const std::string command =
            "desktop-file-validate '" + file.string() + "' > '" + (root_ / "validate.txt").string() + "' 2>&1";
        EXPECT_EQ(std::system(command.c_str()), 0) << std::ifstream(root_ / "validate.txt").rdbuf();
        const std::string text = entry_text();
        EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 6) << "one line per key:\n" << text;
    }
}

TEST_F(AutostartTest, TheStoredEntryIsPutBackExactly)
{
    const AutostartEntry entry = hopwatch_autostart();
    EXPECT_EQ(stored_autostart(entry), std::nullopt);
    restore_autostart(entry, std::nullopt); // nothing to remove: no error

    // An entry someone edited by hand comes back byte for byte, not rewritten from a command.
    const std::string edited = "[Desktop Entry]\nType=Application\nName=Hopwatch by vorn\nExec=/opt/hw --startup\n"
                               "X-Custom=kept\n";
    restore_autostart(entry, edited);
    const std::optional<std::string> stored = stored_autostart(entry);
    EXPECT_EQ(stored, edited);

    enable_autostart(entry, {"/usr/bin/hopwatch", "--startup"});
    restore_autostart(entry, stored);
    EXPECT_EQ(entry_text(), edited);

    restore_autostart(entry, std::nullopt);
    EXPECT_FALSE(fs::exists(root_ / "config" / "autostart" / "hopwatch.desktop"));
}

TEST_F(AutostartTest, WithoutXdgConfigHomeTheEntryGoesBelowHome)
{
    env_.set("XDG_CONFIG_HOME", std::nullopt);
    enable_autostart(hopwatch_autostart(), {"/usr/bin/hopwatch", "--startup"});
    EXPECT_TRUE(fs::exists(root_ / "home" / ".config" / "autostart" / "hopwatch.desktop"));
}

} // namespace
} // namespace hopwatch::platform
