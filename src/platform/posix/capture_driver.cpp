#include "platform/capture_driver.h"

#include "platform/process.h"

#include <pwd.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <system_error>

namespace hopwatch::platform
{

namespace fs = std::filesystem;

namespace
{

constexpr unsigned CAP_NET_RAW_BIT = 13;
// vfs_cap_data: a little-endian magic word whose low bit is the effective flag, then
// (permitted, inheritable) word pairs.
constexpr std::uint32_t VFS_CAP_FLAGS_EFFECTIVE = 0x000001;
constexpr std::uint32_t VFS_CAP_REVISION_MASK = 0xFF000000;
constexpr std::uint32_t VFS_CAP_REVISION_1 = 0x01000000;
constexpr std::uint32_t VFS_CAP_REVISION_2 = 0x02000000;
constexpr std::uint32_t VFS_CAP_REVISION_3 = 0x03000000;

std::uint32_t little_endian_word(const unsigned char* bytes)
{
    return std::uint32_t{bytes[0]} | std::uint32_t{bytes[1]} << 8 | std::uint32_t{bytes[2]} << 16 |
           std::uint32_t{bytes[3]} << 24;
}

bool process_holds_net_raw()
{
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("CapEff:", 0) == 0)
            return (std::strtoull(line.c_str() + 7, nullptr, 16) >> CAP_NET_RAW_BIT & 1U) != 0;
    return false;
}

// traceroute is started by name, so it is found the way the process starter finds it.
fs::path find_traceroute()
{
    const char* path = std::getenv("PATH");
    std::istringstream folders(path != nullptr ? path : "/usr/sbin:/usr/bin:/sbin:/bin");
    std::string folder;
    while (std::getline(folders, folder, ':'))
    {
        if (folder.empty())
            continue;
        const fs::path candidate = fs::path(folder) / "traceroute";
        std::error_code error;
        if (fs::is_regular_file(candidate, error) && access(candidate.c_str(), X_OK) == 0)
        {
            // The capability sits on the file the links lead to; setcap refuses links anyway.
            const fs::path resolved = fs::canonical(candidate, error);
            if (!error)
                return resolved;
        }
    }
    return {};
}

} // namespace

bool file_grants_net_raw(const fs::path& file)
{
    std::array<unsigned char, 64> data{};
    const ssize_t size = getxattr(file.c_str(), "security.capability", data.data(), data.size());
    if (size < 12)
        return false;
    const std::uint32_t magic = little_endian_word(data.data());
    const std::uint32_t revision = magic & VFS_CAP_REVISION_MASK;
    if (revision != VFS_CAP_REVISION_1 && revision != VFS_CAP_REVISION_2 && revision != VFS_CAP_REVISION_3)
        return false;
    const std::uint32_t permitted = little_endian_word(data.data() + 4);
    return (magic & VFS_CAP_FLAGS_EFFECTIVE) != 0 && (permitted >> CAP_NET_RAW_BIT & 1U) != 0;
}

TracerouteReadiness traceroute_readiness()
{
    TracerouteReadiness readiness;
    readiness.traceroute = find_traceroute();
    if (readiness.traceroute.empty())
        return readiness;
    if (geteuid() == 0)
        readiness.raw_sockets = RawSockets::root;
    else if (process_holds_net_raw())
        readiness.raw_sockets = RawSockets::process_capability;
    else if (file_grants_net_raw(readiness.traceroute))
        readiness.raw_sockets = RawSockets::traceroute_capability;
    return readiness;
}

std::string tcp_traceroute_missing()
{
    const TracerouteReadiness readiness = traceroute_readiness();
    if (readiness.traceroute.empty())
        return "TCP tracing requires the traceroute program. Install the traceroute package.";
    if (readiness.raw_sockets == RawSockets::none)
        return "TCP tracing requires root, the CAP_NET_RAW capability, or " + std::string(RAW_SOCKET_CAPABILITY) +
               " on " + readiness.traceroute.string() + ".";
    return {};
}

namespace
{

std::string owner_name(uid_t uid)
{
    if (const passwd* entry = ::getpwuid(uid); entry != nullptr && entry->pw_name != nullptr)
        return entry->pw_name;
    return "user " + std::to_string(uid);
}

// Why a file or folder is not root's alone; empty when it is.
std::string not_roots(const fs::path& path, const struct stat& status, const char* what)
{
    if (status.st_uid != 0)
        return path.string() + " belongs to " + owner_name(status.st_uid) + ", not root.";
    if ((status.st_mode & (S_IWGRP | S_IWOTH)) != 0)
        return std::string(what) + " " + path.string() + " can be changed by other users.";
    return {};
}

} // namespace

std::string grant_refusal(const fs::path& traceroute)
{
    std::error_code error;
    const fs::path resolved = fs::canonical(traceroute, error);
    if (error)
        return traceroute.string() + ": " + error.message() + ".";
    struct stat status
    {
    };
    if (::lstat(resolved.c_str(), &status) != 0 || !S_ISREG(status.st_mode))
        return resolved.string() + " is not a regular file.";
    if (std::string refused = not_roots(resolved, status, "The file"); !refused.empty())
        return refused;
    for (fs::path folder = resolved.parent_path();; folder = folder.parent_path())
    {
        if (::lstat(folder.c_str(), &status) != 0)
            return folder.string() + ": " + std::strerror(errno) + ".";
        if (std::string refused = not_roots(folder, status, "The folder"); !refused.empty())
            return refused;
        if (folder == folder.root_path())
            return {};
    }
}

fs::path find_setcap()
{
    for (const char* folder : {"/usr/sbin", "/sbin", "/usr/bin", "/bin"})
    {
        const fs::path candidate = fs::path(folder) / "setcap";
        if (access(candidate.c_str(), X_OK) == 0)
            return candidate;
    }
    return {};
}

GrantResult grant_raw_sockets(const fs::path& traceroute, const Event& cancel)
{
    GrantResult result;
    // Checked again right before, as the file's place may have changed since the question.
    if (std::string refused = grant_refusal(traceroute); !refused.empty())
    {
        result.details = refused;
        return result;
    }
    const fs::path setcap = find_setcap();
    if (setcap.empty())
    {
        result.details = "setcap was not found. Install the libcap2-bin package.";
        return result;
    }
    try
    {
        Process process({"pkexec", setcap.string(), RAW_SOCKET_CAPABILITY, traceroute.string()});
        std::optional<int> code;
        // pkexec waits for the user at its password prompt, so quitting must not wait for it.
        while (!(code = process.wait_for(std::chrono::milliseconds(100))))
        {
            if (cancel.is_set())
            {
                process.kill();
                process.wait();
                result.details = "Cancelled.";
                return result;
            }
        }
        for (std::string block; !(block = process.read_some(4096)).empty();)
            result.details += block;
        while (!result.details.empty() && (result.details.back() == '\n' || result.details.back() == ' '))
            result.details.pop_back();
        result.exit_code = *code;
    }
    catch (const std::system_error& error)
    {
        result.details = error.code() == std::errc::no_such_file_or_directory
                             ? "pkexec was not found. Install the pkexec package."
                             : std::string(error.what());
        return result;
    }
    if (result.exit_code == 0)
        result.outcome = GrantOutcome::granted;
    else if (result.exit_code == 126 || result.exit_code == 127)
        result.outcome = GrantOutcome::refused;
    return result;
}

} // namespace hopwatch::platform
