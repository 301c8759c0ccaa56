#include "platform/autostart.h"

#include "env_guard.h"

#include <gtest/gtest.h>

#include <unistd.h>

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

TEST_F(AutostartTest, WithoutXdgConfigHomeTheEntryGoesBelowHome)
{
    env_.set("XDG_CONFIG_HOME", std::nullopt);
    enable_autostart(hopwatch_autostart(), {"/usr/bin/hopwatch", "--startup"});
    EXPECT_TRUE(fs::exists(root_ / "home" / ".config" / "autostart" / "hopwatch.desktop"));
}

} // namespace
} // namespace hopwatch::platform
