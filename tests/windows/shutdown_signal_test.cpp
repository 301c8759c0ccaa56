#include "platform/shutdown_signal.h"

#include "support.h"

#include <gtest/gtest.h>

#include <windows.h>

namespace hopwatch::testing
{
namespace
{

TEST(ShutdownSignalTest, AnotherProcessSetsTheExitEventOfThisProcess)
{
    platform::ShutdownSignal signal;
    EXPECT_FALSE(signal.requested());
    // Another process id names another event: ours stays unset.
    EXPECT_EQ(run_helper({L"set-exit", std::to_wstring(GetCurrentProcessId() + 4)}), 2u);
    EXPECT_FALSE(signal.requested());

    EXPECT_EQ(run_helper({L"set-exit", std::to_wstring(GetCurrentProcessId())}), 0u);
    EXPECT_TRUE(signal.requested());
    EXPECT_TRUE(signal.requested()) << "manual reset: the request stays";

    signal.close();
    EXPECT_FALSE(signal.requested());
    signal.close();
    // Closing the last handle destroys the event: the setup no longer finds it.
    EXPECT_EQ(run_helper({L"set-exit", std::to_wstring(GetCurrentProcessId())}), 2u);
}

TEST(ShutdownSignalTest, ANewSignalStartsUnset)
{
    platform::ShutdownSignal first;
    EXPECT_FALSE(first.requested());
    first.close();
    platform::ShutdownSignal second;
    EXPECT_FALSE(second.requested());
}

} // namespace
} // namespace hopwatch::testing
