#pragma once

#include <string>
#include <string_view>

namespace hopwatch::platform
{

// True when the process may open raw sockets: Windows administrator; root or CAP_NET_RAW elsewhere.
bool is_administrator();

// The first non-empty of LOGNAME, USER, LNAME and USERNAME, else the account name the system reports.
std::string current_user_name();

// True when a window can be shown: a display server is reachable or Qt is told which platform to use.
bool has_display();

// Words for this system's facilities in texts the user reads.
struct SystemWords
{
    std::string_view file_manager;         // "Explorer"
    std::string_view icmp_traceroutes;     // "Windows ICMP traceroutes"
    std::string_view tcp_traceroute_needs; // "administrator rights and a compatible capture driver"
    std::string_view privileged_user;      // "administrator"
    std::string_view start_with_session;   // "Windows startup"
    std::string_view desktop_app;          // "Windows app": the program with its window
};
const SystemWords& system_words();

} // namespace hopwatch::platform
