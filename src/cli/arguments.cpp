#include "cli/arguments.h"

#include <algorithm>
#include <ostream>

namespace hopwatch
{

void parse_arguments(CLI::App& app, const std::vector<std::string>& args)
{
    for (const std::string& arg : args)
    {
        if (arg == "--")
            break;
        if (arg.size() > 2 && arg[0] == '-' && arg[1] != '-')
            throw CLI::ParseError("option " + arg +
                                      " is not understood; long options start with two dashes and "
                                      "a short option's value follows as the next argument",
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

void print_usage_error(std::ostream& err, const std::string& mode, const CLI::ParseError& error)
{
    err << "hopwatch " << mode << ": " << error.what() << "\nTry \"hopwatch " << mode << " --help\".\n";
}

} // namespace hopwatch
