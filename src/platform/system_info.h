#pragma once

#include <string>

namespace hopwatch::platform
{

// True when the process may open raw sockets: Windows administrator; root or CAP_NET_RAW elsewhere.
bool is_administrator();

// The first non-empty of LOGNAME, USER, LNAME and USERNAME, else the account name the system reports.
std::string current_user_name();

// True when a window can be shown: a display server is reachable or Qt is told which platform to use.
bool has_display();

} // namespace hopwatch::platform
