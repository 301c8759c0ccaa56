// Windows looks in the working folder before System32 when a command line names a bare program. The
// tools must come from the system folder (or the application folder) even when a program of the
// same name sits in the working folder.
#include "common/event.h"
#include "platform/diagnostic_tools.h"
#include "support.h"
#include "trace/command.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>

namespace hopwatch
{
namespace
{

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;

class WorkingFolder
{
public:
    explicit WorkingFolder(const fs::path& folder) : saved_(fs::current_path()) { fs::current_path(folder); }
    ~WorkingFolder()
    {
        std::error_code ignored;
        fs::current_path(saved_, ignored);
    }
    WorkingFolder(const WorkingFolder&) = delete;
    WorkingFolder& operator=(const WorkingFolder&) = delete;

private:
    fs::path saved_;
};

// The names the trace runs, and whoami, which Wine's own System32 has.
const std::vector<std::vector<std::string>> TOOL_COMMANDS = {
    {"curl.exe", "--silent", "--show-error", "--fail", "--max-time", "15", "http://127.0.0.1:9/json"},
    {"tracert", "-w", "1000", "-d", "127.0.0.1"},
    {"nslookup", "localhost"},
    {"powershell.exe", "-NoProfile", "-NonInteractive", "-Command", "exit 0"},
    {"whoami"},
};

TEST(PlantedToolsTest, ProgramsInTheWorkingFolderNeverRunInTheToolsPlace)
{
    testing::TempFolder folder(L"planted");
    for (const char* name : {"curl.exe", "tracert.exe", "nslookup.exe", "powershell.exe", "whoami.exe"})
        fs::copy_file(testing::helper_path(), folder.path() / name);
    const WorkingFolder working(folder.path());

    for (const auto& args : TOOL_COMMANDS)
    {
        SCOPED_TRACE(args.front());
        Event stop;
        std::atomic<int> failures{0};
        const std::string out = run_command(args, 30, false, {}, stop, failures);
        EXPECT_THAT(out, Not(HasSubstr("PLANTED PROGRAM RAN")));
        if (const auto found = platform::find_program(args.front()))
        {
            EXPECT_NE(found->parent_path(), fs::current_path()) << found->string();
        }
    }
    // A tool the system has still runs, from the system folder.
    Event stop;
    std::atomic<int> failures{0};
    EXPECT_THAT(run_command({"whoami"}, 30, false, {}, stop, failures), Not(HasSubstr("[Unable to run")));
    const auto whoami = platform::find_program("whoami");
    ASSERT_TRUE(whoami.has_value());
    wchar_t system[MAX_PATH];
    const UINT length = GetSystemDirectoryW(system, MAX_PATH);
    EXPECT_TRUE(fs::equivalent(whoami->parent_path(), fs::path(std::wstring(system, length))));
}

TEST(PlantedToolsTest, AToolMissingFromTheSystemFolderIsNotTakenFromTheWorkingFolder)
{
    testing::TempFolder folder(L"planted");
    fs::copy_file(testing::helper_path(), folder.path() / "hopwatch-no-such-tool.exe");
    const WorkingFolder working(folder.path());
    Event stop;
    std::atomic<int> failures{0};
    const std::string out = run_command({"hopwatch-no-such-tool", "x"}, 30, false, {}, stop, failures);
    EXPECT_THAT(out, HasSubstr("[Unable to run hopwatch-no-such-tool: "));
    EXPECT_EQ(failures, 1);
    EXPECT_FALSE(platform::find_program("hopwatch-no-such-tool").has_value());
    // Given by path, a program in the working folder is what the caller asked for.
    EXPECT_THAT(run_command({".\\hopwatch-no-such-tool.exe"}, 30, false, {}, stop, failures),
                HasSubstr("PLANTED PROGRAM RAN"));
}

} // namespace
} // namespace hopwatch
