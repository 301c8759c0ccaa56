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
    std::string_view sign_in_start;        // "Start when I sign in to Windows"
    std::string_view sign_in_start_tip;    // "Start for the current Windows user after sign-in. ..."
    std::string_view start_hidden_tip;     // "Hide only when Windows starts Hopwatch automatically. ..."
    std::string_view firewall;             // "Windows Firewall"
    std::string_view update_notes;         // the three lines under the update check box
};
const SystemWords& system_words();

} // namespace hopwatch::platform
