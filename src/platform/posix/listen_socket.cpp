#include "platform/listen_socket.h"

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
}

} // namespace hopwatch::platform
