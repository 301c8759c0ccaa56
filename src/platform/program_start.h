#pragma once

#include <string>
#include <vector>

namespace hopwatch::platform
{

// Readies the process for UTF-8 text and returns its arguments after the program name, in UTF-8.
// Windows: they are read from GetCommandLineW (main's argv holds the ANSI code page there), the
// console reads and writes UTF-8 until the program ends, and a window program started from a console
// prints there. Elsewhere: argv as it is.
std::vector<std::string> start_program(int argc, char** argv);

} // namespace hopwatch::platform
