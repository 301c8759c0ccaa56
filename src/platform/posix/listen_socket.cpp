#include "platform/listen_socket.h"

#include <fcntl.h>
#include <sys/socket.h>

#include <cerrno>
#include <system_error>

namespace hopwatch::platform
{

void prepare_listen_socket(std::uintptr_t socket)
{
    // Here SO_REUSEADDR only allows binding over connections in TIME_WAIT; without it a
    // restart after serving requests would fail for a minute.
    const int on = 1;
    if (::setsockopt(static_cast<int>(socket), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0)
        throw std::system_error(errno, std::generic_category(), "setsockopt SO_REUSEADDR");
    // Programs this one starts (a file manager, a restarted instance) must not keep the port.
    const int flags = ::fcntl(static_cast<int>(socket), F_GETFD);
    if (flags < 0 || ::fcntl(static_cast<int>(socket), F_SETFD, flags | FD_CLOEXEC) != 0)
        throw std::system_error(errno, std::generic_category(), "fcntl FD_CLOEXEC");
}

} // namespace hopwatch::platform
