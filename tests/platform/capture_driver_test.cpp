#include "platform/capture_driver.h"

#include "env_guard.h"
#include "platform/system_info.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <unistd.h>

namespace hopwatch::platform
{
namespace
{

namespace fs = std::filesystem;

TEST(CaptureDriver, TcpTracerouteNeedsTheProgramAndRawSockets)
{
    const fs::path folder = fs::temp_directory_path() / ("hopwatch-capture-driver-" + std::to_string(getpid()));
    fs::remove_all(folder);
    fs::create_directories(folder / "empty");
    fs::create_directories(folder / "with");
    {
        std::ofstream(folder / "with" / "traceroute") << "#!/bin/sh\n";
    }
    fs::permissions(folder / "with" / "traceroute", fs::perms::owner_all);
    fs::create_directories(folder / "plain");
    std::ofstream(folder / "plain" / "traceroute") << "not executable\n";
    fs::permissions(folder / "plain" / "traceroute", fs::perms::owner_read);

    EnvGuard env;
    const std::string missing = "TCP tracing requires the traceroute program. Install the traceroute package.";
    env.set("PATH", (folder / "empty").string());
    EXPECT_EQ(tcp_traceroute_missing(), missing);
    if (!is_administrator())
    {
        env.set("PATH", (folder / "with").string());
        EXPECT_EQ(tcp_traceroute_missing(), "TCP tracing requires root or the CAP_NET_RAW capability.");
        EXPECT_FALSE(tcp_traceroute_ready());
    }
    else
    {
        // root may run anything with an execute bit, but not a file without one.
        env.set("PATH", (folder / "plain").string() + ":" + (folder / "empty").string());
        EXPECT_EQ(tcp_traceroute_missing(), missing);
        env.set("PATH", (folder / "plain").string() + ":" + (folder / "with").string());
        EXPECT_EQ(tcp_traceroute_missing(), "");
        EXPECT_TRUE(tcp_traceroute_ready());
    }
    fs::remove_all(folder);
}

} // namespace
} // namespace hopwatch::platform
