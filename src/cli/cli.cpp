#include "cli/cli.h"

#include "cli/cloud_command.h"
#include "cli/import_command.h"
#include "cli/ping_command.h"
#include "cli/serve_command.h"
#include "cli/trace_command.h"

#include "updates/version.h"

#include <algorithm>
#include <functional>
#include <ostream>
#include <string_view>

namespace hopwatch
{

namespace
{

struct Mode
{
    std::string_view name;
    std::string_view usage;
    std::string_view summary;
    std::function<int(const std::vector<std::string>&, std::ostream&, std::ostream&)> run;
};

// Command-line modes; each takes the arguments after its name.
const std::vector<Mode>& modes()
{
    static const std::vector<Mode> table = {
        {"trace", "trace [options] DESTINATION...",
         "run a trace, print its report and save it (see hopwatch trace --help)", run_trace_command},
        {"ping", "ping [options] DESTINATION...", "continuous ping until Ctrl-C (see hopwatch ping --help)",
         run_ping_command},
        {"serve", "serve [options]", "the browser interface without a window (see hopwatch serve --help)",
         run_serve_command},
        {"import", "import FILE", "print the destinations and options of a saved report as JSON", run_import_command},
        {"cloud", "cloud link|unlink|status", "link this computer to the cloud service (see hopwatch cloud --help)",
         [](const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
             return run_cloud_command(args, out, err);
         }},
    };
    return table;
}

void print_help(std::ostream& out)
{
    out << "Usage: hopwatch [--startup]\n";
    for (const Mode& mode : modes())
        out << "       hopwatch " << mode.usage << '\n';
    out << "       hopwatch --version\n"
           "       hopwatch --help\n"
           "\n"
           "Without arguments, opens the Hopwatch window.\n"
           "  --startup   start as the session starts (hidden in the tray when chosen in the settings)\n";
    for (const Mode& mode : modes())
        out << "  " << mode.name << std::string(std::max<std::size_t>(1, 12 - mode.name.size()), ' ') << mode.summary
            << '\n';
    out << "  --version   print the version and exit\n"
           "  --help      print this help and exit\n";
}

} // namespace

std::optional<int> run_command_line(const std::vector<std::string>& args, std::ostream& out, std::ostream& err)
{
    if (args.empty())
        return std::nullopt;
    const std::string& first = args.front();
    if (first == "--version")
    {
        out << version_line() << '\n';
        return 0;
    }
    if (first == "--help" || first == "-h")
    {
        print_help(out);
        return 0;
    }
    for (const Mode& mode : modes())
        if (first == mode.name)
            return mode.run(std::vector<std::string>(args.begin() + 1, args.end()), out, err);
    if (std::all_of(args.begin(), args.end(), [](const std::string& arg) { return arg == "--startup"; }))
        return std::nullopt;
    err << "hopwatch: unknown argument \"" << first << "\"\n\n";
    print_help(err);
    return 2;
}

} // namespace hopwatch
