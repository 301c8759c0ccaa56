#include "cli/import_command.h"

#include "common/json.h"
#include "common/path_text.h"
#include "trace/report_files.h"

#include <exception>
#include <filesystem>
#include <ostream>

namespace hopwatch
{

namespace
{

void print_import_help(std::ostream& out)
{
    out << "Usage: hopwatch import FILE\n"
           "\n"
           "Reads the destinations and options of a saved trace or continuous-ping report, as the window's\n"
           "Import does, and prints them as JSON with the keys destinations, port, ports, enable_tracert,\n"
           "enable_tracetcp, trace_all_ips, include_nslookup and ping_report.\n"
           "\n"
           "Exit status: 0, or 2 when the file cannot be imported (the reason goes to standard error).\n";
}

} // namespace

int run_import_command(const std::vector<std::string>& args, std::ostream& out, std::ostream& err)
{
    if (args.size() == 1 && (args[0] == "--help" || args[0] == "-h"))
    {
        print_import_help(out);
        return 0;
    }
    if (args.size() != 1)
    {
        err << "hopwatch import: expected one report file\nTry \"hopwatch import --help\".\n";
        return 2;
    }
    try
    {
        const std::string& name = args[0];
        const Json result = read_report_settings(path_from_utf8(name));
        out << result.dump(2) << '\n';
        return 0;
    }
    catch (const std::exception& error)
    {
        err << error.what() << '\n';
        return 2;
    }
}

} // namespace hopwatch
