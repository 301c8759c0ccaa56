#pragma once

#include <cstdint>

namespace hopwatch::platform
{

// Sets up a listening socket before it is bound, so that a restarted server can take its
// port back at once while connections of the old one linger, and a port that another
// socket listens on is still refused, and so that programs started later do not inherit it.
// Throws std::system_error.
void prepare_listen_socket(std::uintptr_t socket);

} // namespace hopwatch::platform
