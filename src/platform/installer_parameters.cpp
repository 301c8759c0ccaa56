#include "platform/installer.h"

namespace hopwatch::platform
{

std::string windows_parameters(const std::vector<std::string>& arguments)
{
    std::string out;
    for (const std::string& argument : arguments)
    {
        if (!out.empty())
            out += ' ';
        if (argument.find_first_of(" \t") != std::string::npos)
            out += '"' + argument + '"';
        else
            out += argument;
    }
    return out;
}

} // namespace hopwatch::platform
