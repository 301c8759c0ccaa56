#pragma once

#include <CLI/CLI.hpp>

#include <iosfwd>
#include <optional>
#include <string>
#include <vector>

namespace hopwatch
{

// Where the package puts the description of the --json document (docs/ in the source).
inline constexpr const char* JSON_DOCUMENTATION = "/usr/share/doc/hopwatch/report-json.md";

// Parses a mode's arguments (program and mode name excluded) with CLI11. Short options take their
// value attached or as the next argument ("-c3", "-c 3"); a long option's name after one dash
// ("-output") is refused, since it would otherwise read as "-o utput". Throws CLI::ParseError.
void parse_arguments(CLI::App& app, const std::vector<std::string>& args);

// -o, --output DIR: the folder a run saves its report in.
void add_output_option(CLI::App& app, std::optional<std::string>& output);

// The options every run mode shares: -f/--file, --no-save, -q/--quiet.
struct RunOptions
{
    std::optional<std::string> file;
    bool no_save = false;
    bool quiet = false;
};
void add_run_options(CLI::App& app, RunOptions& options);

// The destinations of a file ("-" for standard input), one per line as fping reads them: blank
// lines and lines starting with "#" are skipped, white space around each is dropped. Throws
// std::runtime_error naming the file.
std::vector<std::string> read_destination_file(const std::string& file);

// "hopwatch MODE: message" and a pointer to the mode's help, for a parse error.
void print_usage_error(std::ostream& err, const std::string& mode, const CLI::ParseError& error);

} // namespace hopwatch
