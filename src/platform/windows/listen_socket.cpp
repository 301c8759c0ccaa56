#include "platform/listen_socket.h"

namespace hopwatch::platform
{

// Windows already lets a listener bind over connections in TIME_WAIT, and there
// SO_REUSEADDR would allow taking a port that another socket listens on.
void prepare_listen_socket(std::uintptr_t)
{}

} // namespace hopwatch::platform
