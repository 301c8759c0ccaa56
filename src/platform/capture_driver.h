#pragma once

#include <string>

namespace hopwatch::platform
{

// Why TCP traceroutes cannot run here, as a user-facing text; empty when they can. Windows needs the
// Npcap capture driver; Linux needs the traceroute program and root or CAP_NET_RAW.
std::string tcp_traceroute_missing();

inline bool tcp_traceroute_ready()
{
    return tcp_traceroute_missing().empty();
}

} // namespace hopwatch::platform
