#include "cli/trace_command.h"

#include "common/event.h"
#include "common/user_error.h"
#include "common/utf8.h"
#include "platform/capture_driver.h"
#include "platform/console.h"
#include "platform/exit_signal.h"
#include "trace/destinations.h"
#include "trace/diagnostic_commands.h"
#include "trace/report_files.h"
#include "trace/runner.h"
#include "settings/settings.h"

#include <algorithm>
#include <cerrno>
#include <exception>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <mutex>
#include <ostream>
#include <random>
#include <system_error>

namespace hopwatch
{

namespace fs = std::filesystem;

namespace
{

constexpr int EXIT_STOPPED = 130;
constexpr int EXIT_INVALID = 2;
constexpr int EXIT_NOT_SAVED = 1;

std::string path_text(const fs::path& path)
{
    const std::u8string text = path.u8string();
    return std::string(text.begin(), text.end());
}

fs::path path_from_text(const std::string& text)
{
    return fs::path(std::u8string(text.begin(), text.end()));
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
           "                        traceroute program and root or CAP_NET_RAW; on Windows Npcap)\n"
           "      --no-tcp          no TCP traceroutes\n"
           "      --no-icmp         no ICMP traceroutes\n"
           "      --all-ips         trace every IPv4 answer of a host name instead of the name\n"
           "      --no-dns          leave the DNS lookups out of the report\n"
           "      --no-lan          leave the local network details out of the report\n"
           "      --no-public-info  ask only the plain public-IP service, without the detailed information\n"
           "  -o, --output DIR      save the report in DIR (default: the output folder of the settings,\n"
           "                        else "
        << path_text(reports_directory())
        << ")\n"
           "  -h, --help            print this help and exit\n"
           "\n"
           "Ctrl-C (SIGINT or SIGTERM) stops the trace as Stop Trace does; the partial report is still\n"
           "printed and saved.\n"
           "\n"
           "Exit status: 0 when the trace ran to its end (failed commands included), 130 when it was\n"
           "stopped, 2 for invalid input, 1 when the report could not be saved.\n";
}

// Status texts on standard error: one line rewritten in place on a terminal, else one line each.
class ProgressLine
{
public:
    ProgressLine(std::ostream& err, bool terminal, std::optional<int> columns)
        : err_(err), terminal_(terminal), width_(std::max(columns.value_or(80) - 1, 10))
    {}

