#pragma once

#include <CLI/CLI.hpp>

#include <iosfwd>
#include <optional>
#include <string>
#include <vector>

namespace hopwatch
{

// Parses a mode's arguments (program and mode name excluded) with CLI11. Refuses single-dash long
// options ("-output" would otherwise read as "-o utput"). Throws CLI::ParseError.
void parse_arguments(CLI::App& app, const std::vector<std::string>& args);

// -o, --output DIR: the folder a run saves its report in.
void add_output_option(CLI::App& app, std::optional<std::string>& output);

// "hopwatch MODE: message" and a pointer to the mode's help, for a parse error.
void print_usage_error(std::ostream& err, const std::string& mode, const CLI::ParseError& error);

} // namespace hopwatch
