#include "platform/elevated_launch.h"
#include "platform/installer.h"

#include "support.h"

#include <gtest/gtest.h>

namespace hopwatch::testing
{
namespace
{

TEST(InstallerLaunchTest, ElevatedRunReturnsTheExitCode)
{
    const platform::ElevatedRun run = platform::run_elevated(helper_path(), "exit 3010", Event());
    EXPECT_EQ(run.result, platform::ElevatedRun::Result::exited) << run.text;
    EXPECT_EQ(run.code, 3010u);
}

// A launch that fails shows the shell's own error window (the launch asks for no silence), so only
// the successful start is tried here.
TEST(InstallerLaunchTest, ShellStartReportsSuccessAboveThirtyTwo)
{
    EXPECT_GT(platform::start_windows_installer(helper_path(), platform::windows_parameters({"exit", "0"})), 32);
}

} // namespace
} // namespace hopwatch::testing
