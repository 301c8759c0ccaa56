#include "cli/trace_command.h"

#include "cli/arguments.h"
#include "cli/run_to_end.h"
#include "common/path_text.h"
#include "common/utf8.h"
#include "operations/operation_controller.h"
#include "platform/capture_driver.h"
#include "platform/console.h"
#include "settings/settings.h"
#include "trace/destinations.h"

#include <algorithm>
#include <array>
#include <iostream>
#include <mutex>
#include <optional>
#include <ostream>

namespace hopwatch
{

namespace
{

// The option flags' own options, one line each in the help's columns.
void print_flag_options(std::ostream& out)
{
    constexpr std::size_t HELP_COLUMN = 24;
    for (const OptionFlag flag : TRACE_HELP_ORDER)
    {
        const OptionFlagInfo& info = option_flag(flag);
        std::string line = "      " + std::string(info.trace_option);
        line.resize(std::max(line.size() + 2, HELP_COLUMN), ' ');
        out << line << info.trace_help << '\n';
    }
}

void print_trace_help(std::ostream& out)
{
    out << "Usage: hopwatch trace [options] DESTINATION...\n"
           "\n"
           "Runs a trace as the window's Start Trace does: the local network details, the public IP, a DNS\n"
           "lookup per destination, an ICMP traceroute per traced address and a TCP traceroute per traced\n"
           "address and port. Progress goes to standard error, the finished report to standard output, and\n"
           "the report is saved under the window's file name rule, never overwriting a file.\n"
           "\n"
           "Destinations are IPv4 or IPv6 addresses, host names, URLs or HOST:PORT pairs; the arguments are\n"
           "joined with commas and read like the window's destination box. Without any, "
        << DEFAULT_DESTINATION_HOST
        << " is traced.\n"
           "\n"
           "Options:\n"
           "  -p, --ports LIST      TCP ports of destinations without a port of their own, for example\n"
           "                        443,53,80 (default 443)\n"
           "      --tcp             run TCP traceroutes (default when they can run here: on Linux the\n"
           "                        traceroute program and root or CAP_NET_RAW; on Windows Npcap)\n";
    print_flag_options(out);
    out << "  -j, --jobs N          trace N destinations at a time, 1 to 16 (default: the settings' trace_jobs,\n"
           "                        else 1): N ICMP and N TCP traceroutes and N lookups at a time, the\n"
           "                        public IP looked up beside them; the report is the same\n"
           "      --json            print one JSON document instead of the report (the text report is\n"
           "                        still saved); described in "
        << JSON_DOCUMENTATION
        << "\n"
           "  -f, --file FILE       read destinations from FILE, one a line (\"-\": standard input); blank\n"
           "                        lines and lines starting with # are skipped\n"
           "  -o, --output DIR      save the report in DIR (default: the output folder of the settings,\n"
           "                        else "
        << path_to_utf8(reports_directory())
        << ")\n"
           "      --no-save         do not save the report\n"
           "  -q, --quiet           no progress and no report on standard output: only the summary\n"
           "  -h, --help            print this help and exit\n"
           "\n"
           "Short options take their value attached or as the next argument: -p443 or -p 443.\n"
           "\n"
           "Ctrl-C (SIGINT or SIGTERM) stops the trace as Stop Trace does; the partial report is still\n"
           "printed and saved.\n"
           "\n"
           "Exit status: 0 when the trace ran to its end (failed commands included) or was stopped,\n"
           "2 for invalid input or a trace that cannot start here, 1 when the trace failed or its\n"
           "report could not be saved.\n";
}

// Status texts on standard error: one line rewritten in place on a terminal, else one line each.
class ProgressLine
{
public:
    ProgressLine(std::ostream& err, bool terminal, std::optional<int> columns)
        : err_(err), terminal_(terminal), width_(std::max(columns.value_or(80) - 1, 10))
    {}

    void show(const std::string& text)
    {
        std::lock_guard lock(mutex_);
        if (!terminal_)
        {
            err_ << text << '\n' << std::flush;
            return;
        }
        const std::string line = cut(text);
        const std::size_t length = utf8_length(line);
        err_ << '\r' << line;
        if (length < shown_)
            err_ << std::string(shown_ - length, ' ');
        err_ << std::flush;
        shown_ = length;
        open_ = true;
    }

    void finish()
    {
        std::lock_guard lock(mutex_);
        if (open_)
            err_ << '\n' << std::flush;
        open_ = false;
        shown_ = 0;
    }

private:
    // A line longer than the terminal would wrap, and the carriage return would then redraw only
    // its last row.
    std::string cut(const std::string& text) const
    {
        std::string out;
        std::size_t count = 0;
        for (std::size_t i = 0; i < text.size(); ++i)
        {
            const auto byte = static_cast<unsigned char>(text[i]);
            if ((byte & 0xC0) != 0x80)
            {
                if (count == static_cast<std::size_t>(width_))
                    break;
                ++count;
            }
            out += text[i];
        }
        return out;
    }

