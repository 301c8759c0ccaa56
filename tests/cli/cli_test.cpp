/*
 * Calls run_command_line with in-memory streams, so a test sees the exit code and both outputs
 * without starting a process. An empty code means the window is to start; a number means the
 * command line was dealt with and is the program's exit code.
 */
#include "cli/cli.h"

#include <gtest/gtest.h>

#include <sstream>

namespace hopwatch
{
namespace
{

struct Result
{
    std::optional<int> code;
    std::string out;
    std::string err;
};

Result run(std::vector<std::string> args)
{
    std::ostringstream out, err;
    Result result;
    result.code = run_command_line(args, out, err);
    result.out = out.str();
    result.err = err.str();
    return result;
}

TEST(CommandLine, Version)
{
    const Result result = run({"--version"});
    EXPECT_EQ(result.code, 0);
    EXPECT_EQ(result.out, "Hopwatch 1.7.2\n");
}

TEST(CommandLine, HelpListsTheOptions)
{
    const Result result = run({"--help"});
    EXPECT_EQ(result.code, 0);
    EXPECT_NE(result.out.find("--version"), std::string::npos);
    EXPECT_NE(result.out.find("--startup"), std::string::npos);
}

TEST(CommandLine, WindowStartsWithoutArgumentsOrWithStartup)
{
    EXPECT_EQ(run({}).code, std::nullopt);
    EXPECT_EQ(run({"--startup"}).code, std::nullopt);
}

TEST(CommandLine, UnknownArgumentFailsWithHelp)
{
    const Result result = run({"--bogus"});
    EXPECT_EQ(result.code, 2);
    // The message quotes the argument as typed, and the usage text joins it on the error stream.
    EXPECT_NE(result.err.find("unknown argument \"--bogus\""), std::string::npos);
    EXPECT_NE(result.err.find("Usage:"), std::string::npos);
}

} // namespace
} // namespace hopwatch
