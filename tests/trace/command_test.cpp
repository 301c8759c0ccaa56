/*
 * Runs real programs and shell fixtures through run_command and checks its returned text, the
 * pieces it streams to a sink and the failure counter it raises. The later tests end commands
 * early, by the stop event, the time limit or a throwing sink, and then look up process ids that
 * the fixtures wrote to files to prove that nothing was left running. Sink records the pieces and
 * can react to one while the command still runs, which is how several tests time their next step.
 */
#include "trace/command.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

namespace hopwatch
{
namespace
{

std::string fixture(const std::string& name)
{
    return std::string(HOPWATCH_FIXTURES) + "/trace/" + name;
}

// The process id keeps test programs running side by side apart; within one program each use needs
// its own name. Nothing is created here.
std::filesystem::path temp_path(const std::string& name)
{
    return std::filesystem::temp_directory_path() / ("hopwatch-" + std::to_string(::getpid()) + "-" + name);
}

// Collects what a command emits, from whichever thread calls it.
struct Sink
{
    std::mutex mutex;
    std::vector<std::string> pieces;
    std::function<void(const std::string&)> on_piece;

    // The returned function points back to this object, so the Sink must outlive the run_command
    // call it is given to.
    TextSink sink()
    {
        return [this](const std::string& text) {
            {
                std::lock_guard lock(mutex);
                pieces.push_back(text);
            }
            // Called after the lock is released, so the callback may use joined() without
            // deadlock.
            if (on_piece)
                on_piece(text);
        };
    }

