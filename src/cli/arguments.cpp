#include "cli/arguments.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <iostream>
#include <ostream>
#include <stdexcept>

namespace hopwatch
{

namespace
{

bool is_long_name(const CLI::App& app, const std::string& name)
{
    for (const CLI::Option* option : app.get_options())
    {
        const std::vector<std::string>& names = option->get_lnames();
        if (std::find(names.begin(), names.end(), name) != names.end())
            return true;
    }
    return false;
}

std::vector<std::string> read_lines(std::istream& in)
{
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);)
    {
        const auto first = line.find_first_not_of(" \t\r\v\f");
        if (first == std::string::npos || line[first] == '#')
            continue;
        const auto last = line.find_last_not_of(" \t\r\v\f");
        lines.push_back(line.substr(first, last - first + 1));
    }
    return lines;
}

} // namespace

void parse_arguments(CLI::App& app, const std::vector<std::string>& args)
{
    for (const std::string& arg : args)
    {
        if (arg == "--")
            break;
        if (arg.size() > 2 && arg[0] == '-' && arg[1] != '-' && is_long_name(app, arg.substr(1)))
            throw CLI::ParseError("option " + arg + " is not understood; long options start with two dashes (-" + arg +
                                      ")",
                                  CLI::ExitCodes::ExtrasError);
    }
    // CLI11 takes the arguments last first.
    std::vector<std::string> reversed(args.rbegin(), args.rend());
    app.parse(reversed);
}

void add_output_option(CLI::App& app, std::optional<std::string>& output)
{
    app.add_option("-o,--output", output)->check([](const std::string& folder) {
        return folder.empty() ? std::string("option --output needs a folder") : std::string();
    });
}

void add_run_options(CLI::App& app, RunOptions& options)
{
    app.add_option("-f,--file", options.file)->check([](const std::string& file) {
        return file.empty() ? std::string("option --file needs a file name, or - for standard input") : std::string();
    });
    app.add_flag("--no-save", options.no_save)->disable_flag_override();
    app.add_flag("-q,--quiet", options.quiet)->disable_flag_override();
}

std::vector<std::string> read_destination_file(const std::string& file)
{
    if (file == "-")
    {
        std::vector<std::string> lines = read_lines(std::cin);
        if (std::cin.bad())
            throw std::runtime_error("cannot read the destinations from standard input");
        return lines;
    }
    std::ifstream in(file);
    if (!in)
        throw std::runtime_error("cannot read " + file + ": " + std::strerror(errno));
    std::vector<std::string> lines = read_lines(in);
    if (in.bad())
        throw std::runtime_error("cannot read " + file);
    return lines;
}

void print_usage_error(std::ostream& err, const std::string& mode, const CLI::ParseError& error)
{
    err << "hopwatch " << mode << ": " << error.what() << "\nTry \"hopwatch " << mode << " --help\".\n";
}

} // namespace hopwatch
