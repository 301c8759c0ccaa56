#pragma once

#include <iosfwd>
#include <string>
#include <vector>

namespace hopwatch
{

// `hopwatch ping [options] DESTINATION...`: a continuous ping until Ctrl-C, a count or a duration
// ends it; then the statistics and the saved report. Exit 0 when it ended normally or by Ctrl-C,
// 2 for invalid input, 1 when the run failed or the report could not be saved.
int run_ping_command(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

} // namespace hopwatch
