#pragma once

#include <iosfwd>
#include <optional>
#include <string>
#include <vector>

namespace hopwatch
{

// Runs a command-line mode when the arguments (program name excluded) ask for one and
// returns its exit code; nullopt means the desktop window should start.
std::optional<int> run_command_line(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

} // namespace hopwatch
