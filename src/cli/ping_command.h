#pragma once

#include <iosfwd>
#include <string>
#include <vector>

namespace hopwatch
{

// `hopwatch ping [options] DESTINATION...`: a continuous ping until Ctrl-C, a count or a duration
// ends it; then the statistics and the saved report. Exit 0 when every destination answered, 1
// when one never did, the run failed or the report could not be saved, 2 for invalid input or a
// ping that cannot start here.
int run_ping_command(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

} // namespace hopwatch
