/*
 * Prepares folders for this user alone and copies files into them under a size limit, checking
 * links, owners and file types on the way. The functions that return text give an empty string for
 * success and a message for failure.
 */
#include "platform/private_copy.h"

#include "platform/posix/unique_fd.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace hopwatch::platform
{

namespace
{

std::string system_text(const std::filesystem::path& what)
{
    return what.string() + ": " + std::strerror(errno);
}

} // namespace

std::string claim_private_folder(const std::filesystem::path& parent)
{
    if (::mkdir(parent.c_str(), 0700) != 0 && errno != EEXIST)
        return system_text(parent);
    struct stat status
    {
    };
    // lstat does not follow a symbolic link, so a link under this name fails the folder test
    // below.
    if (::lstat(parent.c_str(), &status) != 0)
        return system_text(parent);
    if (!S_ISDIR(status.st_mode) || status.st_uid != ::geteuid())
        return parent.string() + " is not a folder of this user.";
    // A folder with mode 0755 gives 0755 & 077 = 055, so it is narrowed to 0700.
    if ((status.st_mode & 077) != 0 && ::chmod(parent.c_str(), 0700) != 0)
        return system_text(parent);
    return {};
}

std::filesystem::path make_unique_folder(const std::filesystem::path& folder)
{
    std::string pattern = (folder / "update-XXXXXX").string();
    // mkdtemp replaces the six X in place, so pattern then holds the real path.
    if (::mkdtemp(pattern.data()) == nullptr)
        return {};
    return pattern;
}

std::string copy_private_file(const std::filesystem::path& from, const std::filesystem::path& to,
                              std::uint64_t max_bytes, const std::string& too_large)
{
    // O_NONBLOCK keeps the open from hanging on a named pipe that has no writer.
    const UniqueFd source(::open(from.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
    if (source.get() < 0)
        return system_text(from);
    struct stat status
    {
    };
    if (::fstat(source.get(), &status) != 0)
        return system_text(from);
    if (!S_ISREG(status.st_mode) || static_cast<std::uint64_t>(status.st_size) > max_bytes)
        return too_large;
    const UniqueFd target(::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (target.get() < 0)
        return system_text(to);
    std::uint64_t total = 0;
    char buffer[1 << 16];
    for (;;)
    {
        const ssize_t count = ::read(source.get(), buffer, sizeof buffer);
        if (count < 0 && errno == EINTR)
            continue;
        if (count < 0)
            return system_text(from);
        if (count == 0)
            break;
        total += static_cast<std::uint64_t>(count);
        // Counted again while reading, because the file can grow after fstat.
        if (total > max_bytes)
            return too_large;
        // write may take fewer bytes than asked: after 40000 of 65536, the next round writes
        // 25536.
        for (ssize_t done = 0; done < count;)
        {
            const ssize_t written = ::write(target.get(), buffer + done, static_cast<std::size_t>(count - done));
            if (written < 0 && errno == EINTR)
                continue;
            if (written < 0)
                return system_text(to);
            done += written;
        }
    }
    if (::fsync(target.get()) != 0)
        return system_text(to);
    return {};
}

// Without root nothing changes; with it, only PATH is left in the environment.
bool take_root_environment()
{
    if (::geteuid() != 0)
        return false;
    ::clearenv();
    ::setenv("PATH", "/usr/sbin:/usr/bin:/sbin:/bin", 1);
    return true;
}

} // namespace hopwatch::platform
