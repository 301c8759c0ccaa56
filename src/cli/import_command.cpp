#include "cli/import_command.h"

#include "common/json.h"
#include "common/path_text.h"
#include "settings/option_flags.h"
#include "trace/report_files.h"

#include <exception>
#include <filesystem>
#include <ostream>
#include <string>

namespace hopwatch
{

namespace
{

// `text` broken at spaces into lines of at most `width` columns, each ending in a line feed.
std::string wrapped(const std::string& text, std::size_t width)
{
    std::string out;
    std::size_t line_start = 0;
    std::size_t word_start = 0;
    while (word_start < text.size())
    {
        std::size_t word_end = text.find(' ', word_start);
        if (word_end == std::string::npos)
            word_end = text.size();
        const std::size_t line_length = out.size() - line_start;
        const std::size_t word_length = word_end - word_start;
        if (line_length > 0 && line_length + 1 + word_length > width)
        {
            out += '\n';
            line_start = out.size();
        }
        else if (line_length > 0)
            out += ' ';
        out.append(text, word_start, word_length);
        word_start = word_end + 1;
    }
    return out + '\n';
}

void print_import_help(std::ostream& out)
{
    // The keys wrapped as the rest of the help is, within 100 columns.
    std::string text = "Reads the destinations and options of a saved trace or continuous-ping report, as the window's "
                       "Import does, and prints them as JSON with the keys destinations, port, ports,";
    for (const OptionFlag flag : IMPORT_ORDER)
        text += " " + std::string(option_flag(flag).key) + ",";
    text.back() = ' ';
    text += "and ping_report.";
    out << "Usage: hopwatch import FILE\n"
           "\n"
        << wrapped(text, 100)
        << "\n"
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
