#include "platform/private_file.h"

#include "platform/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace hopwatch::platform
{

namespace
{

class Fd
{
public:
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd()
    {
        if (fd_ >= 0)
            ::close(fd_);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd_; }
    // Closes now so that a failing close (lost data) is reported.
    int release_and_close()
    {
        const int fd = fd_;
        fd_ = -1;
        return ::close(fd);
    }

private:
    int fd_;
};

[[noreturn]] void fail(const std::filesystem::path& path)
{
    throw std::system_error(errno, std::generic_category(), path.string());
}

} // namespace

void write_private_file(const std::filesystem::path& path, std::string_view bytes)
{
    std::filesystem::path temporary = path;
    temporary += ".tmp";
    std::error_code ignored;
    std::filesystem::remove(temporary, ignored);
    {
        Fd fd(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, S_IRUSR | S_IWUSR));
        if (fd.get() < 0)
            fail(temporary);
        std::size_t written = 0;
        while (written < bytes.size())
        {
            const ssize_t count = ::write(fd.get(), bytes.data() + written, bytes.size() - written);
            if (count < 0)
            {
                if (errno == EINTR)
                    continue;
                const int error = errno;
                std::filesystem::remove(temporary, ignored);
                throw std::system_error(error, std::generic_category(), temporary.string());
            }
            written += static_cast<std::size_t>(count);
        }
        if (::fsync(fd.get()) != 0 || fd.release_and_close() != 0)
        {
            const int error = errno;
            std::filesystem::remove(temporary, ignored);
            throw std::system_error(error, std::generic_category(), temporary.string());
        }
    }
    if (::rename(temporary.c_str(), path.c_str()) != 0)
    {
        const int error = errno;
        std::filesystem::remove(temporary, ignored);
        throw std::system_error(error, std::generic_category(), path.string());
    }
    flush_folder(path.parent_path());
}

} // namespace hopwatch::platform
