#pragma once

#include "platform/socket_io.h"

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace hopwatch::platform
{

// One running instance per user and session. Windows: the named mutex "Local\Hopwatch-{key}", held
// until the process ends. Elsewhere: an exclusive lock on a file in the user's runtime folder
// (XDG_RUNTIME_DIR, else a private /tmp/hopwatch-{uid}). A lock that cannot be set up guards nothing.
class InstanceLock
{
public:
    explicit InstanceLock(const std::string& user_key);
    ~InstanceLock();
    InstanceLock(const InstanceLock&) = delete;
    InstanceLock& operator=(const InstanceLock&) = delete;

    // True when another instance of this user already holds the lock.
    bool already_running() const;

    // The private folder where the first instance listens for a second start; empty on Windows and
    // when there is no such folder.
    const std::filesystem::path& runtime_folder() const;

private:
    struct State;
    std::unique_ptr<State> state_;
};

// Where the runtime folder exists (not on Windows, which finds the window instead), the first instance
// listens on a local socket there for a later start's request.
// A non-blocking, listening socket at `path`, replacing a socket file left there (the caller holds the
// lock); only this user may connect. NO_SOCKET when it cannot be made.
SocketHandle listen_local(const std::filesystem::path& path);
// Connects to the socket at `path` and writes `message`, in at most `wait`; false when nobody took it.
bool send_local(const std::filesystem::path& path, std::string_view message, std::chrono::milliseconds wait);

// Windows: the first instance's hidden message window, of a window class of our own and named after
// the user key, that a later start finds (a title could be anyone's: Explorer shows a folder of the
// same name). A later start's request runs `on_show` on the thread that made it, the window thread,
// whose event loop dispatches it. Elsewhere nothing: the local socket carries the request.
class ShowRequestWindow
{
public:
    ShowRequestWindow(const std::string& user_key, std::function<void()> on_show);
    ~ShowRequestWindow();
    ShowRequestWindow(const ShowRequestWindow&) = delete;
    ShowRequestWindow& operator=(const ShowRequestWindow&) = delete;

private:
    struct State;
    std::unique_ptr<State> state_;
};

// Windows: finds the ShowRequestWindow of `user_key`, lets its process take the foreground and asks
// it to show its window, waiting at most `wait` (at once given up when that instance hangs); true
// when it took the request. Elsewhere false: the desktop layer asks over its local socket.
bool bring_window_forward(const std::string& user_key, std::chrono::milliseconds wait);

} // namespace hopwatch::platform
