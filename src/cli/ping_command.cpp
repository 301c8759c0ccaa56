#include "cli/ping_command.h"

#include "platform/exit_signal.h"

#include "common/user_error.h"
#include "ping/ping_runner.h"
#include "trace/destinations.h"
#include "trace/report_files.h"
#include "settings/settings.h"

#include <atomic>
#include <charconv>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <ostream>
#include <random>
#include <thread>

namespace hopwatch
{

const char* const PING_USAGE =
    "Usage: hopwatch ping [options] DESTINATION...\n"
    "Pings every destination and the default gateway once a second until Ctrl-C, then saves the report.\n"
    "  --no-dns            no DNS lookup of the destinations\n"
    "  --no-lan            leave the local network details out of the report\n"
    "  --no-public-info    plain public IP only, and start pinging at once\n"
    "  -o, --output DIR    save the report in DIR (default: the window's output folder)\n"
    "  -c, --count N       stop after N probes of every destination\n"
    "  --duration SECONDS  stop after this many seconds\n";

namespace
{

constexpr std::size_t MAX_HOSTS = 64;

struct PingArguments
{
    std::vector<std::string> destinations;
    PingRunOptions options;
    std::optional<std::filesystem::path> output;
    std::optional<long long> count;
    std::optional<double> duration;
    bool help = false;
};

long long positive_integer(const std::string& option, const std::string& text)
{
    long long value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size() || value < 1)
        throw UserError(option + " needs a whole number of at least 1, not \"" + text + "\".");
    return value;
}

double positive_seconds(const std::string& option, const std::string& text)
{
    std::size_t used = 0;
    double value = 0;
    try
    {
        value = std::stod(text, &used);
    }
    catch (const std::exception&)
    {
        used = 0;
    }
    if (used != text.size() || text.empty() || !(value > 0) || value > 1e9)
        throw UserError(option + " needs a number of seconds above 0, not \"" + text + "\".");
    return value;
}

PingArguments parse_arguments(const std::vector<std::string>& args)
{
    PingArguments parsed;
    bool options_done = false;
    for (std::size_t i = 0; i < args.size(); ++i)
    {
        const std::string& arg = args[i];
        if (options_done || arg.empty() || arg[0] != '-' || arg == "-")
        {
            parsed.destinations.push_back(arg);
            continue;
        }
        std::string name = arg;
        std::optional<std::string> inline_value;
        if (const auto equals = arg.find('='); arg.rfind("--", 0) == 0 && equals != std::string::npos)
        {
            name = arg.substr(0, equals);
            inline_value = arg.substr(equals + 1);
        }
        auto value = [&]() -> std::string {
            if (inline_value)
                return *inline_value;
            if (i + 1 >= args.size())
                throw UserError(name + " needs a value.");
            return args[++i];
        };
        auto no_value = [&] {
            if (inline_value)
                throw UserError(name + " takes no value.");
        };
        if (name == "--")
            options_done = true;
        else if (name == "--help" || name == "-h")
            parsed.help = true;
        else if (name == "--no-dns" || name == "--no-lan" || name == "--no-public-info")
        {
            no_value();
            bool& flag = name == "--no-dns"   ? parsed.options.include_nslookup
                         : name == "--no-lan" ? parsed.options.include_local_info
                                              : parsed.options.public_info;
            flag = false;
        }
        else if (name == "-o" || name == "--output")
        {
            const std::string folder = value();
            parsed.output = std::filesystem::path(std::u8string(folder.begin(), folder.end()));
        }
        else if (name == "-c" || name == "--count")
            parsed.count = positive_integer(name, value());
        else if (name == "--duration")
            parsed.duration = positive_seconds(name, value());
        else
            throw UserError("Unknown option \"" + arg + "\".");
    }
    return parsed;
}

// The hosts of the destinations, each once, in first-seen order: ports play no part in a ping.
std::vector<std::string> ping_hosts(const std::vector<std::string>& destinations)
{
    std::string text;
    for (const std::string& destination : destinations)
        text += destination + "\n";
    std::vector<std::string> hosts;
    for (const Destination& destination : parse_targets(text, 443))
        if (std::find(hosts.begin(), hosts.end(), destination.host) == hosts.end())
            hosts.push_back(destination.host);
    if (hosts.size() > MAX_HOSTS)
        throw UserError("Enter up to 64 different ping destinations per run.");
    return hosts;
}

// Creates the folder and proves that a file can be written there.
void check_output_folder(const std::filesystem::path& folder)
{
    std::filesystem::create_directories(folder);
    std::random_device random;
    const auto probe = folder / (".hopwatch-write-test-" + std::to_string(random()));
    {
        std::ofstream file(probe, std::ios::binary);
        if (!file)
            throw std::filesystem::filesystem_error("Cannot write in the output folder", probe,
                                                    std::make_error_code(std::errc::permission_denied));
    }
    std::filesystem::remove(probe);
}

std::string utf8_of(const std::filesystem::path& path)
{
    const std::u8string text = path.u8string();
    return std::string(text.begin(), text.end());
}

} // namespace

