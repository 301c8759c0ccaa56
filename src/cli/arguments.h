#pragma once

#include <CLI/CLI.hpp>

#include <iosfwd>
#include <string>
#include <vector>

namespace hopwatch
{

// Parses a mode's arguments (program and mode name excluded) with CLI11. Refuses single-dash long
// options ("-output" would otherwise read as "-o utput"). Throws CLI::ParseError.
void parse_arguments(CLI::App& app, const std::vector<std::string>& args);

// "hopwatch MODE: message" and a pointer to the mode's help, for a parse error.
void print_usage_error(std::ostream& err, const std::string& mode, const CLI::ParseError& error);

} // namespace hopwatch