    std::mutex mutex_;
    std::ostream& err_;
    const bool terminal_;
    const int width_;
    std::size_t shown_ = 0;
    bool open_ = false;
};

// A whole number from 1 to MAX_TRACE_JOBS, written in decimal digits only.
std::optional<int> parse_jobs(const std::string& text)
{
    if (text.empty() || text.size() > 2 ||
        !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return std::nullopt;
    const int jobs = std::stoi(text);
    if (jobs < 1 || jobs > MAX_TRACE_JOBS)
        return std::nullopt;
    return jobs;
}

} // namespace

int run_trace_command(const std::vector<std::string>& args, std::ostream& out, std::ostream& err)
{
    std::vector<std::string> destinations;
    std::optional<std::string> ports;
    std::optional<std::string> output;
    std::optional<std::string> jobs;
    RunOptions run;
    bool help = false, tcp = false, json = false;
    std::array<bool, OPTION_FLAG_COUNT> flag_options{}; // per OptionFlag: its trace_option was given
    CLI::App app("hopwatch trace", "hopwatch trace");
    app.set_help_flag();
    app.add_flag("-h,--help", help);
    app.add_option("-p,--ports", ports);
    app.add_flag("--tcp", tcp)->disable_flag_override();
    for (const OptionFlag flag : TRACE_HELP_ORDER)
        app.add_flag(std::string(option_flag(flag).trace_option), flag_options[static_cast<std::size_t>(flag)])
            ->disable_flag_override();
    app.add_flag("--json", json)->disable_flag_override();
    app.add_option("-j,--jobs", jobs);
    add_output_option(app, output);
    add_run_options(app, run);
    app.add_option("destinations", destinations);
    try
    {
        parse_arguments(app, args);
        if (run.file)
            for (std::string& destination : read_destination_file(*run.file))
                destinations.push_back(std::move(destination));
    }
    catch (const CLI::ParseError& error)
    {
        print_usage_error(err, "trace", error);
        return EXIT_INVALID;
    }
    catch (const std::runtime_error& error)
    {
        err << "hopwatch trace: " << error.what() << '\n';
        return EXIT_INVALID;
    }
    if (help)
    {
        print_trace_help(out);
        return EXIT_DONE;
    }
    const std::optional<int> job_count = jobs ? parse_jobs(*jobs) : std::nullopt;
    if (jobs && !job_count)
    {
        err << "hopwatch trace: --jobs takes a number from 1 to " << MAX_TRACE_JOBS << ", not \"" << *jobs
            << "\"\nTry \"hopwatch trace --help\".\n";
        return EXIT_INVALID;
    }

    const Json settings = load_settings();
    OperationSeams seams;
    seams.commands = configured_diagnostic_commands(settings);
    OperationController controller(std::move(seams));
    TraceRequest request;
    for (const std::string& destination : destinations)
        request.destinations += (request.destinations.empty() ? "" : ",") + destination;
    for (const OptionFlagInfo& info : OPTION_FLAGS)
        if (flag_options[static_cast<std::size_t>(info.flag)])
            request.flags[info.flag] = !info.on_by_default;
    // TCP traceroutes run by default only where they can; asked for, they must.
    bool& tcp_traces = request.flags[OptionFlag::enable_tracetcp];
    tcp_traces = tcp || (tcp_traces && controller.tcp_traceroute_missing().empty());
    request.ports = ports.value_or("443");
    request.jobs = job_count.value_or(setting_trace_jobs(settings));
    request.output_folder = output ? path_from_utf8(*output) : setting_output_folder(settings);
    request.save_report = !run.no_save;
    if (const std::optional<StartRefused> refused = controller.start_trace(request))
    {
        err << refused->message << '\n';
        return EXIT_INVALID;
    }

    const bool terminal = &err == &std::cerr && platform::stderr_is_terminal();
    ProgressLine progress(err, terminal, terminal ? platform::stderr_columns() : std::nullopt);
    if (!run.quiet)
        progress.show("Collecting IP information\xE2\x80\xA6");
    std::array<std::string, 3> shown;
    const RunEnded ended = run_to_end(controller, [&](const OperationEvent& event) {
        if (const auto* status = std::get_if<LaneStatus>(&event); status && !run.quiet)
        {
            progress.show(status->text);
            shown[static_cast<std::size_t>(status->lane)] = status->text;
        }
    });
    progress.finish();

    // The report was saved before anything is printed, so a closed standard output cannot lose it.
    if (json)
        out << controller.report_document().dump(2, ' ', false, Json::error_handler_t::replace) << '\n' << std::flush;
    else if (!run.quiet)
        out << controller.report_text() << std::flush;
    const std::array<const char*, 3> prefixes = {"DNS: ", "ICMP: ", "TCP: "};
    for (std::size_t lane = 0; lane < prefixes.size(); ++lane)
    {
        // A final status the progress already showed is not repeated.
        const std::string line = prefixes[lane] + ended.lane_status[lane];
        if (terminal || shown[lane] != line)
            err << line << '\n';
    }
    return report_end(err, ended);
}

} // namespace hopwatch
