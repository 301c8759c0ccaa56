/*
 * Returns the arguments after the program name; empty when there are none.
 */
#include "platform/program_start.h"

namespace hopwatch::platform
{

std::vector<std::string> start_program(int argc, char** argv)
{
    if (argc <= 1)
        return {};
    return std::vector<std::string>(argv + 1, argv + argc);
}

} // namespace hopwatch::platform
