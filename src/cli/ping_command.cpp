#include "cli/ping_command.h"

#include "cli/arguments.h"
#include "cli/run_to_end.h"
#include "common/path_text.h"
#include "operations/operation_controller.h"
#include "settings/settings.h"

#include <chrono>
#include <map>
#include <optional>
#include <ostream>

namespace hopwatch
{

namespace
{

const char* const PING_USAGE =
    "Usage: hopwatch ping [options] DESTINATION...\n"
    "Pings every destination and the default gateway once a second until Ctrl-C, then saves the report.\n"
    "  --no-dns            no DNS lookup of the destinations\n"
    "  --no-lan            leave the local network details out of the report\n"
    "  --no-public-info    plain public IP only, and start pinging at once\n"
    "  --no-gateway        leave the default gateway out: probes go only to the destinations\n"
    "  -o, --output DIR    save the report in DIR (default: the window's output folder)\n"
    "  -c, --count N       stop after N probes of every destination\n"
    "  --duration SECONDS  stop after this many seconds\n"
    "  --json              print one JSON document (docs/report-json.md) on standard output at the end;\n"
    "                      live lines go to standard error, the text report is saved as usual\n"
    "\n"
    "Exit status: 0 when the ping ended by its count, duration or Ctrl-C, 2 for invalid input,\n"
    "1 when the run failed or its report could not be saved.\n";

} // namespace

int run_ping_command(const std::vector<std::string>& args, std::ostream& out, std::ostream& err)
{
    std::vector<std::string> destinations;
    std::optional<std::string> output;
    std::optional<long long> count;
    std::optional<double> duration;
    bool help = false, no_dns = false, no_lan = false, no_public_info = false, no_gateway = false, json = false;
    CLI::App app("hopwatch ping", "hopwatch ping");
    app.set_help_flag();
    app.add_flag("-h,--help", help);
    app.add_flag("--no-dns", no_dns)->disable_flag_override();
    app.add_flag("--no-lan", no_lan)->disable_flag_override();
    app.add_flag("--no-public-info", no_public_info)->disable_flag_override();
    app.add_flag("--no-gateway", no_gateway)->disable_flag_override();
    app.add_flag("--json", json)->disable_flag_override();
    add_output_option(app, output);
    app.add_option("-c,--count", count)->check(CLI::Range(1LL, 1000000000LL));
    app.add_option("--duration", duration)->check(CLI::Range(1e-3, 1e9));
    app.add_option("destinations", destinations);
    try
    {
        parse_arguments(app, args);
    }
    catch (const CLI::ParseError& error)
    {
        print_usage_error(err, "ping", error);
        return EXIT_INVALID;
    }
    if (help)
    {
        out << PING_USAGE;
        return EXIT_DONE;
    }
    if (destinations.empty())
    {
        err << "Enter at least one destination to ping.\n\n" << PING_USAGE;
        return EXIT_INVALID;
    }

    const Json settings = load_settings();
    OperationSeams seams;
    seams.commands = configured_diagnostic_commands(settings);
    OperationController controller(std::move(seams));
    PingRequest request;
    for (const std::string& destination : destinations)
        request.destinations += destination + "\n";
    request.include_nslookup = !no_dns;
    request.include_local_info = !no_lan;
    request.public_info = !no_public_info;
    request.include_gateway = !no_gateway;
    request.output_folder = output ? path_from_utf8(*output) : setting_output_folder(settings);
    if (const std::optional<StartRefused> refused = controller.start_ping(request))
    {
        err << refused->message << '\n';
        return EXIT_INVALID;
    }

    const std::vector<std::string> hosts = controller.ping_hosts();
    // With --json, standard output holds the document alone.
    std::ostream& live = json ? err : out;
    std::map<std::string, long long> probes;
    std::size_t counted = 0; // hosts with `count` probes
    const auto started = std::chrono::steady_clock::now();
    const RunEnded ended = run_to_end(
        controller,
        [&](const OperationEvent& event) {
            if (const auto* text = std::get_if<LaneText>(&event))
            {
                (text->lane == Lane::info ? live : err) << text->text << std::flush;
            }
            else if (const auto* status = std::get_if<PingStatus>(&event))
                err << status->text << '\n';
            else if (const auto* gateway = std::get_if<PingGateway>(&event); gateway && !gateway->address)
                err << "No IPv4 default gateway was found. Destination pings continue.\n";
            else if (const auto* ended = std::get_if<PingHostEnded>(&event))
            {
                // A host whose worker ended gets no more probes; it counts as done.
                if (count && ended->lane == Lane::left && probes[ended->key] < *count)
                {
                    probes[ended->key] = *count;
                    ++counted;
                }
            }
            else if (const auto* sample = std::get_if<PingSample>(&event))
            {
                const Json& record = *sample->record;
                live << record.value("host", std::string()) << "  " << record.value("text", std::string())
                     << std::flush;
                if (count && sample->lane == Lane::left && ++probes[record.value("key", std::string())] == *count)
                    ++counted;
            }
        },
        [&] {
            return (count && counted >= hosts.size()) ||
                   (duration && std::chrono::steady_clock::now() - started >= std::chrono::duration<double>(*duration));
        });

    if (json)
        out << controller.report_document().dump(2, ' ', false, Json::error_handler_t::replace) << '\n' << std::flush;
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
    return report_end(err, ended);
}

} // namespace hopwatch
