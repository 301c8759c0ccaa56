#include "cli/serve_command.h"

#include "browser/web_settings.h"
#include "cli/arguments.h"
#include "cli/run_to_end.h"
#include "cli/serve_host.h"
#include "cli/serve_watch.h"
#include "common/event.h"
#include "common/path_text.h"
#include "common/user_error.h"
#include "platform/console.h"
#include "platform/exit_signal.h"
#include "platform/instance_lock.h"
#include "platform/paths.h"
#include "platform/process.h"
#include "platform/replace_process.h"
#include "platform/service_manager.h"
#include "settings/program_layout.h"
#include "settings/settings.h"
#include "trace/diagnostic_commands.h"

#include <charconv>
#include <fstream>
#include <iostream>
#include <ostream>

namespace hopwatch
{

namespace fs = std::filesystem;

namespace
{

const char* const NO_PASSWORD = "Set an admin password first: hopwatch serve --set-password";

void print_serve_help(std::ostream& out)
{
    out << "Usage: hopwatch serve [--bind ADDRESS] [--http-port PORT] [--https-port PORT]\n"
           "       hopwatch serve --set-password\n"
           "\n"
           "Runs the browser interface without a window: traces and pings are started, watched and\n"
           "downloaded from a browser, with the web settings of settings.json (address, ports, HTTPS,\n"
           "login). The web server is on here even when the settings leave it off.\n"
           "\n"
           "Options:\n"
           "      --bind ADDRESS     listen on this IPv4 address for this run only\n"
           "      --http-port PORT   HTTP port for this run only\n"
           "      --https-port PORT  HTTPS port for this run only\n"
           "      --set-password     read a new admin password (from the terminal without echo, else one\n"
           "                         line from standard input), store its hash and exit\n"
           "  -h, --help             print this help and exit\n"
           "\n"
           "A password is required when login is on or the address is not a loopback address.\n"
           "SIGTERM or SIGINT stops a running trace or ping, saves its report and ends the server.\n"
           "\n"
           "Exit status: 0 when it ended normally, 2 when it cannot start (no password, invalid\n"
           "settings, already serving for this user), 1 when the web server failed or the report of\n"
           "the run stopped at exit could not be saved.\n";
}

bool loopback(const std::string& address)
{
    return address.rfind("127.", 0) == 0;
}

bool has_password(const Json& config)
{
    const auto hash = config.find("password_hash");
    return hash != config.end() && hash->is_string() && !hash->get_ref<const std::string&>().empty();
}

// One line without its line end; false at end of input.
bool read_line(std::string& line)
{
    if (!std::getline(std::cin, line))
        return false;
    if (!line.empty() && line.back() == '\r')
        line.pop_back();
    return true;
}

// Reads a line from the terminal with echo off, restoring the terminal afterwards.
bool read_hidden(std::ostream& err, const char* prompt, std::string& line)
{
    err << prompt << std::flush;
    bool got = false;
    {
        const platform::HiddenInput hidden;
        got = read_line(line);
    }
    err << '\n'; // the line end typed was not shown either
    return got;
}

int set_password(std::ostream& out, std::ostream& err)
{
    std::string password;
    if (platform::stdin_is_terminal())
    {
        std::string again;
        if (!read_hidden(err, "New admin password: ", password) || !read_hidden(err, "Repeat it: ", again))
            return EXIT_INVALID;
        if (password != again)
        {
            err << "The passwords differ; nothing was changed.\n";
            return EXIT_INVALID;
        }
    }
    else if (!read_line(password))
    {
        err << "No password on standard input; nothing was changed.\n";
        return EXIT_INVALID;
    }
    if (password.empty())
    {
        // An empty password would leave the stored one as it is.
        err << "Use an admin password of 8\xE2\x80\x93"
               "256 characters.\n";
        return EXIT_INVALID;
    }
    const Json settings = load_settings();
    Json config;
    try
    {
        // The settings dialog's rules and hash, and the whole `webserver` map saved as it does.
        config = validate_settings(Json{{"password", password}}, setting_object(settings, "webserver", DEFAULTS));
    }
    catch (const std::exception& error)
    {
        err << error.what() << '\n';
        return EXIT_INVALID;
    }
    try
    {
        if (const std::optional<std::string> notice =
                save_settings(setting_output_folder(settings), remembered_flags(settings), Json{{"webserver", config}}))
            err << *notice << '\n';
    }
    catch (const std::exception& error)
    {
        err << error.what() << '\n';
        return EXIT_FAILED;
    }
    out << "Admin password saved.\n";
    return EXIT_DONE;
}

fs::path pid_file(const platform::InstanceLock& lock)
{
    return lock.runtime_folder() / "hopwatch-serve.pid";
}

std::string serving_process(const platform::InstanceLock& lock)
{
    std::ifstream in(pid_file(lock));
    std::string pid;
    in >> pid;
    return pid;
}

// "Serving on ..." for each listener of the running server.
void print_listeners(std::ostream& err, const Json& config, const WebServer& server)
{
    const std::string bind = config.at("bind").get<std::string>();
    const std::string login = config.at("require_login") == true ? " (login required)" : " (no login)";
    const std::vector<unsigned short> ports = server.ports();
    const bool https = config.at("https") == true;
    for (std::size_t i = 0; i < ports.size(); ++i)
    {
        const bool secure = https && i == 0;
        const std::string url = std::string(secure ? "https" : "http") + "://" + bind + ":" + std::to_string(ports[i]);
        if (!secure && https && config.at("force_https") == true)
            err << "Redirecting " << url << " to HTTPS\n";
        else
            err << "Serving on " << url << login << '\n';
    }
    err << std::flush;
}

} // namespace

int run_serve_command(const std::vector<std::string>& args, std::ostream& out, std::ostream& err)
{
    std::optional<std::string> bind;
    std::optional<int> http_port, https_port;
    bool help = false, new_password = false;
    CLI::App app("hopwatch serve", "hopwatch serve");
    app.set_help_flag();
    app.add_flag("-h,--help", help);
    app.add_option("--bind", bind);
    app.add_option("--http-port", http_port);
    app.add_option("--https-port", https_port);
    app.add_flag("--set-password", new_password)->disable_flag_override();
    try
    {
        parse_arguments(app, args);
    }
    catch (const CLI::ParseError& error)
    {
        print_usage_error(err, "serve", error);
        return EXIT_INVALID;
    }
    if (help)
    {
        print_serve_help(out);
        return EXIT_DONE;
    }
    if (new_password)
        return set_password(out, err);

    Json settings;
    try
    {
        // Unlike the window, serve cannot start without the password the file holds.
        settings = read_settings();
    }
    catch (const SettingsFileError& error)
    {
        err << error.what() << '\n';
        return EXIT_INVALID;
    }
    const Json stored = setting_object(settings, "webserver", DEFAULTS);
    // This run's web settings: always on, with the command line's address and ports; never saved.
    Json overrides = Json{{"enabled", true}};
    if (bind)
        overrides["bind"] = *bind;
    if (http_port)
        overrides["http_port"] = *http_port;
    if (https_port)
        overrides["https_port"] = *https_port;
    Json config = stored;
    for (const auto& [key, value] : overrides.items())
        config[key] = value;
    if (!has_password(config) && (config.value("require_login", true) != false || !config.at("bind").is_string() ||
                                  !loopback(config.at("bind").get<std::string>())))
    {
        err << NO_PASSWORD << '\n';
        return EXIT_INVALID;
    }
    try
    {
        // Settings the dialog would refuse never reach the server.
        validate_settings(Json::object(), config);
    }
    catch (const std::exception& error)
    {
        err << error.what() << '\n';
        return EXIT_INVALID;
    }

    const platform::InstanceLock lock("serve");
    if (lock.already_running())
    {
        const std::string pid = serving_process(lock);
        err << "Hopwatch already serves for this user" << (pid.empty() ? std::string() : " (process " + pid + ")")
            << ".\n";
        return EXIT_INVALID;
    }
    if (!lock.runtime_folder().empty())
        std::ofstream(pid_file(lock)) << platform::current_process_id() << '\n';

    OperationSeams seams;
    seams.commands = configured_diagnostic_commands(settings);
    OperationController controller(std::move(seams));
    ServeHost host(controller, settings, err);
    ServeWatch watch(host, settings, err);

    ServicesOptions options;
    options.settings_path = settings_path();
    options.base = application_folder();
    auto interrupted = std::make_shared<Event>();
    options.exit_requested = [interrupted] { return interrupted->is_set(); };
    options.web_overrides = std::move(overrides);
    options.window = false;
    options.web.monitor = watch.routes();
    const platform::ExitSignal exit_signal(interrupted);
    DesktopServices services(host, settings, std::move(options));
    host.attach(services);
    services.begin();
    watch.begin();
    // After `initialize` has started the web server.
    host.schedule(DesktopServices::INITIALIZE_DELAY + std::chrono::milliseconds(1), [&] {
        if (const WebServer* server = services.server())
        {
            print_listeners(err, services.config(), *server);
            if (const std::string& fingerprint = services.certificate_fingerprint(); !fingerprint.empty())
                err << "Certificate fingerprint (SHA-256): " << fingerprint << '\n' << std::flush;
            // The listeners accept connections from here on.
            platform::notify_service_ready();
        }
        else
        {
            err << (services.error().empty() ? std::string("Web server could not start.") : services.error()) << '\n';
            host.quit_application();
        }
    });
    const int status = host.run();
    platform::notify_service_stopping();
    watch.shutdown();
    if (!services.server() && !services.error().empty())
        return EXIT_FAILED;
    return status;
}

fs::path serve_program_for(const fs::path& executable)
{
    return private_program_for(executable, SERVE_PROGRAM);
}

void replace_with_serve_program(const std::vector<std::string>& args)
{
    try
    {
        (void)platform::replace_process(serve_program_for(platform::executable_path()), args);
    }
    catch (const std::exception&)
    {
        // No executable path: serve in this process.
    }
}

} // namespace hopwatch