int run_ping_command(const std::vector<std::string>& args, std::ostream& out, std::ostream& err)
{
    PingArguments parsed;
    std::vector<std::string> hosts;
    std::filesystem::path folder;
    try
    {
        parsed = parse_arguments(args);
        if (parsed.help)
        {
            out << PING_USAGE;
            return 0;
        }
        if (parsed.destinations.empty())
            throw UserError("Enter at least one destination to ping.");
        hosts = ping_hosts(parsed.destinations);
        const Json settings = load_settings();
        folder = parsed.output ? *parsed.output : setting_output_folder(settings);
        parsed.options.collector_factory = trace_collector_factory(configured_diagnostic_commands(settings));
        check_output_folder(folder);
    }
    catch (const UserError& error)
    {
        err << error.what() << '\n';
        if (!parsed.help && parsed.destinations.empty())
            err << '\n' << PING_USAGE;
        return 2;
    }
    catch (const std::exception& error)
    {
        err << error.what() << '\n';
        return 2;
    }

    std::mutex output_mutex;
    auto stop = std::make_shared<Event>();
    std::map<std::string, long long> probes;
    auto sink = [&](const std::string& kind, const Json& value) {
        std::lock_guard lock(output_mutex);
        if (kind == "info")
            out << value.get<std::string>() << std::flush;
        else if (kind == "ping_status")
            err << value.get<std::string>() << '\n';
        else if (kind == "ping_gateway" && value.is_null())
            err << "No IPv4 default gateway was found. Destination pings continue.\n";
        else if (kind == "ping_sample")
        {
            out << value["host"].get<std::string>() << "  " << value["text"].get<std::string>() << std::flush;
            const std::string key = value["key"].get<std::string>();
            if (parsed.count && key != GATEWAY && ++probes[key] >= *parsed.count &&
                std::all_of(hosts.begin(), hosts.end(), [&](const std::string& host) {
                    const auto found = probes.find(host);
                    return found != probes.end() && found->second >= *parsed.count;
                }))
                stop->set();
        }
    };

    // Ctrl-C and termination requests stop the run the way the window's Stop does.
    const platform::ExitSignal exit_signal(stop);
    PingRunner runner(stop, sink);
    Event finished;
    std::thread control([&] {
        try
        {
            runner.run(hosts, parsed.options);
        }
        catch (const std::exception& error)
        {
            stop->set();
            const std::string line = std::string("[Ping error: ") + error.what() + "]\n";
            try
            {
                runner.write("\n" + line);
            }
            catch (const std::exception&)
            {
                // The line still reaches the terminal below.
            }
            runner.add_failure();
            std::lock_guard lock(output_mutex);
            err << line;
        }
        finished.set();
    });

    const auto started = std::chrono::steady_clock::now();
    while (!finished.wait_for(std::chrono::milliseconds(50)))
    {
        if (parsed.duration &&
            std::chrono::steady_clock::now() - started >= std::chrono::duration<double>(*parsed.duration))
            stop->set();
    }
    control.join();

    {
        std::lock_guard lock(output_mutex);
        for (const auto& target : runner.statistics())
            out << '\n' << (target.key == GATEWAY ? "Gateway " + target.host : target.host) << target.text;
        out << std::flush;
    }

    try
    {
        const auto path = runner.save(folder, report_filename(runner.source_ip(), hosts.front()));
        err << "Saved: " << utf8_of(path) << '\n';
    }
    catch (const std::exception& error)
    {
        err << "The report could not be saved: " << error.what() << '\n';
        runner.close();
        return 1;
    }
    runner.close();
    return 0;
}

} // namespace hopwatch
