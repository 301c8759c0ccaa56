#include "cli/window_program.h"

#include "platform/paths.h"
#include "platform/replace_process.h"
#include "settings/program_layout.h"

#include <exception>

namespace hopwatch
{

void replace_with_window_program(const std::vector<std::string>& args)
{
    try
    {
        (void)platform::replace_process(private_program_for(platform::executable_path(), WINDOW_PROGRAM), args);
    }
    catch (const std::exception&)
    {
        // No executable path: the caller says there is no window.
    }
}

} // namespace hopwatch
