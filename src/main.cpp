// hopwatch: the command line, linked without Qt. The window and the server are programs of their own
// (hopwatch-window, hopwatch-serve) that take over this process, so a command-line run or a server
// never has the window's libraries loaded. Windows, which cannot hand a process over, links the window
// into this program instead.
#include "cli/cli.h"
#include "cli/serve_command.h"
#include "cli/window_program.h"
#include "platform/program_start.h"

#include <iostream>
#include <string>
#include <vector>

#ifdef HOPWATCH_HAVE_DESKTOP
#include "desktop/desktop_main.h"
#endif

int main(int argc, char** argv)
{
    const std::vector<std::string> args = hopwatch::platform::start_program(argc, argv);
    if (!args.empty() && args.front() == "serve")
        hopwatch::replace_with_serve_program(std::vector<std::string>(args.begin() + 1, args.end()));
    if (const auto code = hopwatch::run_command_line(args, std::cout, std::cerr))
        return *code;
#ifdef HOPWATCH_HAVE_DESKTOP
    return hopwatch::run_desktop(argc, argv);
#else
    hopwatch::replace_with_window_program(args);
    std::cerr << hopwatch::NO_WINDOW << '\n';
    return 2;
#endif
}
