#include "cli/cli.h"
#include "cli/serve_command.h"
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
#ifdef HOPWATCH_HAVE_DESKTOP
    // This program maps the window's libraries; the server runs without them.
    if (!args.empty() && args.front() == "serve")
        hopwatch::replace_with_serve_program(std::vector<std::string>(args.begin() + 1, args.end()));
#endif
    if (const auto code = hopwatch::run_command_line(args, std::cout, std::cerr))
        return *code;
#ifdef HOPWATCH_HAVE_DESKTOP
    return hopwatch::run_desktop(argc, argv);
#else
    std::cerr << "hopwatch: this build has no desktop window; see hopwatch --help\n";
    return 2;
#endif
}
