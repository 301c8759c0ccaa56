#include "platform/files.h"

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <cerrno>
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

} // namespace

File create_exclusive(const fs::path& path)
{
    return File(std::fopen(path.c_str(), "wbx"));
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
