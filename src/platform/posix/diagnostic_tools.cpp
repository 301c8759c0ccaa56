#include "platform/diagnostic_tools.h"

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <sstream>

namespace hopwatch::platform
{

namespace fs = std::filesystem;

namespace
{

// Debian packages of the programs a trace runs.
const std::map<std::string, std::string> PACKAGES = {
    {"traceroute", "traceroute"},
    {"nslookup", "bind9-dnsutils"},
    {"curl", "curl"},
};

bool executable(const fs::path& path)
{
    std::error_code error;
    return fs::is_regular_file(path, error) && access(path.c_str(), X_OK) == 0;
}

std::string join_and(const std::vector<std::string>& items)
{
    std::string out;
    for (std::size_t n = 0; n < items.size(); ++n)
    {
        if (n > 0)
            out += n + 1 == items.size() ? " and " : ", ";
        out += items[n];
    }
    return out;
}

} // namespace

std::optional<fs::path> find_program(const std::string& program)
{
    if (program.empty())
        return std::nullopt;
    if (program.find('/') != std::string::npos)
        return executable(program) ? std::optional<fs::path>(program) : std::nullopt;
    const char* path = std::getenv("PATH");
    std::stringstream folders(path != nullptr ? path : "/usr/local/bin:/usr/bin:/bin");
    std::string folder;
    while (std::getline(folders, folder, ':'))
    {
        if (folder.empty())
            continue;
        const fs::path candidate = fs::path(folder) / program;
        if (executable(candidate))
            return candidate;
    }
    return std::nullopt;
}

std::string missing_programs_message(const std::vector<std::string>& programs)
{
    std::vector<std::string> missing;
    std::vector<std::string> packages;
    for (const std::string& program : programs)
    {
        if (find_program(program) || std::find(missing.begin(), missing.end(), program) != missing.end())
            continue;
        missing.push_back(program);
        if (const auto package = PACKAGES.find(fs::path(program).filename().string()); package != PACKAGES.end())
            packages.push_back(package->second);
    }
    if (missing.empty())
        return {};
    std::string message = "This application requires " + join_and(missing) + ", which " +
                          (missing.size() == 1 ? "is" : "are") + " missing on this system.";
    if (!packages.empty())
        message += " Install the " + join_and(packages) + (packages.size() == 1 ? " package." : " packages.");
    return message;
}

ToolSet native_tool_set()
{
    return ToolSet::posix;
}

bool uses_bundled_tracetcp()
{
    return false;
}

} // namespace hopwatch::platform
