#include "cli/cli.h"

#include <iostream>
#include <string>
#include <vector>

#ifdef HOPWATCH_HAVE_DESKTOP
#include "desktop/desktop_main.h"
#endif

int main(int argc, char** argv)
{
    const std::vector<std::string> args(argv + 1, argv + argc);
    if (const auto code = hopwatch::run_command_line(args, std::cout, std::cerr))
        return *code;
#ifdef HOPWATCH_HAVE_DESKTOP
    return hopwatch::run_desktop(argc, argv);
#else
    std::cerr << "hopwatch: this build has no desktop window; see hopwatch --help\n";
    return 2;
#endif
}
