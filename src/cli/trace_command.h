#pragma once

#include <iosfwd>
#include <string>
#include <vector>

namespace hopwatch
{

// `hopwatch trace [options] DESTINATION...`: runs a trace, prints its report to `out` and saves it.
// Exit status: 0 finished or stopped, 2 invalid input or a trace that cannot start here, 1 a failed
// trace or a report not saved.
int run_trace_command(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

} // namespace hopwatch