    std::string joined()
    {
        std::lock_guard lock(mutex);
        std::string out;
        for (const std::string& piece : pieces)
            out += piece;
        return out;
    }
};

struct Outcome
{
    std::vector<std::string> args;
    std::string output;
    // How much one run adds to the failure counter.
    int failures;
};

TEST(Command, OutputAndNotes)
{
    // Both output streams end up in one text, in the order written. A note about the exit code is
    // set off by an empty line, while a program that cannot be started gives the note alone,
    // naming just the last part of its path. The case that closes its own output shows that the
    // exit code is still awaited: 3 is reported although the output ended 0.2 seconds earlier.
    const Outcome cases[] = {
        {{"sh", "-c", "echo hello"}, "hello\n", 0},
        {{fixture("exit_code.sh"), "1"}, "partial output\n\n[Command exited with code 1]\n", 1},
        {{fixture("exit_code.sh"), "0"}, "partial output\n", 0},
        {{fixture("interleave.sh")}, "out1\nerr1\nout2\nerr2\n", 0},
        {{"sh", "-c", "echo a; exec >&- 2>&-; sleep 0.2; exit 3"}, "a\n\n[Command exited with code 3]\n", 1},
        {{"/nonexistent/hopwatch-missing", "x"}, "[Unable to run hopwatch-missing: No such file or directory]\n", 1},
        {{"hopwatch-not-on-path"}, "[Unable to run hopwatch-not-on-path: No such file or directory]\n", 1},
    };
    for (const Outcome& expected : cases)
    {
        SCOPED_TRACE(expected.args.front());
        Event stop;
        std::atomic<int> failures{0};
        Sink streamed;
        EXPECT_EQ(run_command(expected.args, 20, true, streamed.sink(), stop, failures), expected.output);
        EXPECT_EQ(streamed.joined(), expected.output);
        EXPECT_EQ(failures.load(), expected.failures);

        // With streaming off the returned text must be the same and the sink must stay unused. The
        // counter is not reset between the two runs, hence the doubled value.
        Sink silent;
        EXPECT_EQ(run_command(expected.args, 20, false, silent.sink(), stop, failures), expected.output);
        EXPECT_TRUE(silent.pieces.empty());
        EXPECT_EQ(failures.load(), 2 * expected.failures);
    }
}

TEST(Command, StopAlreadySetStartsNothing)
{
    Event stop;
    stop.set();
    std::atomic<int> failures{0};
    Sink sink;
    // The command would create this file, so its absence shows that no process was started. Being
    // stopped beforehand does not count as a failure.
    const std::filesystem::path marker = temp_path("not-started");
    EXPECT_EQ(run_command({"touch", marker.string()}, 20, true, sink.sink(), stop, failures), "");
    EXPECT_EQ(failures.load(), 0);
    EXPECT_TRUE(sink.pieces.empty());
    EXPECT_FALSE(std::filesystem::exists(marker));
}

TEST(Command, PiecesArriveWhileTheCommandRuns)
{
    // The script only goes on once the first line has reached the sink.
    const std::filesystem::path go = temp_path("go");
    // A file left over under this name would release the script before its first line had been
    // delivered.
    std::filesystem::remove(go);
    Event stop;
    std::atomic<int> failures{0};
    Sink sink;
    sink.on_piece = [&](const std::string& text) {
        if (text.find("first") != std::string::npos)
            std::ofstream(go).put('x');
    };
    EXPECT_EQ(run_command({fixture("stream.sh"), go.string()}, 30, true, sink.sink(), stop, failures),
              "first\nsecond\n");
    EXPECT_EQ(failures.load(), 0);
    // Two pieces at least: text handed over in one go at the end would have the right content but
    // fail here.
    ASSERT_GE(sink.pieces.size(), 2u);
    EXPECT_EQ(sink.pieces.front(), "first\n");
    std::filesystem::remove(go);
}

TEST(Command, SplitCharacterAndLineEndDecodeCleanly)
{
    Event stop;
    std::atomic<int> failures{0};
    Sink sink;
    const std::string output = run_command({fixture("split_utf8.sh")}, 20, true, sink.sink(), stop, failures);
    // The bytes E2 82 AC are the euro sign. The literal is broken before "b" because b is a hex
    // digit and would otherwise be read as part of the \xAC escape.
    EXPECT_EQ(output, "a\xE2\x82\xAC"
                      "b\nc\n");
    // Decoding each chunk of bytes by itself would turn the halves of a split character into
    // U+FFFD, which is EF BF BD in UTF-8.
    for (const std::string& piece : sink.pieces)
        EXPECT_EQ(piece.find("\xEF\xBF\xBD"), std::string::npos) << "replacement character in " << piece;
}

// Gone, or a zombie waiting for a parent (here init) to reap it.
bool process_gone(pid_t pid)
{
    // Signals take effect with a delay, so the check is repeated for about 5 seconds (100 times 50
    // ms).
    for (int i = 0; i < 100; ++i)
    {
        // Signal 0 delivers nothing and only reports whether the process exists.
        if (::kill(pid, 0) != 0 && errno == ESRCH)
            return true;
        std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
        std::string line;
        std::getline(stat, line);
        // The state letter follows the process name, which is in parentheses and may contain some
        // itself, hence the search from the end. In "123 (sleep) Z 1" the last one is at 10 and
        // the state at 12.
        const auto close = line.rfind(')');
        if (close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z')
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
}

TEST(Command, StopKillsTheCommandAndItsChildren)
{
    const std::filesystem::path pid_file = temp_path("child-pid");
    Event stop;
    std::atomic<int> failures{0};
    Sink sink;
    // Sets the stop from inside the sink, so the command is known to be running and to have
    // produced output by then.
    sink.on_piece = [&](const std::string& text) {
        if (text.find("started") != std::string::npos)
            stop.set();
    };
    const std::string output =
        run_command({fixture("children.sh"), pid_file.string()}, 60, true, sink.sink(), stop, failures);
    EXPECT_EQ(output, "started\n\n[Stopped by user]\n");
    EXPECT_EQ(sink.joined(), output);
    EXPECT_EQ(failures.load(), 1);

    pid_t child = 0;
    std::ifstream(pid_file) >> child;
    // Without a readable id the check below would ask about process 0, which means the caller's
    // own process group.
    ASSERT_GT(child, 0);
    EXPECT_TRUE(process_gone(child));
    std::filesystem::remove(pid_file);
}

TEST(Command, StopFromAnotherThreadEndsASleepingCommand)
{
    Event stop;
    std::atomic<int> failures{0};
    Sink sink;
    // The command prints nothing, so the stop has to be noticed without new output. The note
    // begins with a line end even though no text precedes it.
    std::thread stopper([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        stop.set();
    });
    EXPECT_EQ(run_command({"sleep", "30"}, 60, true, sink.sink(), stop, failures), "\n[Stopped by user]\n");
    stopper.join();
    EXPECT_EQ(failures.load(), 1);
}

// The shell starts a 30-second sleep but the limit is 1 second. Output from before the limit is
// kept, and the timeout counts as one failure.
TEST(Command, TimeoutKillsTheCommand)
{
    Event stop;
    std::atomic<int> failures{0};
    Sink sink;
    EXPECT_EQ(run_command({"sh", "-c", "echo before; sleep 30"}, 1, true, sink.sink(), stop, failures),
              "before\n\n[Command timed out after 1 seconds]\n");
    EXPECT_EQ(failures.load(), 1);
}

// The pid a fixture writes to `path`, once it is there.
pid_t wait_for_pid(const std::filesystem::path& path)
{
    // Waits up to about 20 seconds (2000 times 10 ms). A missing or still empty file does not
    // parse and is tried again; 0 means that no id ever appeared.
    for (int i = 0; i < 2000; ++i)
    {
        pid_t pid = 0;
        if (std::ifstream(path) >> pid)
            return pid;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return 0;
}

// Closed output must not be taken for the end of the command: the stop event and the time limit
// have to work while only the process itself is left to wait for.
TEST(Command, CommandThatClosesItsOutputStillStopsAndTimesOut)
{
    struct Case
    {
        const char* name;
        bool stop;
        int timeout;
        std::string expected;
    };
    const Case cases[] = {
        {"stop", true, 60, "closing\n\n[Stopped by user]\n"},
        {"timeout", false, 1, "closing\n\n[Command timed out after 1 seconds]\n"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        const std::filesystem::path pid_file = temp_path(std::string("closed-") + c.name);
        // An old file would give the helper a stale id and let it stop the run too early.
        std::filesystem::remove(pid_file);
        Event stop;
        Event returned;
        std::atomic<int> failures{0};
        Sink sink;
        // Stops once the output is closed; ends the fixture itself should the call never return.
        std::thread helper([&] {
            const pid_t pid = wait_for_pid(pid_file);
            if (c.stop)
                stop.set();
            // Keeps a call that never returns from blocking the whole test program: after 20
            // seconds the fixture is killed.
            if (!returned.wait_for(std::chrono::seconds(20)) && pid > 0)
                ::kill(pid, SIGKILL);
        });
        const std::string output =
            run_command({fixture("closed_output.sh"), pid_file.string()}, c.timeout, true, sink.sink(), stop, failures);
        // Must precede the join, or the helper would sit out its 20 seconds.
        returned.set();
        helper.join();
        EXPECT_EQ(output, c.expected);
        EXPECT_EQ(sink.joined(), c.expected);
        EXPECT_EQ(failures.load(), 1);
        pid_t pid = 0;
        std::ifstream(pid_file) >> pid;
        ASSERT_GT(pid, 0);
        EXPECT_TRUE(process_gone(pid));
        std::filesystem::remove(pid_file);
    }
}

// The sink throws on the first piece, so the fixture has to write the child's id before it prints
// anything. The exception must leave run_command with its type intact, and the child must be gone
// by then or shortly after.
TEST(Command, FailingSinkKillsTheCommandBeforeTheErrorTravelsOn)
{
    const std::filesystem::path pid_file = temp_path("sink-child-pid");
    Event stop;
    std::atomic<int> failures{0};
    TextSink throwing = [](const std::string&) { throw std::runtime_error("sink broke"); };
    EXPECT_THROW(run_command({fixture("children.sh"), pid_file.string()}, 60, true, throwing, stop, failures),
                 std::runtime_error);
    pid_t child = 0;
    std::ifstream(pid_file) >> child;
    ASSERT_GT(child, 0);
    EXPECT_TRUE(process_gone(child));
    std::filesystem::remove(pid_file);
}

} // namespace
} // namespace hopwatch
