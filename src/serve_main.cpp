// hopwatch-serve: `hopwatch serve` as a program of its own, linked without the window's libraries.
// `hopwatch serve ARGS` runs it in place of itself with the same arguments.
#include "cli/serve_command.h"
#include "platform/program_start.h"

#include <iostream>
#include <string>
#include <vector>

int main(int argc, char** argv)
{
    return hopwatch::run_serve_command(hopwatch::platform::start_program(argc, argv), std::cout, std::cerr);
}
