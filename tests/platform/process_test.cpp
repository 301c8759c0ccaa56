/*
 * Runs real commands such as sh, printf and sleep to pin down how Process starts a child, joins
 * its output and reports its end. An empty read marks the end of the output. An exit code is
 * returned as it is, and a death by signal comes back as the negative signal number.
 */
#include "platform/process.h"

#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <fstream>
#include <system_error>
#include <thread>

namespace hopwatch::platform
{
namespace
{

std::string read_all(Process& process)
{
    std::string out;
    for (std::string piece; !(piece = process.read_some(4096)).empty();)
        out += piece;
    return out;
}

TEST(Process, JoinsBothStreamsInWriteOrder)
{
    Process process({"sh", "-c", "echo one; echo two >&2; echo three; exit 3"});
    EXPECT_EQ(read_all(process), "one\ntwo\nthree\n");
    EXPECT_EQ(process.wait(), 3);
}

TEST(Process, StandardInputIsEmpty)
{
    Process process({"sh", "-c", "cat; echo done"});
    EXPECT_EQ(read_all(process), "done\n");
    EXPECT_EQ(process.wait(), 0);
}

TEST(Process, PassesArgumentsUnchanged)
{
    // printf repeats its format for each argument, so the empty last one still adds a bar. A shell
    // in between would have expanded $HOME.
    Process process({"printf", "%s|", "a b", "\"q\"", "$HOME", ""});
    EXPECT_EQ(read_all(process), "a b|\"q\"|$HOME||");
}

TEST(Process, MissingExecutableThrowsTheSystemText)
{
    try
    {
        Process process({"hopwatch-no-such-command"});
        FAIL() << "started";
    }
    catch (const std::system_error& error)
    {
        EXPECT_EQ(error.code().value(), ENOENT);
        EXPECT_NE(std::string(error.what()).find("No such file or directory"), std::string::npos);
    }
}

TEST(Process, KillEndsTheChildrenToo)
{
    // The child's own child keeps the pipe open; only killing the group ends the output.
    Process process({"sh", "-c", "sleep 30 & echo started; wait"});
    EXPECT_EQ(process.read_some(4096), "started\n");
    process.kill();
    EXPECT_EQ(read_all(process), "");
    EXPECT_EQ(process.wait(), -SIGKILL);
    process.kill(); // harmless once reaped
}

TEST(Process, InterruptReadWakesABlockedReader)
{
    Process process({"sleep", "30"});
    std::string result = "unset";
    // The interrupt may come before or during the read, and both must give an empty result.
    std::thread reader([&] { result = process.read_some(4096); });
    process.interrupt_read();
    reader.join();
    EXPECT_EQ(result, "");
    process.kill();
    // The signal number shows that sleep was still running, so its own end did not wake the
    // reader.
    EXPECT_EQ(process.wait(), -SIGKILL);
}

TEST(Process, WaitForReturnsTheExitCodeOrNothingAfterItsTimeOut)
{
    // The child closes its standard output before it exits, so the closed stream must not be taken
    // for the exit code.
    Process exits({"sh", "-c", "exec >&-; exit 4"});
    EXPECT_EQ(exits.wait_for(std::chrono::seconds(20)), 4);
    EXPECT_EQ(exits.wait_for(std::chrono::milliseconds(0)), 4); // asking again after the end

    Process runs({"sleep", "30"});
    EXPECT_EQ(runs.wait_for(std::chrono::milliseconds(20)), std::nullopt);
    runs.kill();
    EXPECT_EQ(runs.wait_for(std::chrono::seconds(20)), -SIGKILL);
}

} // namespace
} // namespace hopwatch::platform
