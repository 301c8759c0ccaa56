#include "platform/listen_socket.h"
#include "platform/process.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <random>
#include <sstream>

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

// A listening socket as a library opens it: without close-on-exec.
struct LeakyListener
{
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    int port = 0;
    LeakyListener()
    {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t size = sizeof address;
        const int on = 1;
        ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, 4) != 0 ||
            ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) != 0)
            throw std::runtime_error("cannot listen");
        port = ntohs(address.sin_port);
    }
    ~LeakyListener() { close(); }
    void close()
    {
        if (fd >= 0)
            ::close(std::exchange(fd, -1));
    }
};

std::vector<std::string> words(const std::string& text)
{
    std::istringstream in(text);
    std::vector<std::string> out;
    for (std::string word; in >> word;)
        out.push_back(word);
    std::sort(out.begin(), out.end());
    return out;
}

// A started command holds its standard descriptors and nothing else of ours: not a listening socket, not
// a file, whether or not they were opened with close-on-exec.
TEST(Process, InheritsOnlyItsStandardDescriptors)
{
    LeakyListener listener;
    const int file = ::open("/dev/null", O_RDONLY);
    ASSERT_GE(file, 0);
    // The shell lists its own descriptors: $$ is the shell, not the ls it starts.
    Process child({"/bin/sh", "-c", "exec ls /proc/self/fd"});
    std::string listed = read_all(child);
    EXPECT_EQ(child.wait(), 0);
    // ls itself has one more open: the folder it reads, the highest number.
    std::vector<std::string> fds = words(listed);
    ASSERT_FALSE(fds.empty());
    fds.pop_back();
    EXPECT_EQ(fds, (std::vector<std::string>{"0", "1", "2"})) << listed;
    ::close(file);
}

// After a restart the new instance must be able to take over the port: the one started to replace this
// process binds it once this one has closed its listener.
TEST(Process, ADetachedProgramCanListenOnThePortItsStarterHeld)
{
    const std::filesystem::path folder =
        std::filesystem::temp_directory_path() / ("hopwatch-detached-" + std::to_string(std::random_device()()));
    std::filesystem::create_directories(folder);
    LeakyListener listener;
    const std::string script =
        "import os, socket, sys, time\n"
        "folder = sys.argv[1]\n"
        "fds = ' '.join(os.listdir('/proc/self/fd'))\n"
        "open(os.path.join(folder, 'fds.tmp'), 'w').write(fds)\n"
        "os.rename(os.path.join(folder, 'fds.tmp'), os.path.join(folder, 'fds'))\n"
        "while not os.path.exists(os.path.join(folder, 'go')): time.sleep(0.01)\n"
        "s = socket.socket(); s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)\n"
        "try:\n"
        "    s.bind(('127.0.0.1', int(sys.argv[2]))); s.listen(); result = 'listening'\n"
        "except OSError as error:\n"
        "    result = error.strerror\n"
        "open(os.path.join(folder, 'result.tmp'), 'w').write(result)\n"
        "os.rename(os.path.join(folder, 'result.tmp'), os.path.join(folder, 'result'))\n";
    start_detached({"/usr/bin/python3", "-c", script, folder.string(), std::to_string(listener.port)});
    const auto read_when_there = [&](const char* name) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (!std::filesystem::exists(folder / name) && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        std::ifstream in(folder / name);
        return std::string(std::istreambuf_iterator<char>(in), {});
    };
    // Python opens the listing's folder itself while it lists, so 0, 1, 2 and that one.
    std::vector<std::string> fds = words(read_when_there("fds"));
    ASSERT_FALSE(fds.empty());
    fds.pop_back();
    EXPECT_EQ(fds, (std::vector<std::string>{"0", "1", "2"}));
    listener.close();
    std::ofstream(folder / "go") << "go";
    EXPECT_EQ(read_when_there("result"), "listening");
    std::filesystem::remove_all(folder);
}

TEST(ListenSocket, IsNotPassedToStartedPrograms)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    prepare_listen_socket(static_cast<std::uintptr_t>(fd));
    EXPECT_NE(::fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
    ::close(fd);
}

} // namespace
} // namespace hopwatch::platform
