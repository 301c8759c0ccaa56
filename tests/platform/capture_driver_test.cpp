#include "platform/capture_driver.h"

#include "env_guard.h"
#include "platform/system_info.h"

#include <gtest/gtest.h>

#include <grp.h>
#include <linux/capability.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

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
        EXPECT_EQ(tcp_traceroute_missing(), "TCP tracing requires root, the CAP_NET_RAW capability, or "
                                            "cap_net_raw+ep on " +
                                                fs::canonical(folder / "with" / "traceroute").string() + ".");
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

constexpr uid_t NOBODY = 65534;

// What a process that is not root sees: a forked child becomes nobody, keeping CAP_NET_RAW only when
// asked, and answers "<raw_sockets> <traceroute>\n<missing text>".
std::string readiness_as_nobody(bool keep_net_raw)
{
    int pipe_ends[2];
    if (::pipe(pipe_ends) != 0)
        return "pipe failed";
    const pid_t child = ::fork();
    if (child == 0)
    {
        ::close(pipe_ends[0]);
        __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
        __user_cap_data_struct data[2]{};
        if (keep_net_raw)
            data[0].effective = data[0].permitted = 1U << CAP_NET_RAW;
        std::string answer;
        if (::prctl(PR_SET_KEEPCAPS, 1) != 0 || ::setgroups(0, nullptr) != 0 ||
            ::setresgid(NOBODY, NOBODY, NOBODY) != 0 || ::setresuid(NOBODY, NOBODY, NOBODY) != 0 ||
            ::syscall(SYS_capset, &header, data) != 0)
            answer = "could not drop privileges";
        else
        {
            const TracerouteReadiness readiness = traceroute_readiness();
            answer = std::to_string(static_cast<int>(readiness.raw_sockets)) + " " + readiness.traceroute.string() +
                     "\n" + tcp_traceroute_missing();
        }
        const ssize_t written = ::write(pipe_ends[1], answer.data(), answer.size());
        ::_exit(written == static_cast<ssize_t>(answer.size()) ? 0 : 1);
    }
    ::close(pipe_ends[1]);
    std::string answer;
    char buffer[512];
    for (ssize_t got; (got = ::read(pipe_ends[0], buffer, sizeof buffer)) > 0;)
        answer.append(buffer, static_cast<std::size_t>(got));
    ::close(pipe_ends[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    return answer;
}

// Root, CAP_NET_RAW on the process, cap_net_raw on the traceroute file, and nothing, with a copy of the
// system's traceroute reached through a link on PATH.
TEST(CaptureDriver, RawSocketsComeFromRootTheProcessOrTheTracerouteFile)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to make a child that is not root";
    std::error_code error;
    const fs::path system_traceroute = fs::canonical("/usr/sbin/traceroute", error);
    const std::string setcap = find_setcap().string();
    if (error || setcap.empty())
        GTEST_SKIP() << "needs the traceroute and libcap2-bin packages";

    const fs::path folder = fs::temp_directory_path() / ("hopwatch-raw-sockets-" + std::to_string(getpid()));
    fs::remove_all(folder);
    fs::create_directories(folder / "bin");
    fs::create_directories(folder / "real");
    const fs::path copy = folder / "real" / "traceroute.db";
    fs::copy_file(system_traceroute, copy);
    fs::create_symlink(copy, folder / "bin" / "traceroute");
    // nobody must reach the copy.
    for (const fs::path& path : {folder, folder / "bin", folder / "real"})
        fs::permissions(path, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                  fs::perms::others_read | fs::perms::others_exec);
    EnvGuard env;
    env.set("PATH", (folder / "bin").string());

    const std::string none =
        "TCP tracing requires root, the CAP_NET_RAW capability, or cap_net_raw+ep on " + copy.string() + ".";
    const auto answer = [&](RawSockets kind, const std::string& missing) {
        return std::to_string(static_cast<int>(kind)) + " " + copy.string() + "\n" + missing;
    };

    const TracerouteReadiness as_root = traceroute_readiness();
    EXPECT_EQ(as_root.raw_sockets, RawSockets::root);
    EXPECT_EQ(as_root.traceroute, copy) << "the link on PATH is resolved";

    struct Case
    {
        const char* name;
        const char* file_capability; // empty: none on the file
        bool process_net_raw;
        RawSockets expected;
    };
    for (const Case& c : {
             Case{"capability on the process", "", true, RawSockets::process_capability},
             Case{"capability on the binary", "cap_net_raw+ep", false, RawSockets::traceroute_capability},
             Case{"permitted without the effective flag", "cap_net_raw+p", false, RawSockets::none},
             Case{"another capability on the binary", "cap_net_admin+ep", false, RawSockets::none},
             Case{"none", "", false, RawSockets::none},
         })
    {
        SCOPED_TRACE(c.name);
        const std::string command = *c.file_capability != '\0'
                                        ? setcap + " " + c.file_capability + " '" + copy.string() + "'"
                                        : setcap + " -r '" + copy.string() + "' 2>/dev/null || true";
        ASSERT_EQ(std::system(command.c_str()), 0) << command;
        EXPECT_EQ(file_grants_net_raw(copy), c.expected == RawSockets::traceroute_capability);
        EXPECT_EQ(readiness_as_nobody(c.process_net_raw),
                  answer(c.expected, c.expected == RawSockets::none ? none : ""));
    }
    fs::remove_all(folder);
}

} // namespace
} // namespace hopwatch::platform
