#include "trace/command.h"

#include "support.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <mutex>
#include <thread>

namespace hopwatch::testing
{
namespace
{

// Collects what a command emits, from whichever thread.
struct Emitted
{
    std::mutex mutex;
    std::string text;
    Event first_piece;

    TextSink sink()
    {
        return [this](const std::string& piece) {
            std::lock_guard lock(mutex);
            text += piece;
            first_piece.set();
        };
    }
};

std::string helper()
{
    return helper_path().string();
}

TEST(CommandTest, Cp850OutputIsDecodedFromTheOemCodePage)
{
    if (GetOEMCP() != 850)
        GTEST_SKIP() << "the OEM code page is " << GetOEMCP() << ", not 850 (make test-windows sets a German locale)";
    Event stop;
    std::atomic<int> failures{0};
    Emitted emitted;
    const std::string out = run_command({helper(), "cp850"}, 30, true, emitted.sink(), stop, failures);
    // Standard error sits between the two standard output lines, as written; CR LF became LF.
    EXPECT_EQ(out, "Routenverfolgung zu \u00e4\u00f6\u00fc\u00df \u00f8\u00f0\n"
                   "Zeit\u00fcberschreitung\nAblaufverfolgung beendet.\n");
    EXPECT_EQ(emitted.text, out);
    EXPECT_EQ(failures, 0);
}

TEST(CommandTest, ExitCodesAndMissingProgramsBecomeNotes)
{
    Event stop;
    std::atomic<int> failures{0};
    Emitted emitted;
    EXPECT_EQ(run_command({helper(), "exit", "0"}, 30, true, emitted.sink(), stop, failures), "leaving\n");
    EXPECT_EQ(failures, 0);
    EXPECT_EQ(run_command({helper(), "exit", "3"}, 30, true, emitted.sink(), stop, failures),
              "leaving\n\n[Command exited with code 3]\n");
    EXPECT_EQ(failures, 1);

    Emitted silent;
    const std::string missing =
        run_command({"C:\\no such folder\\gone.exe", "x"}, 30, false, silent.sink(), stop, failures);
    EXPECT_EQ(missing.rfind("[Unable to run gone.exe: ", 0), 0u) << missing;
    EXPECT_EQ(missing.back(), '\n');
    EXPECT_EQ(failures, 2);
    EXPECT_TRUE(silent.text.empty());

    stop.set();
    EXPECT_EQ(run_command({helper(), "exit", "3"}, 30, true, silent.sink(), stop, failures), "");
    EXPECT_EQ(failures, 2);
}

// The helper's child must die with it: the job object ends everything the command started.
void expect_child_ended(const std::string& out)
{
    const auto at = out.find("child ");
    ASSERT_NE(at, std::string::npos) << out;
    const DWORD child_id = static_cast<DWORD>(std::stoul(out.substr(at + 6)));
    HANDLE child = OpenProcess(SYNCHRONIZE, FALSE, child_id);
    if (child == nullptr)
        return; // already gone
    EXPECT_EQ(WaitForSingleObject(child, 10000), WAIT_OBJECT_0);
    CloseHandle(child);
}

TEST(CommandTest, ATimedOutCommandIsKilledWithItsChildren)
{
    Event stop;
    std::atomic<int> failures{0};
    Emitted emitted;
    // Long enough for Wine to start both processes on a busy machine.
    const std::string out = run_command({helper(), "hang-with-child"}, 5, true, emitted.sink(), stop, failures);
    EXPECT_EQ(out.rfind("child ", 0), 0u) << out;
    EXPECT_TRUE(out.ends_with("\n[Command timed out after 5 seconds]\n")) << out;
    EXPECT_EQ(failures, 1);
    expect_child_ended(out);
}

TEST(CommandTest, StoppingKillsTheCommandAndKeepsItsOutput)
{
    Event stop;
    std::atomic<int> failures{0};
    Emitted emitted;
    std::thread stopper([&] {
        emitted.first_piece.wait_for(std::chrono::seconds(30));
        stop.set();
    });
    const std::string out = run_command({helper(), "hang-with-child"}, 180, true, emitted.sink(), stop, failures);
    stopper.join();
    EXPECT_EQ(out.rfind("child ", 0), 0u) << out;
    EXPECT_TRUE(out.ends_with("\n[Stopped by user]\n")) << out;
    EXPECT_EQ(failures, 1);
    expect_child_ended(out);
}

} // namespace
} // namespace hopwatch::testing
