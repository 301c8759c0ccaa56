#include "platform/files.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <system_error>

namespace hopwatch::platform
{

namespace fs = std::filesystem;

namespace
{

[[noreturn]] void throw_file_error(const char* what, const fs::path& path, int error)
{
    throw fs::filesystem_error(what, path, std::error_code(error, std::generic_category()));
}

File open_exclusive(const fs::path& path, mode_t mode)
{
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd < 0)
        return nullptr;
    // Held until the file is closed: it tells a writer at work from one that was killed.
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0 && errno != ENOLCK && errno != EINVAL)
    {
        const int error = errno;
        ::close(fd);
        errno = error;
        return nullptr;
    }
    std::FILE* file = ::fdopen(fd, "wb");
    if (file == nullptr)
    {
        const int error = errno;
        ::close(fd);
        errno = error;
    }
    return File(file);
}

} // namespace

File create_exclusive(const fs::path& path)
{
    return open_exclusive(path, 0666);
}

File create_private_exclusive(const fs::path& path)
{
    return open_exclusive(path, S_IRUSR | S_IWUSR);
}

void restrict_folder_to_owner(const fs::path& folder)
{
    if (::chmod(folder.c_str(), S_IRWXU) != 0)
        throw_file_error("Cannot restrict the folder", folder, errno);
}

bool remove_abandoned_file(const fs::path& path)
{
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return false;
    struct stat status
    {
    };
    bool removed = false;
    if (::fstat(fd, &status) == 0 && S_ISREG(status.st_mode) && status.st_mtime + 60 < ::time(nullptr) &&
        ::flock(fd, LOCK_EX | LOCK_NB) == 0)
    {
        // Only the file that was checked: the name may have moved on meanwhile.
        struct stat named
        {
        };
        removed = ::lstat(path.c_str(), &named) == 0 && named.st_ino == status.st_ino &&
                  named.st_dev == status.st_dev && ::unlink(path.c_str()) == 0;
    }
    ::close(fd);
    return removed;
}

bool flush_to_disk(std::FILE* file)
{
    return ::fsync(::fileno(file)) == 0;
}

bool move_if_absent(const fs::path& from, const fs::path& to)
{
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0)
        return true;
    if (errno == EEXIST)
        return false;
    if (errno != EINVAL && errno != ENOSYS && errno != ENOTSUP)
        throw_file_error("Cannot name the file", to, errno);
    // A file system without the no-replace move: a hard link fails the same way on a taken name.
    if (::link(from.c_str(), to.c_str()) != 0)
    {
        if (errno == EEXIST)
            return false;
        throw_file_error("Cannot name the file", to, errno);
    }
    // The file has its name now; a temporary name that cannot go away is only a stray hidden file.
    [[maybe_unused]] const int ignored = ::unlink(from.c_str());
    return true;
}

void move_replacing(const fs::path& from, const fs::path& to)
{
    if (::rename(from.c_str(), to.c_str()) != 0)
        throw_file_error("Cannot replace the file", to, errno);
}

void flush_folder(const fs::path& folder)
{
    const int fd = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        throw_file_error("Cannot flush the folder", folder, errno);
    const bool flushed = ::fsync(fd) == 0;
    const int error = errno;
    ::close(fd);
    // Some file systems cannot flush a folder at all; they have nothing to lose there either.
    if (!flushed && error != EINVAL && error != ENOTSUP)
        throw_file_error("Cannot flush the folder", folder, error);
}

} // namespace hopwatch::platform
