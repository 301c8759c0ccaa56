#include "cli/ping_command.h"

#include "cli/arguments.h"
#include "cli/run_to_end.h"
#include "common/path_text.h"
#include "operations/operation_controller.h"
#include "platform/console.h"
#include "platform/local_time.h"
#include "settings/settings.h"

#include <algorithm>
#include <chrono>
#include <map>
#include <optional>
#include <ostream>
#include <set>

namespace hopwatch
{

namespace
{

const char* const PING_USAGE_HEAD =
    "Usage: hopwatch ping [options] DESTINATION...\n"
    "Pings every destination and the default gateway once a second until Ctrl-C, then saves the report.\n"
    "  -c, --count N       send N probes to every destination and the gateway, then stop\n"
    "  --duration SECONDS  stop after this many seconds\n"
    "  -f, --file FILE     read destinations from FILE, one a line (\"-\": standard input); blank lines\n"
    "                      and lines starting with # are skipped\n"
    "  --no-dns            no DNS lookup of the destinations\n"
    "  --no-lan            leave the local network details out of the report\n"
    "  --no-public-info    plain public IP only, and start pinging at once\n"
    "  --no-gateway        leave the default gateway out: probes go only to the destinations\n"
    "  -o, --output DIR    save the report in DIR (default: the window's output folder)\n"
    "  --no-save           do not save the report\n"
    "  --hops              watch every hop too: per-hop loss and round trips to each destination (at\n"
    "                      most 16), a table redrawn live on a terminal; with -c N, N rounds, then one\n"
    "                      table per destination, as the report mode of mtr prints it\n"
    "  -q, --quiet         print only the statistics at the end\n"
    "  --json              print one JSON document on standard output at the end; live lines go to\n"
    "                      standard error, the text report is saved as usual; described in\n"
    "                      ";
const char* const PING_USAGE_TAIL =
    "\n"
    "Short options take their value attached or as the next argument: -c3 or -c 3.\n"
    "\n"
    "Exit status: 0 when every destination answered, 1 when a destination never answered, the run\n"
    "failed or its report could not be saved, 2 for invalid input or a ping that cannot start here\n"
    "(for example without permission to send ICMP echo requests).\n";

void print_ping_usage(std::ostream& out)
{
    out << PING_USAGE_HEAD << JSON_DOCUMENTATION << PING_USAGE_TAIL;
}

// "2027-01-03 11:00:00", as the report's lines give times.
std::string local_report_time(std::chrono::system_clock::time_point when)
{
    std::string text = platform::iso_local_seconds(when).substr(0, 19);
    text[10] = ' ';
    return text;
}

// Destinations without a single reply, in the run's order; a destination stopped before its
// first probe never answered either.
std::vector<std::string> silent_destinations(const OperationController& controller)
{
    std::set<std::string> answered;
    if (const std::shared_ptr<PingRunner> runner = controller.ping_runner())
        for (const PingRunner::TargetStatistics& target : runner->statistics())
            if (target.received > 0)
                answered.insert(target.key);
    std::vector<std::string> silent;
    for (const std::string& host : controller.ping_hosts())
        if (!answered.count(host))
            silent.push_back(host);
    return silent;
}

} // namespace

int run_ping_command(const std::vector<std::string>& args, std::ostream& out, std::ostream& err)
{
    std::vector<std::string> destinations;
    std::optional<std::string> output;
    std::optional<long long> count;
    std::optional<double> duration;
    RunOptions run;
    bool help = false, no_dns = false, no_lan = false, no_public_info = false, no_gateway = false, json = false,
         hops = false;
    CLI::App app("hopwatch ping", "hopwatch ping");
    app.set_help_flag();
    app.add_flag("-h,--help", help);
    app.add_flag("--no-dns", no_dns)->disable_flag_override();
    app.add_flag("--no-lan", no_lan)->disable_flag_override();
    app.add_flag("--no-public-info", no_public_info)->disable_flag_override();
    app.add_flag("--no-gateway", no_gateway)->disable_flag_override();
    app.add_flag("--json", json)->disable_flag_override();
    app.add_flag("--hops", hops)->disable_flag_override();
    add_output_option(app, output);
    add_run_options(app, run);
    app.add_option("-c,--count", count)->check(CLI::Range(1LL, 1000000000LL));
    app.add_option("--duration", duration)->check(CLI::Range(1e-3, 1e9));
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
        print_usage_error(err, "ping", error);
        return EXIT_INVALID;
    }
    catch (const std::runtime_error& error)
    {
        err << "hopwatch ping: " << error.what() << '\n';
        return EXIT_INVALID;
    }
    if (help)
    {
        print_ping_usage(out);
        return EXIT_DONE;
    }
    if (destinations.empty())
    {
        err << "Enter at least one destination to ping.\n\n";
        print_ping_usage(err);
        return EXIT_INVALID;
    }

