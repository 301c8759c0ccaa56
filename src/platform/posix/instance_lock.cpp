#include "platform/instance_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

namespace hopwatch::platform
{

namespace fs = std::filesystem;

namespace
{

// A folder only this user can enter: not a symbolic link, owned by us, no access for others.
bool private_folder(const fs::path& folder)
{
    struct stat info = {};
    return lstat(folder.c_str(), &info) == 0 && S_ISDIR(info.st_mode) && info.st_uid == geteuid() &&
           (info.st_mode & (S_IRWXG | S_IRWXO)) == 0;
}

fs::path runtime_folder_of_user()
{
    if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime != nullptr && runtime[0] == '/')
        if (private_folder(runtime))
            return fs::path(runtime);
    const fs::path fallback = fs::path("/tmp") / ("hopwatch-" + std::to_string(geteuid()));
    if (mkdir(fallback.c_str(), 0700) != 0 && errno != EEXIST)
        return {};
    // Someone else's folder (or link) under that name guards nothing.
    return private_folder(fallback) ? fallback : fs::path();
}

// False when the path does not fit a socket address.
bool socket_address(const fs::path& path, sockaddr_un& address)
{
    address = {};
    address.sun_family = AF_UNIX;
    const std::string& text = path.native();
    if (text.empty() || text.size() >= sizeof address.sun_path)
        return false;
    std::memcpy(address.sun_path, text.c_str(), text.size() + 1);
    return true;
}

} // namespace

struct InstanceLock::State
{
    int fd = -1;
    bool already_running = false;
    fs::path folder;
};

InstanceLock::InstanceLock(const std::string& user_key) : state_(std::make_unique<State>())
{
    const fs::path folder = runtime_folder_of_user();
    if (folder.empty())
        return;
    const fs::path file = folder / ("hopwatch-" + user_key + ".lock");
    // Close-on-exec: a traceroute started by this instance must not keep the lock after it.
    state_->fd = open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (state_->fd < 0)
        return;
    if (flock(state_->fd, LOCK_EX | LOCK_NB) != 0)
    {
        state_->already_running = errno == EWOULDBLOCK;
        close(state_->fd);
        state_->fd = -1;
        if (!state_->already_running)
            return;
    }
    state_->folder = folder;
}

InstanceLock::~InstanceLock()
{
    if (state_->fd >= 0)
        close(state_->fd);
}

bool InstanceLock::already_running() const
{
    return state_->already_running;
}

const fs::path& InstanceLock::runtime_folder() const
{
    return state_->folder;
}

SocketHandle listen_local(const fs::path& path)
{
    sockaddr_un address{};
    if (!socket_address(path, address))
        return NO_SOCKET;
    const int socket = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (socket < 0)
        return NO_SOCKET;
    ::unlink(path.c_str());
    // The runtime folder is this user's alone; the mode keeps the socket so even where it is not.
    const mode_t mask = ::umask(0077);
    const bool bound = ::bind(socket, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    ::umask(mask);
    if (!bound || ::listen(socket, 8) != 0)
    {
        ::close(socket);
        return NO_SOCKET;
    }
    return socket;
}

bool send_local(const fs::path& path, std::string_view message, std::chrono::milliseconds wait)
{
    sockaddr_un address{};
    if (!socket_address(path, address))
        return false;
    const int socket = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (socket < 0)
        return false;
    // A listener that is still starting may not take it in time; the caller then gives up quietly.
    const timeval limit{static_cast<time_t>(wait.count() / 1000), static_cast<suseconds_t>(wait.count() % 1000 * 1000)};
    ::setsockopt(socket, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    bool sent = ::connect(socket, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    if (sent)
    {
        const SendPart part{message.data(), message.size()};
        const IoResult result = send_parts(socket, std::span(&part, 1));
        sent = result.status == IoStatus::done && result.count == message.size();
    }
    ::close(socket);
    return sent;
}

struct ShowRequestWindow::State
{
};

ShowRequestWindow::ShowRequestWindow(const std::string&, std::function<void()>)
{}

ShowRequestWindow::~ShowRequestWindow() = default;

bool bring_window_forward(const std::string&, std::chrono::milliseconds)
{
    return false;
}

} // namespace hopwatch::platform
