#include "platform/data_protection.h"

#include "platform/private_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace hopwatch::platform
{

namespace fs = std::filesystem;

// Without a keyring the protection is the file's ownership and mode, so the folder is made private too.
void write_protected_file(const fs::path& path, std::string_view bytes)
{
    const fs::path folder = path.parent_path().empty() ? fs::path(".") : path.parent_path();
    fs::create_directories(folder);
    fs::permissions(folder, fs::perms::owner_all, fs::perm_options::replace);
    write_private_file(path, bytes);
}

std::string read_protected_file(const fs::path& path)
{
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0)
        throw std::system_error(errno, std::generic_category(), path.string());
    struct Close
    {
        int fd;
        ~Close() { ::close(fd); }
    } close{fd};
    struct stat status
    {
    };
    if (::fstat(fd, &status) != 0)
        throw std::system_error(errno, std::generic_category(), path.string());
    // Someone else's file, or one that others could have read, is no longer private.
    if (status.st_uid != ::geteuid() || (status.st_mode & (S_IRWXG | S_IRWXO)) != 0)
        throw DataProtectionError(path.string() + " is not private to this user");
    std::string content;
    char buffer[65536];
    for (;;)
    {
        const ssize_t count = ::read(fd, buffer, sizeof buffer);
        if (count < 0)
        {
            if (errno == EINTR)
                continue;
            throw std::system_error(errno, std::generic_category(), path.string());
        }
        if (count == 0)
            break;
        content.append(buffer, static_cast<std::size_t>(count));
    }
    return content;
}

} // namespace hopwatch::platform
