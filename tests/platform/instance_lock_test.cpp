/*
 * Exercises the one-instance lock, the lookup of helper programs and the termination signal
 * against the real file system, environment and process. TemporaryFolder gives a test a private
 * folder, which EnvGuard then puts into XDG_RUNTIME_DIR or PATH so that the code under test looks
 * there. The variable has to be set before the object or call that depends on it.
 */
#include "platform/diagnostic_tools.h"
#include "platform/instance_lock.h"
#include "platform/shutdown_signal.h"

#include "env_guard.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>
#include <thread>

namespace hopwatch::platform
{
namespace
{

namespace fs = std::filesystem;

class TemporaryFolder
{
public:
    TemporaryFolder()
    {
        std::random_device random;
        path_ = fs::temp_directory_path() / ("hopwatch-lock-" + std::to_string(random()));
        fs::create_directories(path_);
        // Sets the mode to exactly 0700 whatever the umask was. The first lock test relies on
        // this, since a folder open to others is passed over.
        fs::permissions(path_, fs::perms::owner_all, fs::perm_options::replace);
    }
    ~TemporaryFolder()
    {
        // The error_code overload reports a failed removal instead of throwing, which would end
        // the program from a destructor.
        std::error_code error;
        fs::remove_all(path_, error);
    }
    const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

TEST(InstanceLock, OneHolderPerKeyInThePrivateRuntimeFolder)
{
    TemporaryFolder runtime;
    EnvGuard env;
    env.set("XDG_RUNTIME_DIR", runtime.path().string());
    {
        InstanceLock first("0123456789abcdef0123");
        EXPECT_FALSE(first.already_running());
        EXPECT_EQ(first.runtime_folder(), runtime.path());
        // The second object lives in the same process, so the lock has to tell holders apart by
        // object and not by process.
        InstanceLock second("0123456789abcdef0123");
        EXPECT_TRUE(second.already_running());
        InstanceLock other_user("ffffffffffffffffffff");
        EXPECT_FALSE(other_user.already_running());
    }
    // Released with its holder.
    EXPECT_FALSE(InstanceLock("0123456789abcdef0123").already_running());
}

TEST(InstanceLock, AFolderOthersCanEnterIsNotUsed)
{
    TemporaryFolder runtime;
    fs::permissions(runtime.path(), fs::perms::all, fs::perm_options::replace);
    EnvGuard env;
    env.set("XDG_RUNTIME_DIR", runtime.path().string());
    InstanceLock lock("0123456789abcdef0123");
    EXPECT_NE(lock.runtime_folder(), runtime.path());
    EXPECT_FALSE(fs::exists(runtime.path() / "hopwatch-0123456789abcdef0123.lock"));
}

TEST(MissingPrograms, AreNamedWithTheirPackages)
{
    TemporaryFolder bin;
    const fs::path tool = bin.path() / "traceroute";
    // The new file has no execute bits, so traceroute counts as missing until its permissions
    // change below.
    std::ofstream(tool) << "#!/bin/sh\n";
    EnvGuard env;
    env.set("PATH", bin.path().string());
    struct Case
    {
        std::vector<std::string> programs;
        std::string message;
    };
    // A repeated name is listed once, two names switch the verb to "are", and the path without a
    // known package gets no install sentence.
    const std::vector<Case> cases = {
        {{}, ""},
        {{"nslookup"},
         "This application requires nslookup, which is missing on this system. Install the "
         "bind9-dnsutils package."},
        // Not executable yet.
        {{"nslookup", "traceroute", "nslookup"},
         "This application requires nslookup and traceroute, which are missing on this system. Install the "
         "bind9-dnsutils and traceroute packages."},
        {{"/no/such/helper"}, "This application requires /no/such/helper, which is missing on this system."},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.message);
        EXPECT_EQ(missing_programs_message(c.programs), c.message);
    }
    fs::permissions(tool, fs::perms::owner_all, fs::perm_options::replace);
    EXPECT_EQ(missing_programs_message({"traceroute"}), "");
    EXPECT_EQ(find_program("traceroute"), tool);
    EXPECT_EQ(find_program(tool.string()), tool);
}

TEST(ShutdownSignal, TerminateRaisesItUntilClosed)
{
    // Must exist before the kill, because by default SIGTERM would end the test process.
    ShutdownSignal signal;
    EXPECT_FALSE(signal.requested());
    ASSERT_EQ(kill(getpid(), SIGTERM), 0);
    // The signal may be noticed with a delay; 500 waits of 10 ms allow about 5 seconds.
    for (int n = 0; n < 500 && !signal.requested(); ++n)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_TRUE(signal.requested());
    EXPECT_TRUE(signal.requested()); // it stays raised
    signal.close();
    EXPECT_FALSE(signal.requested());
    signal.close();
}

} // namespace
} // namespace hopwatch::platform
