#include "platform/replace_process.h"

#include <unistd.h>

#include <cerrno>

namespace hopwatch::platform
{

std::error_code replace_process(const std::filesystem::path& program, const std::vector<std::string>& args)
{
    std::vector<std::string> text{program.string()};
    text.insert(text.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& item : text)
        argv.push_back(item.data());
    argv.push_back(nullptr);
    ::execv(argv.front(), argv.data());
    return {errno, std::generic_category()};
}

} // namespace hopwatch::platform
