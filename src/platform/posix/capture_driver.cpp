#include "platform/capture_driver.h"

#include "platform/system_info.h"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <system_error>

namespace hopwatch::platform
{

namespace
{

// traceroute is started by name, so it must be found the way the process starter finds it.
bool traceroute_on_search_path()
{
    const char* path = std::getenv("PATH");
    std::istringstream folders(path != nullptr ? path : "/usr/sbin:/usr/bin:/sbin:/bin");
    std::string folder;
    while (std::getline(folders, folder, ':'))
    {
        if (folder.empty())
            continue;
        const std::filesystem::path candidate = std::filesystem::path(folder) / "traceroute";
        std::error_code error;
        if (std::filesystem::is_regular_file(candidate, error) && access(candidate.c_str(), X_OK) == 0)
            return true;
    }
    return false;
}

} // namespace

std::string tcp_traceroute_missing()
{
    if (!traceroute_on_search_path())
        return "TCP tracing requires the traceroute program. Install the traceroute package.";
    if (!is_administrator())
        return "TCP tracing requires root or the CAP_NET_RAW capability.";
    return {};
}

} // namespace hopwatch::platform