    const Json settings = load_settings();
    OperationSeams seams;
    seams.commands = configured_diagnostic_commands(settings);
    OperationController controller(std::move(seams));
    PingRequest request;
    for (const std::string& destination : destinations)
        request.destinations += destination + "\n";
    request.flags[OptionFlag::include_nslookup] = !no_dns;
    request.flags[OptionFlag::include_local_info] = !no_lan;
    request.flags[OptionFlag::public_info] = !no_public_info;
    request.include_gateway = !no_gateway;
    request.probe_count = count;
    request.flags[OptionFlag::every_hop] = hops;
    request.output_folder = output ? path_from_utf8(*output) : setting_output_folder(settings);
    request.save_report = !run.no_save;
    if (const std::optional<StartRefused> refused = controller.start_ping(request))
    {
        err << refused->message << '\n';
        return EXIT_INVALID;
    }

    // With --json, standard output holds the document alone.
    std::ostream& live = json ? err : out;
    // Targets still probing under --count: the destinations, and the gateway once it is known.
    std::set<std::string> probing(controller.ping_hosts().begin(), controller.ping_hosts().end());
    std::map<std::string, long long> probes;
    // Per-hop runs: rounds seen per destination, and the latest tables in the run's order.
    std::map<std::string, long long> rounds;
    std::map<std::string, std::shared_ptr<const HopTable>> tables;
    std::set<std::string> hop_targets;
    const bool redraw = hops && !json && !run.quiet && !count && platform::stdout_is_terminal();
    auto hop_tables = [&] {
        std::string text;
        for (const std::string& host : controller.ping_hosts())
            if (const auto found = tables.find(host); found != tables.end())
                text += "\n" + hop_table_text(*found->second, local_report_time);
        return text;
    };
    auto done = [&](const std::string& key) {
        if (count)
            probing.erase(key);
    };
    const auto started = std::chrono::steady_clock::now();
    const RunEnded ended = run_to_end(
        controller,
        [&](const OperationEvent& event) {
            if (const auto* text = std::get_if<LaneText>(&event))
            {
                // Notes of the other lanes are failures: they show even with --quiet.
                if (text->lane != Lane::info)
                    err << text->text << std::flush;
                else if (!run.quiet)
                    live << text->text << std::flush;
            }
            else if (const auto* status = std::get_if<PingStatus>(&event))
            {
                if (!run.quiet)
                    err << status->text << '\n';
            }
            else if (const auto* gateway = std::get_if<PingGateway>(&event))
            {
                if (gateway->address && count)
                    probing.insert(std::string(GATEWAY));
                else if (!gateway->address && !run.quiet)
                    err << "No IPv4 default gateway was found. Destination pings continue.\n";
            }
            else if (const auto* ended = std::get_if<PingHostEnded>(&event))
                done(ended->key); // its worker ended: no more probes come
            else if (const auto* round = std::get_if<PingHops>(&event))
            {
                tables[round->key] = round->table;
                ++rounds[round->key];
                if (redraw)
                    out << "\x1b[H\x1b[2J" << hop_tables() << std::flush; // home, clear: the table in place
            }
            else if (const auto* sample = std::get_if<PingSample>(&event))
            {
                // With --hops the table is the live view.
                if (!run.quiet && !hops)
                    live << sample->host << "  " << sample->text << std::flush;
                if (count && ++probes[sample->key] >= *count)
                    done(sample->key);
                // A probe was made for it, so its rounds run too.
                if (hops && sample->address && sample->key != GATEWAY)
                    hop_targets.insert(sample->key);
            }
        },
        [&] {
            const bool rounds_done = std::all_of(hop_targets.begin(), hop_targets.end(), [&](const std::string& key) {
                return count && rounds[key] >= *count;
            });
            return count && probing.empty() && rounds_done;
        },
        duration ? std::optional(started + std::chrono::ceil<std::chrono::steady_clock::duration>(
                                               std::chrono::duration<double>(*duration)))
                 : std::nullopt,
        true);

    if (json)
        out << controller.report_document().dump(2, ' ', false, Json::error_handler_t::replace) << '\n' << std::flush;
    else if (const std::shared_ptr<PingRunner> runner = controller.ping_runner(); runner && hops)
    {
        if (redraw)
            out << "\x1b[H\x1b[2J";
        out << "Start: "
            << local_report_time(std::chrono::system_clock::now() - (std::chrono::steady_clock::now() - started))
            << '\n';
        for (const HopTable& table : runner->hop_tables())
            out << '\n' << hop_table_text(table, local_report_time);
        out << std::flush;
    }
    else if (const std::shared_ptr<PingRunner> runner = controller.ping_runner())
    {
        for (const auto& target : runner->statistics())
        {
            out << '\n' << (target.key == GATEWAY ? "Gateway " + target.host : target.host) << target.text;
            const std::size_t outages = runner->outage_total(target.key);
            out << "    Outages: " << outages << " (" << OUTAGE_MIN_LOST << " or more lost probes in a row)\n";
        }
        out << std::flush;
    }
    int status = report_end(err, ended);
    const std::vector<std::string> silent = silent_destinations(controller);
    for (const std::string& host : silent)
        err << "No reply from " << host << ".\n";
    if (status == EXIT_DONE && !silent.empty())
        status = EXIT_FAILED;
    return status;
}

} // namespace hopwatch
