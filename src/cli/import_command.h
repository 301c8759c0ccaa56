#pragma once

#include <iosfwd>
#include <string>
#include <vector>

namespace hopwatch
{

// `hopwatch import FILE`: prints the destinations and options read from a saved report as JSON.
// Exit status: 0, or 2 when the file cannot be imported (its message on `err`).
int run_import_command(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

} // namespace hopwatch