    // Called from the trace thread and the TCP worker.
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

// Creates the folder and proves it writable with a file made and removed again, as the window
// does before it starts a trace. Throws the file-system error.
void check_output_folder(const fs::path& folder)
{
    fs::create_directories(folder);
    std::random_device random;
    const fs::path probe = folder / (".hopwatch-write-test-" + std::to_string(random()) + ".tmp");
    {
        std::ofstream file(probe, std::ios::binary | std::ios::out);
        if (!file)
            throw fs::filesystem_error("cannot create a file in the output folder", probe,
                                       std::error_code(errno, std::generic_category()));
    }
    fs::remove(probe);
}

struct UsageError : UserError
{
    using UserError::UserError;
};

} // namespace

TraceArguments parse_trace_arguments(const std::vector<std::string>& args)
{
    TraceArguments parsed;
    bool options_ended = false;
    for (std::size_t i = 0; i < args.size(); ++i)
    {
        const std::string& arg = args[i];
        if (options_ended || arg.empty() || arg[0] != '-' || arg == "-")
        {
            parsed.destinations.push_back(arg);
            continue;
        }
        // A value follows the option as the next argument, after "=", or glued to a short option.
        const auto value_of = [&](std::string_view long_name,
                                  std::string_view short_name) -> std::optional<std::string> {
            if (arg == long_name || arg == short_name)
            {
                if (i + 1 >= args.size())
                    throw UsageError("option " + arg + " needs a value");
                return args[++i];
            }
            const std::string with_equals = std::string(long_name) + "=";
            if (arg.rfind(with_equals, 0) == 0)
                return arg.substr(with_equals.size());
            if (arg.size() > short_name.size() && arg.rfind(short_name, 0) == 0)
                return arg.substr(short_name.size());
            return std::nullopt;
        };
        if (arg == "--")
            options_ended = true;
        else if (arg == "-h" || arg == "--help")
            parsed.help = true;
        else if (arg == "--no-icmp")
            parsed.icmp = false;
        else if (arg == "--tcp")
            parsed.tcp = true;
        else if (arg == "--no-tcp")
            parsed.tcp = false;
        else if (arg == "--all-ips")
            parsed.all_ips = true;
        else if (arg == "--no-dns")
            parsed.dns = false;
        else if (arg == "--no-lan")
            parsed.lan = false;
        else if (arg == "--no-public-info")
            parsed.public_info = false;
        else if (auto ports = value_of("--ports", "-p"))
            parsed.ports = *ports;
        else if (auto output = value_of("--output", "-o"))
        {
            if (output->empty())
                throw UsageError("option --output needs a folder");
            parsed.output = path_from_text(*output);
        }
        else
            throw UsageError("unknown option \"" + arg + "\"");
    }
    return parsed;
}

int run_trace_command(const std::vector<std::string>& args, std::ostream& out, std::ostream& err)
{
    TraceArguments arguments;
    try
    {
        arguments = parse_trace_arguments(args);
    }
    catch (const UserError& error)
    {
        err << "hopwatch trace: " << error.what() << "\nTry \"hopwatch trace --help\".\n";
        return EXIT_INVALID;
    }
    if (arguments.help)
    {
        print_trace_help(out);
        return 0;
    }

    // Validation in the window's order: capture driver, destinations, output folder, bundled tool.
    const Json settings = load_settings();
    const std::string tcp_missing = platform::tcp_traceroute_missing();
    if (arguments.tcp.value_or(false) && !tcp_missing.empty())
    {
        err << tcp_missing << '\n';
        return EXIT_INVALID;
    }
    const bool tcp = arguments.tcp.value_or(tcp_missing.empty());

    std::string destination_text;
    for (const std::string& destination : arguments.destinations)
        destination_text += (destination_text.empty() ? "" : ",") + destination;
    if (destination_text.find_first_not_of(" \t\r\n\v\f") == std::string::npos)
        destination_text = DEFAULT_DESTINATION_HOST;
    std::vector<Destination> destinations;
    try
    {
        destinations = parse_targets(destination_text, tcp ? Json(arguments.ports.value_or("443")) : Json(443));
    }
    catch (const UserError& error)
    {
        err << error.what() << '\n';
        return EXIT_INVALID;
    }

    const fs::path folder = arguments.output.value_or(setting_output_folder(settings));
    try
    {
        check_output_folder(folder);
    }
    catch (const std::exception& error)
    {
        err << error.what() << '\n';
        return EXIT_INVALID;
    }

    TraceOptions options;
    options.tracetcp_path = path_text(application_folder() / "tracetcp_v1.0.3" / "tracetcp.exe");
#ifdef _WIN32
    if (tcp && !fs::is_regular_file(path_from_text(options.tracetcp_path)))
    {
        err << "The bundled tracetcp.exe is missing. Reinstall the application or restore the tracetcp_v1.0.3 "
               "folder beside the script.\n";
        return EXIT_INVALID;
    }
#endif

    auto stop = std::make_shared<Event>();
    const platform::ExitSignal exit_signal(stop);

    DiagnosticCommands commands = configured_diagnostic_commands(settings);
    // All text reaches the report through the runner's sections; nothing is shown live.
    Runner runner([](const std::string&) {}, stop, std::move(commands));

    const bool terminal = &err == &std::cerr && platform::stderr_is_terminal();
    ProgressLine progress(err, terminal, terminal ? platform::stderr_columns() : std::nullopt);
    options.public_info = arguments.public_info;
    options.status = [&progress](Lane, const std::string& text) { progress.show(text); };
    options.trace_all_ips = arguments.all_ips;
    options.enable_tracert = arguments.icmp;
    options.enable_tracetcp = tcp;
    options.live = [](Lane, const std::string&) {};
    options.include_local_info = arguments.lan;
    options.include_nslookup = arguments.dns;

    progress.show("Collecting IP information\xE2\x80\xA6");
    int failures = 0;
    try
    {
        runner.run(destinations, options);
    }
    catch (const std::exception& error)
    {
        ++failures;
        runner.append_section({static_cast<int>(destinations.size())},
                              "\n[Diagnostics error: " + std::string(error.what()) + "]\n");
    }
    failures += runner.failures();
    const bool stopped = stop->is_set();
    progress.finish();

    // Saved before anything is printed, so a closed standard output cannot lose the report.
    const std::string report = runner.snapshot();
    std::optional<fs::path> saved;
    std::string save_error;
    try
    {
        saved = write_report(folder, report_filename(runner.source_ip(), destinations.front().host), report);
    }
    catch (const std::exception& error)
    {
        save_error = error.what();
    }

    out << report << std::flush;
    err << "DNS: " << runner.progress_summary(Lane::info) << '\n'
        << "ICMP: " << runner.progress_summary(Lane::left) << '\n'
        << "TCP: " << runner.progress_summary(Lane::right) << '\n'
        << (stopped ? "Stopped" : "Finished") << " (" << failures << " command errors/skips).\n";
    if (!saved)
    {
        err << "Save failed: " << save_error << '\n';
        return EXIT_NOT_SAVED;
    }
    err << "Saved: " << path_text(*saved) << '\n';
    return stopped ? EXIT_STOPPED : 0;
}

} // namespace hopwatch
