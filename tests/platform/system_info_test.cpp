/*
 * Checks the user name, administrator and display queries by changing the environment variables
 * they read.
 */
#include "platform/system_info.h"

#include "env_guard.h"

#include <gtest/gtest.h>

#include <unistd.h>

namespace hopwatch::platform
{
namespace
{

TEST(SystemInfo, UserNameFromTheFirstNonEmptyVariable)
{
    EnvGuard env;
    env.set("LOGNAME", "");
    env.set("USER", "ada");
    env.set("LNAME", "bob");
    env.set("USERNAME", "cy");
    // The order is LOGNAME, USER, LNAME, USERNAME. The empty LOGNAME is skipped, so USER gives
    // "ada"; once USER is gone, LNAME gives "bob".
    EXPECT_EQ(current_user_name(), "ada");
    env.set("USER", std::nullopt);
    EXPECT_EQ(current_user_name(), "bob");
    env.set("LOGNAME", "root2");
    EXPECT_EQ(current_user_name(), "root2");
    for (const char* name : {"LOGNAME", "USER", "LNAME", "USERNAME"})
        env.set(name, std::nullopt);
    // With all four unset the name has to come from another source, and it still may not be empty.
    EXPECT_FALSE(current_user_name().empty());
}

TEST(SystemInfo, RootIsAdministrator)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root";
    EXPECT_TRUE(is_administrator());
}

TEST(SystemInfo, DisplayFromEnvironment)
{
    EnvGuard env;
    for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"})
        env.set(name, std::nullopt);
    EXPECT_FALSE(has_display());
    // A chosen Qt platform counts as a display even with neither an X11 nor a Wayland display set.
    env.set("QT_QPA_PLATFORM", "offscreen");
    EXPECT_TRUE(has_display());
}

} // namespace
} // namespace hopwatch::platform
