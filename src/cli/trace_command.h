#pragma once

#include <filesystem>
#include <iosfwd>
#include <optional>
#include <string>
#include <vector>

namespace hopwatch
{

// The options of `hopwatch trace`; unset ones take their defaults when the trace starts.
struct TraceArguments
{
    std::vector<std::string> destinations;
    std::optional<std::string> ports;
    bool icmp = true;
    std::optional<bool> tcp;
    bool all_ips = false;
    bool dns = true;
    bool lan = true;
    bool public_info = true;
    std::optional<std::filesystem::path> output;
    bool help = false;
};

// Throws UserError naming an unknown option or a missing value.
TraceArguments parse_trace_arguments(const std::vector<std::string>& args);

// `hopwatch trace [options] DESTINATION...`: runs a trace, prints its report to `out` and saves it.
// Exit status: 0 finished, 130 stopped by a signal, 2 invalid input, 1 report not saved.
int run_trace_command(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

} // namespace hopwatch
