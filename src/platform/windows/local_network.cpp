#include "platform/local_network.h"

#include <stdexcept>

namespace hopwatch::platform
{

// Windows reads these facts with the PowerShell network cmdlets, run as a diagnostic command.
LocalNetwork read_local_network()
{
    throw std::runtime_error("Local network details are read by PowerShell on Windows");
}

} // namespace hopwatch::platform
