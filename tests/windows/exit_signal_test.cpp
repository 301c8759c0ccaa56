#include "platform/exit_signal.h"
#include "platform/windows/console_events.h"

#include "support.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <atomic>
#include <fstream>
#include <future>

namespace hopwatch::testing
{
namespace
{

// Closing the console (and signing off, shutting down) ends the process as soon as the handler
// returns, so the handler must hold it until the owner has saved its report.
TEST(ExitSignalTest, ConsoleCloseWaitsUntilTheOwnerHasSaved)
{
    for (const DWORD kind : {DWORD{CTRL_CLOSE_EVENT}, DWORD{CTRL_LOGOFF_EVENT}, DWORD{CTRL_SHUTDOWN_EVENT}})
    {
        SCOPED_TRACE(kind);
        TempFolder folder(L"exit");
        const std::filesystem::path report = folder.path() / L"report.txt";
        auto requested = std::make_shared<Event>();
        std::atomic<bool> saved{false};
        auto signal = std::make_unique<platform::ExitSignal>(requested);

        // Windows calls the handler on a thread of its own.
        auto handler = std::async(std::launch::async, [&] {
            const BOOL handled = platform::on_console_event(kind);
            return std::make_pair(handled, saved.load());
        });
        ASSERT_TRUE(requested->wait_for(std::chrono::seconds(10)));
        EXPECT_TRUE(signal->requested());
        // The owner stops and saves, then lets go of the signal.
        std::ofstream(report, std::ios::binary) << "partial report\r\n";
        saved = true;
        signal.reset();

        const auto [handled, saved_when_returned] = handler.get();
        EXPECT_TRUE(handled);
        EXPECT_TRUE(saved_when_returned) << "the handler returned before the report was saved";
    }
}

TEST(ExitSignalTest, CtrlCOnlyAsksAndWithoutAnOwnerWindowsDecides)
{
    auto requested = std::make_shared<Event>();
    {
        const platform::ExitSignal signal(requested);
        EXPECT_TRUE(platform::on_console_event(CTRL_C_EVENT));
        EXPECT_TRUE(requested->is_set());
        EXPECT_TRUE(signal.requested());
    }
    // No ExitSignal: Windows' own handling (ending the process) applies.
    EXPECT_FALSE(platform::on_console_event(CTRL_CLOSE_EVENT));
    EXPECT_FALSE(platform::on_console_event(CTRL_C_EVENT));
}

// The setup's request to end a running copy: the exit event of this process.
TEST(ExitSignalTest, TheSetupsExitEventIsARequestToEnd)
{
    auto requested = std::make_shared<Event>();
    const platform::ExitSignal signal(requested);
    EXPECT_FALSE(signal.requested());
    EXPECT_EQ(run_helper({L"set-exit", std::to_wstring(GetCurrentProcessId())}), 0u);
    ASSERT_TRUE(requested->wait_for(std::chrono::seconds(10)));
    EXPECT_TRUE(signal.requested());
}

} // namespace
} // namespace hopwatch::testing
