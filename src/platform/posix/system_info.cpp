#include "platform/system_info.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>

namespace hopwatch::platform
{

namespace
{

constexpr unsigned CAP_NET_RAW_BIT = 13;

// The effective capability mask from /proc/self/status ("CapEff:\t0000003fffffffff").
unsigned long long effective_capabilities()
{
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("CapEff:", 0) == 0)
            return std::strtoull(line.c_str() + 7, nullptr, 16);
    return 0;
}

} // namespace

bool is_administrator()
{
    return geteuid() == 0 || (effective_capabilities() >> CAP_NET_RAW_BIT & 1U) != 0;
}

std::string current_user_name()
{
    for (const char* name : {"LOGNAME", "USER", "LNAME", "USERNAME"})
        if (const char* value = std::getenv(name); value != nullptr && *value != '\0')
            return value;
    if (const passwd* entry = getpwuid(getuid()); entry != nullptr && entry->pw_name != nullptr)
        return entry->pw_name;
    return std::to_string(getuid());
}

bool has_display()
{
    for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"})
        if (const char* value = std::getenv(name); value != nullptr && *value != '\0')
            return true;
    return false;
}

const SystemWords& system_words()
{
    static const SystemWords words{"the file manager",
                                   "ICMP traceroutes (traceroute)",
                                   "root or the CAP_NET_RAW capability",
                                   "root or with the CAP_NET_RAW capability",
                                   "start at sign-in",
                                   "desktop app",
                                   "Start when I sign in",
                                   "Start for the current user after sign-in. This is not a system service.",
                                   "Hide only when Hopwatch starts automatically at sign-in. Manual launches open the "
                                   "window; requires Run in system tray.",
                                   "the firewall",
                                   "Downloads the Debian package and verifies its SHA-256.\n"
                                   "The package manager closes Hopwatch and installs over the existing version.\n"
                                   "Reports and settings are kept; the system asks for administrator approval."};
    return words;
}

} // namespace hopwatch::platform
